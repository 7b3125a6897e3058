// The store client's record listing: one page of the newest records with optional conditions.
// The dashboard's window reads are in window_read.hpp.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/pb_client.hpp"
#include "store/telemetry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quellhaven::store {

struct RecordsPage {
  std::vector<TelemetryRecord> Records;  // newest first
  std::int64_t Total = 0;                // matching records over all pages
};

// Asks (signing in when needed) for page `page` of `perPage` records sorted by -created,-id,
// with the conditions status = `status`, nsapp ~ `app` and os_type = `os` for the non-empty
// ones; at most `perPage` records are kept, whatever the store sends, each text cut to
// kMaxRecordTextBytes, and the store's total is passed on as it came. Texts may hold any
// character (filterLiteral writes each as PocketBase reads it back). Fails with the sign-in error,
// the HTTP client's error, "pocketbase fetch failed: <status>", "pocketbase fetch failed:
// answer over <bytes> bytes for a page of <perPage> records" for an answer larger than
// maxListPageBytes(perPage) (refused as soon as that shows, not read to its end) or the
// decoder's error. Safe from any number of coroutines at once.
boost::asio::awaitable<base::Result<RecordsPage>> FetchRecordsPaginated(PBClient& client, base::Context context,
                                                                        std::int64_t page, std::int64_t perPage,
                                                                        std::string status, std::string app,
                                                                        std::string os);

}  // namespace quellhaven::store

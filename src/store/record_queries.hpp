// The store client's read side: one page of the newest records with optional conditions (the
// record listing), and the bulk fetch of the newest records of a filter (the dashboard).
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

// Records per request of the bulk fetch.
inline constexpr std::int64_t kBulkPageSize = 100;

// Signs in, then asks for page `page` of `perPage` records sorted by -created, with the
// conditions status = `status`, nsapp ~ `app` and os_type = `os` for the non-empty ones.
// Fails before sending anything when a non-empty text holds a quote or a backslash; otherwise
// with the sign-in error, the HTTP client's error, "pocketbase fetch failed: <status>" or the
// decoder's error. Safe from any number of coroutines at once.
boost::asio::awaitable<base::Result<RecordsPage>> FetchRecordsPaginated(PBClient& client, base::Context context,
                                                                        std::int64_t page, std::int64_t perPage,
                                                                        std::string status, std::string app,
                                                                        std::string os);

// Gathers the newest records matching `escapedFilter` (already escaped as a URL query
// component) in pages of 100 until at least `limit` are gathered, the store's total is
// reached or a page comes back without items. Does not sign in (the caller does). Any failed
// page fails the whole fetch and drops what was gathered: the HTTP client's error, "pocketbase
// fetch failed: <status>" for an answer outside 2xx, or the decoder's error. The context's
// deadline covers all pages together.
boost::asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecords(PBClient& client,
                                                                               base::Context context,
                                                                               std::string escapedFilter,
                                                                               std::int64_t limit);

}  // namespace quellhaven::store

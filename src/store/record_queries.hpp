// The store client's read side: one page of the newest records with optional conditions (the
// record listing), and the bulk fetch of the newest records of a time window (the dashboard).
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

// Asks (signing in when needed) for page `page` of `perPage` records sorted by -created,
// with the conditions status = `status`, nsapp ~ `app` and os_type = `os` for the non-empty
// ones; at most `perPage` records are kept, whatever the store sends, and the store's total
// is passed on as it came. Fails before sending anything when a non-empty text holds a
// quote or a backslash ("pocketbase fetch refused: filter values must not contain quotes or
// backslashes");
// otherwise with the sign-in error, the HTTP client's error, "pocketbase fetch failed:
// <status>" or the decoder's error. Safe from any number of coroutines at once.
boost::asio::awaitable<base::Result<RecordsPage>> FetchRecordsPaginated(PBClient& client, base::Context context,
                                                                        std::int64_t page, std::int64_t perPage,
                                                                        std::string status, std::string app,
                                                                        std::string os);

// Gathers the newest records created at or after `windowStart` (store time text,
// "2025-03-01 00:00:00") in pages of 100, signing in first when needed, and returns at most
// `limit` of them, newest first (a page never yields more than the 100 asked for). Page 1
// comes first; its total decides the further pages, 2 .. ceil(min(total, limit) / 100), which
// are then asked for all at once on the calling coroutine's executor and taken in page order:
// the records end at a page without items, or once they reach `limit` or the total that page
// reported, and later pages are not used. Any failed page that counts fails the whole fetch
// and drops what was gathered, the earliest such page's error whatever order the answers come
// in: the sign-in error, the HTTP client's error, "pocketbase fetch failed: <status>" for an
// answer outside 2xx, or the decoder's error; requests whose page can no longer count are
// cancelled. A `windowStart` holding a quote or backslash is refused before anything is sent.
// The context's deadline covers all pages together; cancelling the caller cancels them all
// (operation_aborted). Safe from any number of coroutines.
boost::asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecordsCreatedSince(PBClient& client,
                                                                                          base::Context context,
                                                                                          std::string windowStart,
                                                                                          std::int64_t limit);

}  // namespace quellhaven::store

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

// The listing's optional conditions; an empty text sets none.
struct RecordConditions {
  std::string Status;    // status = Status
  std::string App;       // nsapp ~ App (contained)
  std::string OS;        // os_type = OS
  std::string RandomID;  // random_id = RandomID (one installation)
};

// The filter expression of `conditions`, before URL escaping: status, nsapp, os_type, random_id
// in that order, each value written by filterLiteral, joined by "&&" without blanks; empty when
// no condition is set. Pure.
std::string recordsFilter(const RecordConditions& conditions);

// Asks (signing in when needed) for page `page` of `perPage` records sorted by -created,-id,
// with the non-empty `conditions` (recordsFilter); at most `perPage` records are kept, whatever
// the store sends, each text cut to kMaxRecordTextBytes, and the store's total is passed on as
// it came. Texts may hold any character (filterLiteral writes each as PocketBase reads it back).
// Fails with the sign-in error, the HTTP client's error, "pocketbase fetch failed: <status>",
// "pocketbase fetch failed: answer over <bytes> bytes for a page of <perPage> records" for an
// answer larger than maxListPageBytes(perPage) (refused as soon as that shows, not read to its
// end) or the decoder's error. Safe from any number of coroutines at once.
boost::asio::awaitable<base::Result<RecordsPage>> FetchRecordsPaginated(PBClient& client, base::Context context,
                                                                        std::int64_t page, std::int64_t perPage,
                                                                        RecordConditions conditions);

}  // namespace quellhaven::store

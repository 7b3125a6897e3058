// The store client's window reads: the newest records of a time window, or every record of a
// time range, walked by key (the dashboard's statistics, the day tallies).
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/pb_client.hpp"
#include "store/telemetry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quellhaven::store {

// Records per request of a window read: the most PocketBase gives in one page.
inline constexpr std::int64_t kWindowPageSize = 1000;

// Requests of one window read in flight at once after its first page. Measured against the
// development store on two busy cores: 2 leaves the store idle between answers, 8 gains nothing
// over 4 and holds twice the answers.
inline constexpr std::size_t kWindowRequestsInFlight = 4;

// One page of a window read, as handed to its consumer.
struct WindowPage {
  std::int64_t Page = 0;                 // 1, 2, ... in the order pages are handed on
  std::int64_t TotalItems = 0;           // the window's records, as the first page counted them
  std::vector<TelemetryRecord> Records;  // newest first within the page; never more than the limit still allows
};

// Takes each page's records; called on the fetching coroutine, one page at a time, never for a
// page without records. It may move the records out.
using WindowConsumer = std::function<void(WindowPage& page)>;

// What a window read handed on: `Read` records in all, out of the `Total` the first page counted.
struct WindowOutcome {
  std::int64_t Read = 0;
  std::int64_t Total = 0;
};

// Reads the newest `limit` records created at or after `windowStart` (store time text, as
// storeTimeText writes it) and hands them to `consume` page by page, each record exactly once
// however many share a creation time and whatever is written meanwhile. Signs in first when
// needed. Every request sorts by -created,-id and no request pages by number:
//  1. the newest page (up to kWindowPageSize, at most `limit`) with the window's count; when it
//     holds all the window has, or `limit` records, that is all;
//  2. where the read ends: the `limit`-th newest record when the window holds more (one
//     record at that offset), else the oldest record of the window (one record, oldest first);
//  3. the records between the end of the newest page and that end, split into up to 16 time
//     ranges of about equal length, walked by key (created and id of the last record read, no
//     count) by up to `pagesInFlight` (at least 1) requests at once on the calling coroutine's
//     executor; a range ends at a page shorter than kWindowPageSize.
// An empty newest page makes it ask whether the store still honours the token
// (PBClient::tokenHonoured), since a rule-bound collection shows a guest an empty list, and
// read that page once more after a fresh sign-in when it does not.
// The newest page is handed on first (so the 20 newest records come first); the others in the
// order they arrive. Records written after the newest page was read are not part of the window.
// Any failed request fails the whole read, with the first failure seen: the sign-in error, the
// HTTP client's error, "pocketbase fetch failed: <status>" for an answer outside 2xx, the
// refusal of a page larger than its records can be (as in listPage, list_request.hpp), "pocketbase
// fetch failed: records without id" when the store leaves out the ids a read by key needs, or
// the decoder's error; what the consumer was given before must then be dropped by the caller.
// The other requests are then cancelled. The context's deadline covers all requests together;
// cancelling the caller cancels them all (operation_aborted). Safe from any number of
// coroutines.
boost::asio::awaitable<base::Result<WindowOutcome>> forEachRecordCreatedSince(
    PBClient& client, base::Context context, std::string windowStart, std::int64_t limit, WindowConsumer consume,
    std::size_t pagesInFlight = kWindowRequestsInFlight);

// forEachRecordCreatedSince gathering the records: at most `limit` of them, or the read's
// error (and no records). The newest page's records come first, newest first.
boost::asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecordsCreatedSince(
    PBClient& client, base::Context context, std::string windowStart, std::int64_t limit,
    std::size_t pagesInFlight = kWindowRequestsInFlight);

// What a read of a time range handed on: `Read` records; `Cut` when it stopped at its limit
// with more records left in the range (as its first page counted them).
struct RangeOutcome {
  std::int64_t Read = 0;
  bool Cut = false;
};

// Reads the records created at or after `from` and before `until` (store time texts, as
// storeTimeText writes them; an empty `until` bounds nothing), newest first, in one pass by key: pages of up to
// kWindowPageSize sorted by -created,-id, each after the last record of the one before, no
// offsets, so the store steps over each record once; the first page also counts the range, and
// the read ends with the last record it counted (records written after the first page are not
// part of it), at a page shorter than it asked for, or after `limit` records. Hands each page
// to `consume` as it arrives (Page numbered from 1, TotalItems -1). Signs in first when needed; an
// empty first page asks whether the store still honours the token, as
// forEachRecordCreatedSince does. Fails as forEachRecordCreatedSince does. Safe from any number of coroutines.
boost::asio::awaitable<base::Result<RangeOutcome>> forEachRecordCreatedBetween(PBClient& client, base::Context context,
                                                                             std::string from, std::string until,
                                                                             std::int64_t limit,
                                                                             WindowConsumer consume);

// The newest `count` (1 to kWindowPageSize) records created at or after `from`, newest first,
// in one request that counts nothing. Fails as listPage (list_request.hpp) does.
boost::asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchNewestCreatedSince(PBClient& client,
                                                                                        base::Context context,
                                                                                        std::string from,
                                                                                        std::int64_t count);

// The creation time (store time text) of the oldest record created at or after `from`, or ""
// when there is none, in one request that counts nothing. A read of days can skip the days
// before it: PocketBase answers an empty filtered list slowly from the fourth within 3 s (a
// pause of up to 500 ms for a caller that is no superuser), and a young store's long window is
// mostly empty days. Fails as listPage (list_request.hpp) does.
boost::asio::awaitable<base::Result<std::string>> fetchOldestCreatedSince(PBClient& client, base::Context context,
                                                                        std::string from);

}  // namespace quellhaven::store

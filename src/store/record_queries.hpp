// The store client's read side: one page of the newest records with optional conditions (the
// record listing), and the bulk fetch of the newest records of a time window (the dashboard).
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

struct RecordsPage {
  std::vector<TelemetryRecord> Records;  // newest first
  std::int64_t Total = 0;                // matching records over all pages
};

// Records per request of the bulk fetch.
inline constexpr std::int64_t kBulkPageSize = 100;

// Asks (signing in when needed) for page `page` of `perPage` records sorted by -created,
// with the conditions status = `status`, nsapp ~ `app` and os_type = `os` for the non-empty
// ones; at most `perPage` records are kept, whatever the store sends, each text cut to
// kMaxRecordTextBytes, and the store's total is passed on as it came. Fails before sending
// anything when a non-empty text holds a quote or a backslash ("pocketbase fetch refused:
// filter values must not contain quotes or backslashes"); otherwise with the sign-in error,
// the HTTP client's error, "pocketbase fetch failed: <status>", "pocketbase fetch failed:
// answer over <bytes> bytes for a page of <perPage> records" for an answer larger than
// maxListPageBytes(perPage) (refused as soon as that shows, not read to its end) or the
// decoder's error. Safe from any number of coroutines at once.
boost::asio::awaitable<base::Result<RecordsPage>> FetchRecordsPaginated(PBClient& client, base::Context context,
                                                                        std::int64_t page, std::int64_t perPage,
                                                                        std::string status, std::string app,
                                                                        std::string os);

// Pages of a bulk fetch asked for (or answered and waiting for their predecessors) at once,
// after page 1: pages 2 to 5 of the default 500 records go out together, and a bigger limit
// keeps no more than this many requests, and their answers, in hand. Measured against the
// development store (two reader connections) over 100,000 records on two busy cores, one
// /api/dashboard took a median of about 0.64 s with 2 in flight, 0.52 s with 4 and 0.54 s
// with 8: 2 leaves the store idle between answers, 8 gains nothing and holds twice the answers.
inline constexpr std::size_t kBulkPagesInFlight = 4;

// One page of a bulk fetch, as handed to its consumer.
struct BulkPage {
  std::int64_t Page = 0;                 // 1, 2, ... in this order
  std::int64_t TotalItems = 0;           // the total this page reported
  std::vector<TelemetryRecord> Records;  // newest first; never more than the limit still allows
};

// Takes each page's records; called on the fetching coroutine, in page order, never for a
// page without records. It may move the records out.
using BulkConsumer = std::function<void(BulkPage& page)>;

// What a bulk fetch handed on: `Read` records in all, out of the `Total` page 1 reported.
struct BulkOutcome {
  std::int64_t Read = 0;
  std::int64_t Total = 0;
};

// Reads the newest records created at or after `windowStart` (store time text,
// "2025-03-01 00:00:00") in pages of 100, signing in first when needed, and hands them to
// `consume` page by page, at most `limit` records in all. Page 1 comes first; its total decides
// the further pages, 2 .. ceil(min(total, limit) / 100), of which up to `pagesInFlight` (at
// least 1) are asked for at a time on the calling coroutine's executor; each answer is taken
// in page order, so one that arrives early waits for its predecessors, and the next page is
// asked for as one is taken. The records end at a page without items, or once they reach
// `limit` or the total that page reported, and later pages are not used. Any failed page that
// counts fails the whole fetch, the earliest such page's error whatever order the answers
// come in: the sign-in error, the HTTP client's error, "pocketbase fetch failed: <status>"
// for an answer outside 2xx, the refusal of a page larger than 100 records can be (as in
// FetchRecordsPaginated), or the decoder's error; what the consumer was given before must
// then be dropped by the caller. Requests whose page can no longer count are cancelled. A
// `windowStart` holding a quote or backslash is refused before anything is sent. The
// context's deadline covers all pages together; cancelling the caller cancels them all
// (operation_aborted). Safe from any number of coroutines.
boost::asio::awaitable<base::Result<BulkOutcome>> forEachRecordCreatedSince(
    PBClient& client, base::Context context, std::string windowStart, std::int64_t limit, BulkConsumer consume,
    std::size_t pagesInFlight = kBulkPagesInFlight);

// forEachRecordCreatedSince gathering the records: at most `limit` of them, newest first, or
// the fetch's error (and no records).
boost::asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecordsCreatedSince(
    PBClient& client, base::Context context, std::string windowStart, std::int64_t limit,
    std::size_t pagesInFlight = kBulkPagesInFlight);

}  // namespace quellhaven::store

// One list request of the records collection and its decoded page: what the listing and the
// window reads (record_queries.cpp, window_read.cpp) share.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/list_page.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::store {

// The orders of a read by key: newest first, and its reverse.
inline constexpr std::string_view kNewestFirst = "-created,-id";
inline constexpr std::string_view kOldestFirst = "created,id";

// A list query over `filter` (filter text, escaped here) in the order `sort`; `skipTotal` asks
// the store not to count.
std::string listQuery(std::string_view filter, std::string_view sort, std::int64_t perPage, bool skipTotal,
                      std::int64_t page = 1);

// Where a read by key stands: the creation time and id of a record.
struct RecordKey {
  std::string created;
  std::string id;
};

// The key of the last record of `listed`; fails with "pocketbase fetch failed: records without
// id" when the store left the id out (or the page is empty).
base::Result<RecordKey> lastRecordKey(const ListPage& listed);

// Filter text for the records after `key` in newest-first order (`after`), or for `key` and the
// records before it in that order's reverse. The redundant bound on created alone lets the
// store walk its (created, id) index.
base::Result<std::string> keyCondition(const RecordKey& key, bool after);

// Filter text for the records after the last of `listed` in newest-first order.
base::Result<std::string> afterLastRecord(const ListPage& listed);

// Sends GET <records path>?<query> (signing in when needed) and decodes the page, keeping at
// most the `perPage` items it asked for whatever the store sends. Fails with the sign-in error,
// the HTTP client's error, "pocketbase fetch failed: <status>" for an answer outside 2xx,
// "pocketbase fetch failed: answer over <bytes> bytes for a page of <perPage> records" for one
// larger than such a page can be (refused as soon as that shows, not read to its end), or the
// decoder's error. Safe from any number of coroutines.
boost::asio::awaitable<base::Result<ListPage>> listPage(PBClient& client, const base::Context& context,
                                                        std::string query, std::int64_t perPage);

}  // namespace quellhaven::store

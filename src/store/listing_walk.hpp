// Every record the listing's conditions match, walked by key a page at a time: what an export
// of the listing reads.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/pb_client.hpp"
#include "store/record_queries.hpp"
#include "store/telemetry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quellhaven::store {

// Walks the records matching `conditions` (as the listing filters them) newest first, in the
// listing's order (-created,-id), at most `limit` of them. Pages of up to kListingWalkPageSize
// follow one another by key (after the created and id of the last record read, no offsets), so
// the store steps over each record once and every record is read exactly once whatever is
// written meanwhile; records written after the first page are left out. The first page also
// counts the matching records (total()). One walk is used by one coroutine at a time; it refers
// to `client`, which must outlive it.
class ListingWalk {
 public:
  static constexpr std::int64_t kListingWalkPageSize = 1000;

  ListingWalk(PBClient& client, const RecordConditions& conditions, std::int64_t limit);

  // The next page, newest first; an empty one once the walk is over (all matching records, or
  // `limit` of them, read). Signs in when needed; an empty first page asks whether the store
  // still honours the token (a rule-bound collection shows a guest an empty list) and is asked
  // again after a fresh sign-in when it does not. Fails as listPage (list_request.hpp) does, or
  // with "pocketbase fetch failed: records without id"; the walk is then over.
  boost::asio::awaitable<base::Result<std::vector<TelemetryRecord>>> next(base::Context context);

  // The matching records as the first page counted them (0 before it).
  std::int64_t total() const { return total_; }
  // The records handed on so far.
  std::int64_t read() const { return read_; }

 private:
  PBClient& client_;
  std::string filter_;  // the conditions' filter text, "" for none
  std::int64_t limit_;
  std::int64_t total_ = 0;
  std::int64_t read_ = 0;
  std::string after_;  // filter text for the records after the last one read
  bool started_ = false;
  bool done_ = false;
};

}  // namespace quellhaven::store

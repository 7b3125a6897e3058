// The listing walked by key: the export's read.
#include "store/listing_walk.hpp"

#include "store/filter_escape.hpp"
#include "store/list_request.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quellhaven::store {

namespace asio = boost::asio;

ListingWalk::ListingWalk(PBClient& client, const RecordConditions& conditions, std::int64_t limit)
    : client_(client), filter_(recordsFilter(conditions)), limit_(std::max<std::int64_t>(limit, 0)) {}

asio::awaitable<base::Result<std::vector<TelemetryRecord>>> ListingWalk::next(base::Context context) {
  if (done_ || read_ >= limit_) {
    done_ = true;
    co_return std::vector<TelemetryRecord>{};
  }
  const bool first = !started_;
  started_ = true;
  const std::int64_t perPage = std::min(kListingWalkPageSize, limit_ - read_);
  std::string filter = filter_;
  if (!after_.empty()) filter = filter.empty() ? after_ : "(" + filter + ")&&" + after_;
  std::string query = fmt::format("sort={}&page=1&perPage={}", kNewestFirst, perPage);
  if (!first) query += "&skipTotal=1";
  if (!filter.empty()) query += "&filter=" + escapeFilter(filter);

  done_ = true;  // until this page proves otherwise
  auto listed = co_await listPage(client_, context, query, perPage);
  if (!listed) co_return listed.error();
  if (first && listed->Items.empty()) {
    const bool honoured = co_await client_.tokenHonoured(context);
    if (!honoured) {
      listed = co_await listPage(client_, context, query, perPage);
      if (!listed) co_return listed.error();
    }
  }
  if (first) total_ = listed->TotalItems;
  const auto count = static_cast<std::int64_t>(listed->Items.size());
  read_ += count;
  // A short page is the end; so is having read all the first page counted, which spares the
  // store an empty list (PocketBase answers repeated empty lists slowly).
  if (count == perPage && read_ < limit_ && read_ < total_) {
    auto after = afterLastRecord(*listed);
    if (!after) co_return after.error();
    after_ = std::move(*after);
    done_ = false;
  }
  co_return std::move(listed->Items);
}

}  // namespace quellhaven::store

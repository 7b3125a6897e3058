// The read queries of the store client: their filters, their paging and their answers.
#include "store/record_queries.hpp"

#include "store/filter_escape.hpp"
#include "store/list_page.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quellhaven::store {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRefusedValue =
    "pocketbase fetch refused: filter values must not contain quotes or backslashes";

HttpRequest listRequest(const PBClient& client, std::string_view query) {
  HttpRequest request;
  request.target = client.recordsPath() + "?";
  request.target += query;
  return request;
}

// Sends one list request and decodes the page, keeping at most the `perPage` items it asked
// for whatever the store sends; an answer outside 2xx is a failure.
asio::awaitable<base::Result<ListPage>> listPage(PBClient& client, const base::Context& context, std::string query,
                                                std::int64_t perPage) {
  auto answer = co_await client.sendAuthorized(context, listRequest(client, query));
  if (!answer) co_return answer.error();
  if (!answer->ok()) co_return base::Error{fmt::format("pocketbase fetch failed: {}", answer->statusText()), {}};
  co_return decodeListPage(answer->body, static_cast<std::size_t>(std::max<std::int64_t>(0, perPage)));
}

// The newest records matching `escapedFilter` (already a URL query component), page by page.
asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecords(PBClient& client, base::Context context,
                                                                        std::string escapedFilter,
                                                                        std::int64_t limit) {
  std::vector<TelemetryRecord> records;
  for (std::int64_t page = 1;; ++page) {
    auto listed = co_await listPage(
        client, context, fmt::format("filter={}&sort=-created&page={}&perPage={}", escapedFilter, page, kBulkPageSize),
        kBulkPageSize);
    if (!listed) co_return listed.error();
    // An empty page means the store has nothing more to give, whatever total it reported;
    // asking on would only repeat the request until the deadline.
    if (listed->Items.empty()) break;
    if (records.empty()) {
      records = std::move(listed->Items);
      // Room for all the store reported, up to the limit, so later pages move no record twice.
      records.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(listed->TotalItems, limit))));
    } else {
      records.insert(records.end(), std::make_move_iterator(listed->Items.begin()),
                     std::make_move_iterator(listed->Items.end()));
    }
    auto gathered = static_cast<std::int64_t>(records.size());
    if (gathered >= limit || gathered >= listed->TotalItems) break;
  }
  // Whole pages were read: keep no more than asked for.
  if (static_cast<std::int64_t>(records.size()) > limit) records.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
  co_return records;
}

}  // namespace

asio::awaitable<base::Result<RecordsPage>> FetchRecordsPaginated(PBClient& client, base::Context context,
                                                                 std::int64_t page, std::int64_t perPage,
                                                                 std::string status, std::string app, std::string os) {
  std::string filter;
  struct Condition {
    std::string_view field;
    std::string_view op;
    const std::string& value;
  };
  for (const Condition& condition : {Condition{"status", "=", status}, Condition{"nsapp", "~", app},
                                     Condition{"os_type", "=", os}}) {
    if (condition.value.empty()) continue;
    auto literal = filterLiteral(condition.value);
    if (!literal) {
      co_return base::Error{std::string(kRefusedValue), {}};
    }
    if (!filter.empty()) filter += "&&";
    filter.append(condition.field).append(condition.op).append(*literal);
  }

  std::string query = fmt::format("sort=-created&page={}&perPage={}", page, perPage);
  if (!filter.empty()) query += "&filter=" + escapeFilter(filter);

  auto listed = co_await listPage(client, context, std::move(query), perPage);
  if (!listed) co_return listed.error();
  co_return RecordsPage{std::move(listed->Items), listed->TotalItems};
}

asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecordsCreatedSince(PBClient& client,
                                                                                   base::Context context,
                                                                                   std::string windowStart,
                                                                                   std::int64_t limit) {
  auto start = filterLiteral(windowStart);
  if (!start) co_return base::Error{std::string(kRefusedValue), {}};
  co_return co_await fetchRecords(client, std::move(context), escapeFilter("created >= " + *start), limit);
}

}  // namespace quellhaven::store

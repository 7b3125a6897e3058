// The record listing's query: its filter, its paging and its answer.
#include "store/record_queries.hpp"

#include "store/filter_escape.hpp"
#include "store/list_request.hpp"

#include <fmt/format.h>

namespace quellhaven::store {

namespace asio = boost::asio;

std::string recordsFilter(const RecordConditions& conditions) {
  std::string filter;
  struct Condition {
    std::string_view field;
    std::string_view op;
    // A reference, so no text is copied; it stays valid because `conditions` outlives the loop.
    const std::string& value;
  };
  for (const Condition& condition :
       {Condition{"status", "=", conditions.Status}, Condition{"nsapp", "~", conditions.App},
        Condition{"os_type", "=", conditions.OS}, Condition{"random_id", "=", conditions.RandomID}}) {
    if (condition.value.empty()) continue;
    // Tests the text built so far, not the position, so skipped conditions leave no stray "&&":
    // with only OS and RandomID set, the result is os_type=<literal>&&random_id=<literal>.
    if (!filter.empty()) filter += "&&";
    filter.append(condition.field).append(condition.op).append(filterLiteral(condition.value));
  }
  return filter;
}

asio::awaitable<base::Result<RecordsPage>> FetchRecordsPaginated(PBClient& client, base::Context context,
                                                                 std::int64_t page, std::int64_t perPage,
                                                                 RecordConditions conditions) {
  const std::string filter = recordsFilter(conditions);
  // The id breaks ties between records with equal "created", which could otherwise change places
  // between two page requests.
  std::string query = fmt::format("sort=-created,-id&page={}&perPage={}", page, perPage);
  // Escaped as a whole, after joining: a raw "&&" would end the filter parameter in the URL.
  if (!filter.empty()) query += "&filter=" + escapeFilter(filter);

  auto listed = co_await listPage(client, context, std::move(query), perPage);
  if (!listed) co_return listed.error();
  co_return RecordsPage{std::move(listed->Items), listed->TotalItems};
}

}  // namespace quellhaven::store

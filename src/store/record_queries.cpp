// The read queries of the store client: their filters, their paging and their answers.
#include "store/record_queries.hpp"

#include "store/filter_escape.hpp"
#include "store/list_page.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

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

std::string bulkQuery(std::string_view escapedFilter, std::int64_t page) {
  return fmt::format("filter={}&sort=-created&page={}&perPage={}", escapedFilter, page, kBulkPageSize);
}

// One bulk page; holds its own copy of the context, since it may outlive its caller's frame.
asio::awaitable<base::Result<ListPage>> bulkPage(PBClient& client, base::Context context, std::string query) {
  co_return co_await listPage(client, context, std::move(query), kBulkPageSize);
}

// The requests for pages 2, 3, ... of one bulk fetch, all in flight at once. Shared with them:
// a request cancelled when the fetch no longer needs it still reports here after the fetch
// has returned.
struct LaterPages {
  LaterPages(const asio::any_io_executor& executor, std::size_t count)
      : arrived(executor, count), answers(count), thrown(count), stops(count) {}

  // The index of each request that finished; room for all, so a report never waits.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)> arrived;
  std::vector<std::optional<base::Result<ListPage>>> answers;
  std::vector<std::exception_ptr> thrown;
  std::vector<asio::cancellation_signal> stops;
};

// Cancels every request not yet seen to finish, however the join ends.
struct StopUnfinished {
  LaterPages& pages;
  const std::vector<bool>& finished;
  ~StopUnfinished() {
    for (std::size_t i = 0; i < finished.size(); ++i) {
      if (!finished[i]) pages.stops[i].emit(asio::cancellation_type::terminal);
    }
  }
};

// Appends pages 2 .. `lastPage` to `records` (page 1's), asking for all of them at once and
// taking them in page order with the page-by-page rules: a failed page fails the fetch, and an
// empty page, or one after which the records reach `limit` or that page's total, ends it
// there. Which pages end it does not depend on the order the answers arrive in; a page that
// can no longer count is cancelled as soon as that is known.
asio::awaitable<base::Result<std::vector<TelemetryRecord>>> joinLaterPages(PBClient& client, base::Context context,
                                                                          std::string escapedFilter,
                                                                          std::int64_t lastPage, std::int64_t limit,
                                                                          std::vector<TelemetryRecord> records) {
  // The pages run where their caller runs: no other executor, no other thread's loop.
  auto executor = co_await asio::this_coro::executor;
  const auto count = static_cast<std::size_t>(lastPage - 1);
  auto pages = std::make_shared<LaterPages>(executor, count);
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(executor, bulkPage(client, context, bulkQuery(escapedFilter, static_cast<std::int64_t>(i) + 2)),
                   asio::bind_cancellation_slot(
                       pages->stops[i].slot(), [pages, i](std::exception_ptr thrown, base::Result<ListPage> answer) {
                         if (thrown) {
                           pages->thrown[i] = thrown;
                         } else {
                           pages->answers[i].emplace(std::move(answer));
                         }
                         pages->arrived.try_send(boost::system::error_code{}, i);
                       }));
  }

  std::vector<bool> finished(count, false);
  StopUnfinished stopUnfinished{*pages, finished};
  for (std::size_t next = 0;;) {
    for (; next < count && finished[next]; ++next) {
      if (pages->thrown[next]) std::rethrow_exception(pages->thrown[next]);
      auto& listed = *pages->answers[next];
      if (!listed) co_return listed.error();
      if (listed->Items.empty()) co_return std::move(records);
      records.insert(records.end(), std::make_move_iterator(listed->Items.begin()),
                     std::make_move_iterator(listed->Items.end()));
      auto gathered = static_cast<std::int64_t>(records.size());
      if (gathered >= limit || gathered >= listed->TotalItems) co_return std::move(records);
    }
    if (next == count) co_return std::move(records);

    auto [ec, index] = co_await pages->arrived.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Only the caller's cancellation interrupts the wait; the requests are stopped on the way out.
      const auto aborted = boost::system::error_code(asio::error::operation_aborted);
      co_return base::Error{fmt::format("GET {}?{}: {}", client.recordsAddress(),
                                        bulkQuery(escapedFilter, static_cast<std::int64_t>(next) + 2), aborted.message()),
                            aborted};
    }
    finished[index] = true;
    // A page that fails or comes back empty ends the records there at the latest, so the pages
    // after it cannot count whatever they bring.
    const bool ends = pages->thrown[index] || !*pages->answers[index] || (*pages->answers[index])->Items.empty();
    if (ends) {
      for (std::size_t later = index + 1; later < count; ++later) {
        if (!finished[later]) pages->stops[later].emit(asio::cancellation_type::terminal);
      }
    }
  }
}

// The newest records matching `escapedFilter` (already a URL query component): page 1 tells
// how many there are, then every further page needed goes out at once.
asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecords(PBClient& client, base::Context context,
                                                                        std::string escapedFilter,
                                                                        std::int64_t limit) {
  auto first = co_await listPage(client, context, bulkQuery(escapedFilter, 1), kBulkPageSize);
  if (!first) co_return first.error();
  std::vector<TelemetryRecord> records = std::move(first->Items);
  const auto gathered = static_cast<std::int64_t>(records.size());
  // Pages beyond what the store reported, or beyond the limit, are never asked for: at most
  // ceil(limit / 100) pages, whatever total the store claims.
  const std::int64_t wanted = std::min(first->TotalItems, limit);
  const std::int64_t lastPage = wanted / kBulkPageSize + (wanted % kBulkPageSize > 0 ? 1 : 0);
  // An empty first page means the store has nothing to give, whatever total it reported.
  if (gathered > 0 && gathered < wanted && lastPage >= 2) {
    // Room for all the store reported, up to the limit, so later pages move no record twice.
    records.reserve(static_cast<std::size_t>(wanted));
    auto joined = co_await joinLaterPages(client, context, std::move(escapedFilter), lastPage, limit, std::move(records));
    if (!joined) co_return joined.error();
    records = std::move(*joined);
  }
  // Whole pages were read: keep no more than asked for.
  if (static_cast<std::int64_t>(records.size()) > limit) records.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
  co_return std::move(records);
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

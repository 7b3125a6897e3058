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
#include <boost/beast/http/error.hpp>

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
// for whatever the store sends; an answer outside 2xx is a failure, and so is one larger than
// such a page can be, refused as soon as that shows rather than read to its end.
asio::awaitable<base::Result<ListPage>> listPage(PBClient& client, const base::Context& context, std::string query,
                                                std::int64_t perPage) {
  const auto items = static_cast<std::size_t>(std::max<std::int64_t>(0, perPage));
  HttpRequest request = listRequest(client, query);
  request.maxAnswerBytes = maxListPageBytes(items);
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) {
    if (answer.error().code == boost::beast::http::error::body_limit) {
      co_return base::Error{fmt::format("pocketbase fetch failed: answer over {} bytes for a page of {} records",
                                        maxListPageBytes(items), items),
                            answer.error().code};
    }
    co_return answer.error();
  }
  if (!answer->ok()) co_return base::Error{fmt::format("pocketbase fetch failed: {}", answer->statusText()), {}};
  co_return decodeListPage(answer->body, items);
}

std::string bulkQuery(std::string_view escapedFilter, std::int64_t page) {
  return fmt::format("filter={}&sort=-created&page={}&perPage={}", escapedFilter, page, kBulkPageSize);
}

// One bulk page; holds its own copy of the context, since it may outlive its caller's frame.
asio::awaitable<base::Result<ListPage>> bulkPage(PBClient& client, base::Context context, std::string query) {
  co_return co_await listPage(client, context, std::move(query), kBulkPageSize);
}

// The requests for the pages after the first of one bulk fetch: a ring of `window` slots, page
// p in slot (p - 2) % window, reused only once its page was taken. Shared with the requests: one
// cancelled when the fetch no longer needs it still reports here after the fetch has returned.
struct PagesInFlight {
  struct Slot {
    std::int64_t page = 0;
    bool finished = false;
    std::optional<base::Result<ListPage>> answer;
    std::exception_ptr thrown;
    std::optional<asio::cancellation_signal> stop;
  };

  PagesInFlight(const asio::any_io_executor& executor, std::size_t window) : arrived(executor, window), slots(window) {}

  Slot& of(std::int64_t page) { return slots[static_cast<std::size_t>(page - 2) % slots.size()]; }

  // The page of each request that finished; room for every request in flight, so a report
  // never waits.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::int64_t)> arrived;
  std::vector<Slot> slots;
};

// One fetch's pages in order: hands each to the consumer, trimmed to what the limit still
// allows, and counts what was handed on.
struct Delivery {
  const BulkConsumer& consume;
  std::int64_t limit;
  BulkOutcome outcome;

  void take(std::int64_t page, ListPage& listed) {
    auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, limit - outcome.Read));
    if (listed.Items.size() > room) listed.Items.resize(room);
    if (listed.Items.empty()) return;
    outcome.Read += static_cast<std::int64_t>(listed.Items.size());
    BulkPage handed{page, listed.TotalItems, std::move(listed.Items)};
    consume(handed);
  }
};

// Hands on pages 2 .. `lastPage` after page 1, at most `window` of them asked for or waiting
// at a time, taking them in page order with the page-by-page rules: a failed page fails the
// fetch, and an empty page, or one after which the records reach the limit or that page's
// total, ends it there. Which pages end it does not depend on the order the answers arrive in;
// a page that can no longer count is cancelled as soon as that is known.
asio::awaitable<base::Result<BulkOutcome>> takeLaterPages(PBClient& client, base::Context context,
                                                          std::string escapedFilter, std::int64_t lastPage,
                                                          std::size_t window, Delivery& delivery) {
  // The pages run where their caller runs: no other executor, no other thread's loop.
  auto executor = co_await asio::this_coro::executor;
  auto pages = std::make_shared<PagesInFlight>(executor, window);
  std::int64_t nextToAsk = 2;
  std::int64_t nextToTake = 2;
  bool ended = false;  // a page failed or came back empty: nothing after it can count

  auto askUpToWindow = [&] {
    for (; !ended && nextToAsk <= lastPage && nextToAsk < nextToTake + static_cast<std::int64_t>(window); ++nextToAsk) {
      auto& slot = pages->of(nextToAsk);
      slot.page = nextToAsk;
      slot.finished = false;
      slot.answer.reset();
      slot.thrown = nullptr;
      slot.stop.emplace();
      asio::co_spawn(executor, bulkPage(client, context, bulkQuery(escapedFilter, nextToAsk)),
                     asio::bind_cancellation_slot(
                         slot.stop->slot(), [pages, page = nextToAsk](std::exception_ptr thrown, base::Result<ListPage> answer) {
                           auto& done = pages->of(page);
                           if (thrown) {
                             done.thrown = thrown;
                           } else {
                             done.answer.emplace(std::move(answer));
                           }
                           pages->arrived.try_send(boost::system::error_code{}, page);
                         }));
    }
  };
  // Cancels every request not yet seen to finish, however this ends.
  struct StopUnfinished {
    PagesInFlight& pages;
    const std::int64_t& from;
    const std::int64_t& to;
    ~StopUnfinished() {
      for (std::int64_t page = from; page < to; ++page) {
        auto& slot = pages.of(page);
        if (slot.page == page && !slot.finished && slot.stop) slot.stop->emit(asio::cancellation_type::terminal);
      }
    }
  } stopUnfinished{*pages, nextToTake, nextToAsk};

  askUpToWindow();
  for (;;) {
    while (nextToTake < nextToAsk && pages->of(nextToTake).finished) {
      auto& slot = pages->of(nextToTake);
      if (slot.thrown) std::rethrow_exception(slot.thrown);
      auto& listed = *slot.answer;
      if (!listed) co_return listed.error();
      if (listed->Items.empty()) co_return delivery.outcome;
      const std::int64_t reported = listed->TotalItems;
      delivery.take(nextToTake, *listed);
      slot.answer.reset();
      ++nextToTake;
      if (delivery.outcome.Read >= delivery.limit || delivery.outcome.Read >= reported) co_return delivery.outcome;
      askUpToWindow();
    }
    if (nextToTake > lastPage) co_return delivery.outcome;

    auto [ec, page] = co_await pages->arrived.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Only the caller's cancellation interrupts the wait; the requests are stopped on the way out.
      const auto aborted = boost::system::error_code(asio::error::operation_aborted);
      co_return base::Error{fmt::format("GET {}?{}: {}", client.recordsAddress(), bulkQuery(escapedFilter, nextToTake),
                                        aborted.message()),
                            aborted};
    }
    auto& slot = pages->of(page);
    slot.finished = true;
    // A page that fails or comes back empty ends the records there at the latest, so the pages
    // after it cannot count whatever they bring.
    if (slot.thrown || !*slot.answer || (*slot.answer)->Items.empty()) {
      ended = true;
      for (std::int64_t later = page + 1; later < nextToAsk; ++later) {
        auto& next = pages->of(later);
        if (!next.finished) next.stop->emit(asio::cancellation_type::terminal);
      }
    }
  }
}

// The newest records matching `escapedFilter` (already a URL query component), page by page
// to `consume`: page 1 tells how many there are, then the further pages needed follow, a
// bounded number at a time.
asio::awaitable<base::Result<BulkOutcome>> fetchRecords(PBClient& client, base::Context context,
                                                        std::string escapedFilter, std::int64_t limit,
                                                        const BulkConsumer& consume, std::size_t window) {
  auto first = co_await listPage(client, context, bulkQuery(escapedFilter, 1), kBulkPageSize);
  if (!first) co_return first.error();
  Delivery delivery{consume, limit, BulkOutcome{0, first->TotalItems}};
  const auto gathered = static_cast<std::int64_t>(first->Items.size());
  // Pages beyond what the store reported, or beyond the limit, are never asked for: at most
  // ceil(limit / 100) pages, whatever total the store claims.
  const std::int64_t wanted = std::min(first->TotalItems, limit);
  const std::int64_t lastPage = wanted / kBulkPageSize + (wanted % kBulkPageSize > 0 ? 1 : 0);
  delivery.take(1, *first);
  // An empty first page means the store has nothing to give, whatever total it reported.
  if (gathered > 0 && gathered < wanted && lastPage >= 2) {
    co_return co_await takeLaterPages(client, context, std::move(escapedFilter), lastPage, std::max<std::size_t>(window, 1),
                                      delivery);
  }
  co_return delivery.outcome;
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

asio::awaitable<base::Result<BulkOutcome>> forEachRecordCreatedSince(PBClient& client, base::Context context,
                                                                   std::string windowStart, std::int64_t limit,
                                                                   BulkConsumer consume, std::size_t pagesInFlight) {
  auto start = filterLiteral(windowStart);
  if (!start) co_return base::Error{std::string(kRefusedValue), {}};
  co_return co_await fetchRecords(client, std::move(context), escapeFilter("created >= " + *start), limit, consume,
                                  pagesInFlight);
}

asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecordsCreatedSince(PBClient& client,
                                                                                   base::Context context,
                                                                                   std::string windowStart,
                                                                                   std::int64_t limit,
                                                                                   std::size_t pagesInFlight) {
  std::vector<TelemetryRecord> records;
  auto gather = [&records, limit](BulkPage& page) {
    // Room for all the store reported, up to the limit, so later pages move no record twice.
    if (page.Page == 1) records.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(page.TotalItems, 0, limit)));
    records.insert(records.end(), std::make_move_iterator(page.Records.begin()),
                   std::make_move_iterator(page.Records.end()));
  };
  auto outcome = co_await forEachRecordCreatedSince(client, std::move(context), std::move(windowStart), limit, gather,
                                                    pagesInFlight);
  if (!outcome) co_return outcome.error();
  co_return std::move(records);
}

}  // namespace quellhaven::store

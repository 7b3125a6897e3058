// The window reads of the store client: time ranges walked by key, for the dashboard's
// statistics and the day tallies.
#include "store/window_read.hpp"

#include "store/filter_escape.hpp"
#include "store/list_request.hpp"
#include "store/store_time.hpp"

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
#include <tuple>

namespace quellhaven::store {

namespace asio = boost::asio;

namespace {

// A window read's time ranges: at most this many, each worth about this many records.
constexpr std::size_t kMaxRanges = 16;
constexpr std::int64_t kRecordsPerRange = 4 * kWindowPageSize;

// Filter text comparing created with the time `millis` by `op`.
base::Result<std::string> timeCondition(std::string_view op, std::int64_t millis) {
  std::string condition = fmt::format("created {} {}", op, filterLiteral(storeTimeText(millis)));
  return base::Result<std::string>(boost::system::in_place_value, std::move(condition));
}

// One time range of a window: its lower bound and where its walk starts (filter texts).
struct Range {
  std::string lower;
  std::string upper;
};

// The records below `top` down to `lowest` (the bound of the oldest range), in up to kMaxRanges
// ranges of equal length between the times `lowMillis` and `highMillis`, newest first. The
// ranges' bounds follow one another, so every record falls into exactly one of them whatever
// form its time text has.
base::Result<std::vector<Range>> splitWindow(const RecordKey& top, const std::string& lowest,
                                             std::optional<std::int64_t> lowMillis,
                                             std::optional<std::int64_t> highMillis, std::int64_t expected) {
  auto upper = keyCondition(top, true);
  if (!upper) return upper.error();
  std::int64_t count = std::clamp<std::int64_t>((expected + kRecordsPerRange - 1) / kRecordsPerRange, 1,
                                                static_cast<std::int64_t>(kMaxRanges));
  if (!lowMillis || !highMillis || *highMillis - *lowMillis < count) count = 1;
  std::vector<Range> ranges;
  std::string rangeUpper = std::move(*upper);
  for (std::int64_t k = 1; k <= count; ++k) {
    if (k == count) {
      ranges.push_back(Range{lowest, std::move(rangeUpper)});
      break;
    }
    const std::int64_t boundary = *highMillis - (*highMillis - *lowMillis) * k / count;
    auto lower = timeCondition(">=", boundary);
    auto below = timeCondition("<", boundary);
    if (!lower || !below) return lower ? below.error() : lower.error();
    ranges.push_back(Range{std::move(*lower), std::move(rangeUpper)});
    rangeUpper = std::move(*below);
  }
  return ranges;
}

// What a walker tells the read: a page, that it has no more ranges to walk, or its failure.
struct WalkReport {
  enum class Kind { page, done, failed } kind = Kind::done;
  ListPage listed;
  std::optional<base::Error> error;
  std::exception_ptr thrown;
};

// The ranges of one window read and its walkers' reports. Shared with the walkers: one still
// running when the read has returned finds the channel closed and ends.
struct WindowWalk {
  WindowWalk(const asio::any_io_executor& executor, std::size_t walkers, std::vector<Range> ranges)
      : reports(executor, walkers), ranges(std::move(ranges)), stops(walkers), finished(walkers, false) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code, WalkReport)> reports;
  std::vector<Range> ranges;
  std::size_t nextRange = 0;
  std::vector<asio::cancellation_signal> stops;
  std::vector<bool> finished;
};

// Hands `sent` to the read; false once the read has ended.
asio::awaitable<bool> sendReport(WindowWalk& walk, WalkReport sent) {
  std::tuple<boost::system::error_code> closed = co_await walk.reports.async_send(
      boost::system::error_code{}, std::move(sent), asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(closed);
}

WalkReport failure(base::Error error) { return WalkReport{WalkReport::Kind::failed, {}, std::move(error), nullptr}; }

// Takes ranges from `walk` until none is left and reads each by key, page after page, sending
// the pages to the read; ends at the first failure, sent too. (Reports are built in named
// variables and no co_await sits inside a condition: GCC 12 mishandles temporaries there.)
asio::awaitable<void> walkRanges(PBClient& client, base::Context context, std::shared_ptr<WindowWalk> walk) {
  WalkReport last;
  try {
    while (walk->nextRange < walk->ranges.size()) {
      const Range range = walk->ranges[walk->nextRange++];
      std::string upper = range.upper;
      for (;;) {
        std::string query = listQuery(range.lower + " && " + upper, kNewestFirst, kWindowPageSize, true);
        base::Result<ListPage> listed = co_await listPage(client, context, std::move(query), kWindowPageSize);
        if (!listed) {
          WalkReport failed = failure(listed.error());
          co_await sendReport(*walk, std::move(failed));
          co_return;
        }
        const bool rangeEnds = static_cast<std::int64_t>(listed->Items.size()) < kWindowPageSize;
        if (!rangeEnds) {
          base::Result<std::string> next = afterLastRecord(*listed);
          if (!next) {
            WalkReport failed = failure(next.error());
            co_await sendReport(*walk, std::move(failed));
            co_return;
          }
          upper = std::move(*next);
        }
        if (!listed->Items.empty()) {
          WalkReport page{WalkReport::Kind::page, std::move(*listed), {}, nullptr};
          const bool taken = co_await sendReport(*walk, std::move(page));
          if (!taken) co_return;
        }
        if (rangeEnds) break;
      }
    }
  } catch (...) {
    last.kind = WalkReport::Kind::failed;
    last.thrown = std::current_exception();
  }
  co_await sendReport(*walk, std::move(last));
}

// One read's pages in the order they are handed on: each trimmed to what the limit still
// allows, counted, numbered.
struct Delivery {
  const WindowConsumer& consume;
  std::int64_t limit;
  WindowOutcome outcome;
  std::int64_t pages = 0;

  void take(ListPage& listed) {
    auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, limit - outcome.Read));
    if (listed.Items.size() > room) listed.Items.resize(room);
    if (listed.Items.empty()) return;
    outcome.Read += static_cast<std::int64_t>(listed.Items.size());
    WindowPage handed{++pages, outcome.Total, std::move(listed.Items)};
    consume(handed);
  }
  bool full() const { return outcome.Read >= limit; }
};

// Walks `ranges` with up to `window` walkers on the calling coroutine's executor, handing their
// pages on as they arrive; stops every walker however it ends.
asio::awaitable<base::Result<WindowOutcome>> walkWindow(PBClient& client, base::Context context, std::vector<Range> ranges,
                                                      std::size_t window, Delivery& delivery) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t walkers = std::min(window, ranges.size());
  auto walk = std::make_shared<WindowWalk>(executor, walkers, std::move(ranges));
  struct StopWalkers {
    WindowWalk& walk;
    ~StopWalkers() {
      for (std::size_t i = 0; i < walk.stops.size(); ++i) {
        if (!walk.finished[i]) walk.stops[i].emit(asio::cancellation_type::terminal);
      }
      walk.reports.close();
    }
  } stopWalkers{*walk};
  for (std::size_t i = 0; i < walkers; ++i) {
    asio::co_spawn(executor, walkRanges(client, context, walk),
                   asio::bind_cancellation_slot(walk->stops[i].slot(),
                                                [walk, i](std::exception_ptr) { walk->finished[i] = true; }));
  }
  std::size_t running = walkers;
  while (running > 0) {
    std::tuple<boost::system::error_code, WalkReport> received =
        co_await walk->reports.async_receive(asio::as_tuple(asio::use_awaitable));
    WalkReport& report = std::get<1>(received);
    if (std::get<0>(received)) {
      // Only the caller's cancellation interrupts the wait; the walkers are stopped on the way out.
      const auto aborted = boost::system::error_code(asio::error::operation_aborted);
      co_return base::Error{fmt::format("GET {}: {}", client.recordsAddress(), aborted.message()), aborted};
    }
    switch (report.kind) {
      case WalkReport::Kind::page:
        delivery.take(report.listed);
        if (delivery.full()) co_return delivery.outcome;
        break;
      case WalkReport::Kind::done: --running; break;
      case WalkReport::Kind::failed:
        if (report.thrown) std::rethrow_exception(report.thrown);
        co_return std::move(*report.error);
    }
  }
  co_return delivery.outcome;
}

// The one record of a single-record query, or nullopt when the window has none.
asio::awaitable<base::Result<std::optional<RecordKey>>> oneKey(PBClient& client, const base::Context& context,
                                                        std::string query) {
  auto listed = co_await listPage(client, context, std::move(query), 1);
  if (!listed) co_return listed.error();
  if (listed->Items.empty()) co_return std::optional<RecordKey>{};
  auto key = lastRecordKey(*listed);
  if (!key) co_return key.error();
  co_return std::optional<RecordKey>(std::move(*key));
}

// The window read: the newest page with the count, where the read ends, then the ranges.
asio::awaitable<base::Result<WindowOutcome>> readWindow(PBClient& client, base::Context context, std::string windowStart,
                                                      std::int64_t limit, const WindowConsumer& consume,
                                                      std::size_t window) {
  const std::string inWindow = "created >= " + filterLiteral(windowStart);
  const std::int64_t firstPageSize = std::clamp<std::int64_t>(limit, 1, kWindowPageSize);
  const std::string newestQuery = listQuery(inWindow, kNewestFirst, firstPageSize, false);
  auto newest = co_await listPage(client, context, newestQuery, firstPageSize);
  if (!newest) co_return newest.error();
  // An empty window is also what a rule-bound collection shows a token it no longer honours:
  // when the store says so, read once more with a fresh one.
  if (newest->Items.empty()) {
    const bool honoured = co_await client.tokenHonoured(context);
    if (!honoured) {
      newest = co_await listPage(client, context, newestQuery, firstPageSize);
      if (!newest) co_return newest.error();
    }
  }
  Delivery delivery{consume, limit, WindowOutcome{0, newest->TotalItems}};
  const auto newestCount = static_cast<std::int64_t>(newest->Items.size());
  const std::int64_t wanted = std::min(newest->TotalItems, limit);
  if (newestCount < firstPageSize || newestCount >= wanted) {
    delivery.take(*newest);
    co_return delivery.outcome;
  }
  auto top = lastRecordKey(*newest);
  if (!top) co_return top.error();
  delivery.take(*newest);

  // The oldest record the read takes: the limit's, when the window holds more than that.
  const bool cut = newest->TotalItems > limit;
  // (No conditional expression inside the co_await: GCC 12 destroys its temporary twice.)
  std::string endQuery = listQuery(inWindow, kOldestFirst, 1, true);
  if (cut) endQuery = listQuery(inWindow, kNewestFirst, 1, true, limit);
  auto end = co_await oneKey(client, context, std::move(endQuery));
  if (!end) co_return end.error();
  std::string lowest = inWindow;
  std::optional<std::int64_t> lowMillis = storeTimeMillis(windowStart);
  if (*end) {
    lowMillis = storeTimeMillis((*end)->created);
    if (cut) {
      auto atEnd = keyCondition(**end, false);
      if (!atEnd) co_return atEnd.error();
      lowest = std::move(*atEnd);
    }
  }
  auto ranges = splitWindow(*top, lowest, lowMillis, storeTimeMillis(top->created), wanted - newestCount);
  if (!ranges) co_return ranges.error();
  co_return co_await walkWindow(client, std::move(context), std::move(*ranges), std::max<std::size_t>(window, 1),
                                delivery);
}

// The range read: one walk by key from the newest record down. (No co_await inside a
// condition: GCC 12 mishandles temporaries there.)
asio::awaitable<base::Result<RangeOutcome>> readRange(PBClient& client, base::Context context, std::string from,
                                                    std::string until, std::int64_t limit,
                                                    const WindowConsumer& consume) {
  std::string inRange = "created >= " + filterLiteral(from);
  if (!until.empty()) inRange += " && created < " + filterLiteral(until);
  RangeOutcome outcome;
  std::string after;
  // The first page counts the range, so the walk ends with its last record: a range of a
  // whole number of pages would otherwise end in an empty list, which PocketBase answers
  // slowly when it is one of several within seconds (every open day of every miss).
  std::int64_t total = 0;
  for (std::int64_t page = 1; outcome.Read < limit; ++page) {
    const std::int64_t perPage = std::min(kWindowPageSize, limit - outcome.Read);
    const std::string filter = after.empty() ? inRange : inRange + " && " + after;
    const std::string query = listQuery(filter, kNewestFirst, perPage, page > 1);
    auto listed = co_await listPage(client, context, query, perPage);
    if (!listed) co_return listed.error();
    if (page == 1 && listed->Items.empty()) {
      // An empty range is also what a rule-bound collection shows a token it no longer honours.
      const bool honoured = co_await client.tokenHonoured(context);
      if (!honoured) {
        listed = co_await listPage(client, context, query, perPage);
        if (!listed) co_return listed.error();
      }
    }
    if (page == 1) total = listed->TotalItems;
    const auto count = static_cast<std::int64_t>(listed->Items.size());
    const bool more = count == perPage && outcome.Read + count < total;
    if (more) {
      auto next = afterLastRecord(*listed);
      if (!next) co_return next.error();
      after = std::move(*next);
    }
    if (count > 0) {
      outcome.Read += count;
      WindowPage handed{page, -1, std::move(listed->Items)};
      consume(handed);
    }
    if (!more) break;
  }
  outcome.Cut = outcome.Read < total;
  co_return outcome;
}
}  // namespace

asio::awaitable<base::Result<RangeOutcome>> forEachRecordCreatedBetween(PBClient& client, base::Context context,
                                                                      std::string from, std::string until,
                                                                      std::int64_t limit, WindowConsumer consume) {
  co_return co_await readRange(client, std::move(context), std::move(from), std::move(until), std::max<std::int64_t>(limit, 1),
                               consume);
}

asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchNewestCreatedSince(PBClient& client,
                                                                                 base::Context context,
                                                                                 std::string from,
                                                                                 std::int64_t count) {
  const std::string lower = filterLiteral(from);
  const std::int64_t perPage = std::clamp<std::int64_t>(count, 1, kWindowPageSize);
  auto listed = co_await listPage(client, context, listQuery("created >= " + lower, kNewestFirst, perPage, true),
                                  perPage);
  if (!listed) co_return listed.error();
  co_return std::move(listed->Items);
}

asio::awaitable<base::Result<std::string>> fetchOldestCreatedSince(PBClient& client, base::Context context,
                                                                 std::string from) {
  auto listed = co_await listPage(
      client, context, listQuery("created >= " + filterLiteral(from), kOldestFirst, 1, true), 1);
  if (!listed) co_return listed.error();
  std::string created = listed->Items.empty() ? std::string() : std::move(listed->Items.front().Created);
  co_return base::Result<std::string>(boost::system::in_place_value, std::move(created));
}

asio::awaitable<base::Result<WindowOutcome>> forEachRecordCreatedSince(PBClient& client, base::Context context,
                                                                   std::string windowStart, std::int64_t limit,
                                                                   WindowConsumer consume, std::size_t pagesInFlight) {
  co_return co_await readWindow(client, std::move(context), std::move(windowStart), limit, consume, pagesInFlight);
}

asio::awaitable<base::Result<std::vector<TelemetryRecord>>> fetchRecordsCreatedSince(PBClient& client,
                                                                                   base::Context context,
                                                                                   std::string windowStart,
                                                                                   std::int64_t limit,
                                                                                   std::size_t pagesInFlight) {
  std::vector<TelemetryRecord> records;
  auto gather = [&records, limit](WindowPage& page) {
    // Room for all the store counted, up to the limit, so later pages move no record twice.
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

// A window's statistics merged from day tallies: which days are closed, the cache of closed
// days, the shared and bounded day reads, and the log lines.
#include "dashboard/day_tallies.hpp"

#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "store/window_read.hpp"
#include "store/store_time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

namespace quellhaven::dashboard {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::hours kCutLineEvery{1};
// Dates remembered for the line above; past that the memory starts over.
constexpr std::size_t kMaxCutLines = 400;

std::string formatDate(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::chrono::year_month_day plusDays(std::chrono::year_month_day date, int days) {
  return std::chrono::year_month_day(std::chrono::sys_days(date) + std::chrono::days(days));
}

std::int64_t epochDay(std::chrono::year_month_day date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
}

base::Error gaveUp(std::chrono::year_month_day date, boost::system::error_code why, std::string_view what) {
  if (why == boost::beast::error::timeout) {
    return base::Error{fmt::format("statistics of {} not read in time (waiting for {})", formatDate(date), what), why};
  }
  return base::Error{fmt::format("statistics of {} not read: {}", formatDate(date), why.message()), why};
}

}  // namespace

DayTallies::DayTallies(store::PBClient& store, cache::Cache& cache, std::int64_t maxRecords,
                       DayTallySettings settings, base::Logger& log, std::string zone)
    : store_(store),
      cache_(cache),
      maxRecords_(std::max<std::int64_t>(maxRecords, 1)),
      settings_(settings),
      log_(log),
      zone_(std::move(zone)),
      reading_(store.executor(), kDayReadsAtOnce) {}

std::string DayTallies::cacheKey(std::chrono::year_month_day date) const {
  return fmt::format("daytally:v{}:{}:{}:{}", kDayTallyVersion, zone_, formatDate(date), maxRecords_);
}

// These coroutines' frames are large enough for Asio to allocate them with aligned_alloc, and
// GCC 12 then reports the matching sized delete as a mismatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<base::Result<WindowStatistics>> DayTallies::window(base::Context context, int days,
                                                                   std::chrono::system_clock::time_point now) {
  using namespace asio::experimental::awaitable_operators;
  const auto today = localDate(now);
  const auto nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto settleMillis = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Settle).count();

  struct Day {
    std::chrono::year_month_day date;
    bool closed = false;
    std::optional<DayResult> result;
  };
  std::vector<Day> window;
  for (int back = days; back >= 0; --back) {
    const auto date = plusDays(today, -back);
    const bool closed = back > 0 && nowMillis - localMidnightMillis(plusDays(date, 1)) >= settleMillis;
    window.push_back(Day{date, closed, std::nullopt});
  }

  // Days that end before the window's oldest record hold none: no read for them, since
  // PocketBase answers a run of empty filtered lists slowly (a young store's year took 23 s).
  auto oldest = co_await store::fetchOldestCreatedSince(store_, context, windowStart(days, today));
  if (!oldest) co_return oldest.error();
  const std::int64_t firstRecordMillis =
      oldest->empty() ? std::numeric_limits<std::int64_t>::max() : store::storeTimeMillis(*oldest).value_or(0);
  for (Day& day : window) {
    if (localMidnightMillis(plusDays(day.date, 1)) <= firstRecordMillis) day.result = DayResult{DayTally{}, false, 0, true};
  }

  // Up to kDayReadsAtOnce days of this window in hand at a time, newest first (the open days,
  // read at every call, come first); the first failure stops the others taking more.
  std::size_t next = window.size();
  std::optional<base::Error> failure;
  auto takeDays = [&]() -> asio::awaitable<void> {
    while (!failure && next > 0) {
      Day& day = window[--next];
      if (day.result) continue;
      auto result = co_await this->day(context, day.date, day.closed, day.date == today);
      if (!result) {
        if (!failure) failure = result.error();
        co_return;
      }
      day.result = std::move(*result);
    }
  };
  static_assert(kDayReadsAtOnce == 4, "one taker per day read at once");
  co_await (takeDays() && takeDays() && takeDays() && takeDays());
  if (failure) co_return std::move(*failure);

  std::vector<store::TelemetryRecord> recent;
  if (!oldest->empty()) {
    auto newest = co_await store::fetchNewestCreatedSince(store_, context, windowStart(days, today),
                                                          static_cast<std::int64_t>(kRecentRecords));
    if (!newest) co_return newest.error();
    recent = std::move(*newest);
  }

  StatsAccumulator merged(AppFailures::counted);
  std::int64_t fromCache = 0, read = 0, records = 0, empty = 0;
  for (const auto& day : window) {
    merged.merge(day.result->Tally);
    if (day.result->BeforeFirstRecord) {
      ++empty;
    } else if (day.result->FromCache) {
      ++fromCache;
    } else {
      ++read;
      records += day.result->Read;
    }
  }
  merged.setRecent(std::move(recent));
  noteAssembled(days, fromCache, read, records, empty);
  auto apps = merged.appFailures();
  auto full = merged.fullTallies();
  const std::int64_t counted = merged.count();
  co_return WindowStatistics{merged.finish(days, today), counted, counted, std::move(apps), std::move(full)};
}

asio::awaitable<base::Result<DayTallies::DayResult>> DayTallies::day(base::Context context,
                                                                     std::chrono::year_month_day date, bool closed,
                                                                     bool last) {
  const base::Context run = base::Context::background().withTimeout(kSharedReadTimeout);
  auto shared = co_await reads_.run(
      DayKey{epochDay(date), closed}, context.deadline(), run.deadline(),
      [this, run, date, closed, last] { return readDay(run, date, closed, last); },
      [date](boost::system::error_code why) { return gaveUp(date, why, "the read of the same day under way"); });
  if (!shared) co_return shared.error();
  co_return **shared;
}

asio::awaitable<base::Result<DayTallies::DayResult>> DayTallies::readDay(base::Context context,
                                                                         std::chrono::year_month_day date, bool closed,
                                                                         bool last) {
  const std::string key = cacheKey(date);
  if (closed) {
    DayTally cached;
    const bool hit = co_await cache_.Get(context, key, cached);
    if (hit) co_return DayResult{std::move(cached), true, 0};
  }
  auto [waited, permit] = co_await reading_.permitUntil(context.deadline());
  if (waited) co_return gaveUp(date, waited, fmt::format("{} other days being read", kDayReadsAtOnce));
  StatsAccumulator counted;
  auto fold = [&counted](store::WindowPage& page) {
    for (auto& record : page.Records) counted.add(std::move(record));
  };
  const std::string from = store::storeTimeText(localMidnightMillis(date));
  // The newest day reads on past its end, as a read of the whole window does.
  std::string until;
  if (!last) until = store::storeTimeText(localMidnightMillis(plusDays(date, 1)));
  auto outcome = co_await store::forEachRecordCreatedBetween(store_, context, from, until, maxRecords_, fold);
  permit.release();
  if (!outcome) {
    if (context.expired()) {
      co_return outcome.error().wrapped(
          fmt::format("statistics of {} not read in time ({} records read)", formatDate(date), counted.count()));
    }
    co_return outcome.error();
  }
  DayTally tally = counted.tally();
  tally.Cut = outcome->Cut;
  if (tally.Cut) noteCut(date, closed, outcome->Read);
  // A failed store (bounded by the cache's command time-out) only costs a later window this
  // day's read again.
  if (closed) (void)co_await cache_.Set(context, key, tally, settings_.TTL);
  co_return DayResult{std::move(tally), false, outcome->Read};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void DayTallies::noteCut(std::chrono::year_month_day date, bool closed, std::int64_t read) {
  // A closed day is read once a TTL; an open one at every call, so its line is spaced out.
  if (!closed) {
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto last = lastCutLine_.find(epochDay(date));
    if (last != lastCutLine_.end() && at - last->second < kCutLineEvery) return;
    if (last == lastCutLine_.end() && lastCutLine_.size() >= kMaxCutLines) lastCutLine_.clear();
    lastCutLine_[epochDay(date)] = at;
  }
  log_.print("INFO: statistics of {} cover its newest {} records (STATS_MAX_RECORDS)", formatDate(date), read);
}

void DayTallies::noteAssembled(int days, std::int64_t fromCache, std::int64_t read, std::int64_t records,
                               std::int64_t empty) {
  {
    std::lock_guard lock(mu_);
    if (!assembled_.insert(days).second) return;
  }
  log_.print("INFO: statistics of the last {} days: {} closed days from the cache, {} read, {} records read, {} "
             "days before the first record",
             days, fromCache, read, records, empty);
}

}  // namespace quellhaven::dashboard

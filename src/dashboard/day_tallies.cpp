// A window's statistics merged from day tallies: which days are closed, the cache of closed
// days and their keys, the shared and bounded day reads, the drops of changed days, and the log
// lines.
#include "dashboard/day_tallies.hpp"

#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "store/window_read.hpp"
#include "store/store_time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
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

std::int64_t millisOf(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The store's address without the user and password an operator may have written into it.
std::string withoutUserInfo(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", host), url.size());
  const auto at = url.substr(host, end - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

// What besides the day decides a closed day's tally: which records (store and collection), how
// many of them, and how long after its end the day was read.
std::string scopeDigest(const store::PBClient& store, std::int64_t maxRecords, std::chrono::hours settle) {
  const std::string scope = fmt::format("store={}\ncollection={}\nsettle={}\nrecords={}", withoutUserInfo(store.baseURL()),
                                        store.targetCollection(), settle.count(), maxRecords);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(scope.data()), scope.size(), digest);
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

base::Error gaveUp(std::chrono::year_month_day date, boost::system::error_code why, std::string_view what) {
  if (why == boost::beast::error::timeout) {
    return base::Error{fmt::format("statistics of {} not read in time (waiting for {})", formatDate(date), what), why};
  }
  return base::Error{fmt::format("statistics of {} not read: {}", formatDate(date), why.message()), why};
}

}  // namespace

DayTallies::DayTallies(store::PBClient& store, cache::Cache& cache, std::int64_t maxRecords,
                       DayTallySettings settings, base::Logger& log)
    : store_(store),
      cache_(cache),
      maxRecords_(recordLimit(maxRecords)),
      settings_(settings),
      log_(log),
      scope_(scopeDigest(store, maxRecords_, settings.Settle)),
      reading_(store.executor(), kDayReadsAtOnce) {}

std::string DayTallies::cacheKey(std::chrono::year_month_day date) const {
  return fmt::format("daytally:v{}:{}:{}-{}:{}", kDayTallyVersion, formatDate(date), localMidnightMillis(date),
                     localMidnightMillis(plusDays(date, 1)), scope_);
}

std::size_t DayTallies::slotOf(std::chrono::year_month_day date) {
  constexpr auto slots = static_cast<std::int64_t>(kDaySlots);
  return static_cast<std::size_t>((epochDay(date) % slots + slots) % slots);
}

void DayTallies::recordChanged(std::string_view created) {
  const auto at = store::storeTimeMillis(created);
  if (!at) return;
  const std::int64_t nowMillis = millisOf(std::chrono::system_clock::now());
  const std::int64_t settleMillis = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Settle).count();
  // A day ends after its records: one created less than the settle time ago is in an open day.
  if (nowMillis - *at < settleMillis) return;
  const auto date = localDate(std::chrono::system_clock::time_point(std::chrono::milliseconds(*at)));
  if (nowMillis - localMidnightMillis(plusDays(date, 1)) < settleMillis) return;
  // Counted before the drop starts, so a read that stores its tally after it sees the change.
  ++dropping_[slotOf(date)];
  ++changes_[slotOf(date)];
  asio::co_spawn(store_.executor(), dropDay(date), asio::detached);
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
  const auto nowMillis = millisOf(now);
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
  bool cut = false;
  for (const auto& day : window) {
    cut = cut || day.result->Tally.Cut;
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
  // A day cut at the record cap: one counted request says how many records the window holds,
  // so that the answer can say how much of it the statistics cover.
  std::int64_t total = counted;
  if (cut) {
    auto all = co_await store::forEachRecordCreatedSince(store_, context, windowStart(days, today), 1,
                                                         [](store::WindowPage&) {});
    if (!all) co_return all.error();
    total = std::max(total, all->Total);
  }
  co_return WindowStatistics{merged.finish(days, today), counted, total, std::move(apps), std::move(full)};
}

asio::awaitable<void> DayTallies::dropDay(std::chrono::year_month_day date) {
  auto dropped = co_await cache_.Delete(base::Context::background(), cacheKey(date));
  --dropping_[slotOf(date)];
  if (!dropped) {
    log_.print("WARN: statistics of {} not dropped from the cache: {}; the day shows as before until its tally "
               "expires (STATS_DAY_TTL_HOURS)",
               formatDate(date), dropped.error().message);
  }
}

asio::awaitable<base::Result<DayTallies::DayResult>> DayTallies::day(base::Context context,
                                                                     std::chrono::year_month_day date, bool closed,
                                                                     bool last) {
  const base::Context run = base::Context::background().withTimeout(kSharedReadTimeout);
  const std::uint64_t changes = closed ? changes_[slotOf(date)].load() : 0;
  auto shared = co_await reads_.run(
      DayKey{epochDay(date), closed, changes}, context.deadline(), run.deadline(),
      [this, run, date, closed, last, changes] { return readDay(run, date, closed, last, changes); },
      [date](boost::system::error_code why) { return gaveUp(date, why, "the read of the same day under way"); });
  if (!shared) co_return shared.error();
  co_return **shared;
}

asio::awaitable<base::Result<DayTallies::DayResult>> DayTallies::readDay(base::Context context,
                                                                         std::chrono::year_month_day date, bool closed,
                                                                         bool last, std::uint64_t changes) {
  const std::string key = cacheKey(date);
  // While a drop of the day is under way the cache may still hold what it drops.
  if (closed && dropping_[slotOf(date)].load() == 0) {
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
  // day's read again. A record of the day that changed since the read began may be missing
  // from it: such a tally is not kept, and one stored while the change came is dropped again.
  if (closed && changes_[slotOf(date)].load() == changes) {
    (void)co_await cache_.Set(context, key, tally, settings_.TTL);
    if (changes_[slotOf(date)].load() != changes) (void)co_await cache_.Delete(context, key);
  }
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

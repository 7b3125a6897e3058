// A window's statistics merged from day tallies: which days are closed, the cache of closed
// days and their keys, the shared and bounded day reads, the drops of changed days, and the log
// lines.
#include "dashboard/day_tallies.hpp"

#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "store/window_read.hpp"
#include "dashboard/local_days.hpp"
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

std::chrono::year_month_day plusDays(std::chrono::year_month_day date, int days) {
  return std::chrono::year_month_day(std::chrono::sys_days(date) + std::chrono::days(days));
}

std::int64_t epochDay(std::chrono::year_month_day date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::int64_t millisOf(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Settled hours of an open day are cut at whole UTC hours.
constexpr std::int64_t kHourMillis = 3'600'000;
std::int64_t hourFloor(std::int64_t millis) {
  return (millis >= 0 ? millis / kHourMillis : (millis - kHourMillis + 1) / kHourMillis) * kHourMillis;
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
    return base::Error{fmt::format("statistics of {} not read in time (waiting for {})", dateText(date), what), why};
  }
  return base::Error{fmt::format("statistics of {} not read: {}", dateText(date), why.message()), why};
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
  return spanKey(date, localMidnightMillis(date), localMidnightMillis(plusDays(date, 1)));
}

std::string DayTallies::spanKey(std::chrono::year_month_day date, std::int64_t from, std::int64_t until) const {
  return fmt::format("daytally:v{}:{}:{}-{}:{}", kDayTallyVersion, dateText(date), from, until, scope_);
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
  const std::int64_t dayEnd = localMidnightMillis(plusDays(date, 1));
  std::string key;
  if (nowMillis - dayEnd >= settleMillis) {
    key = cacheKey(date);
  } else if (settledHours()) {
    // In an open day: the settled hour it falls in, when that hour is one.
    const std::int64_t hourEnd = std::min(dayEnd, hourFloor(*at) + kHourMillis);
    if (nowMillis - hourEnd < settleMillis) return;
    key = spanKey(date, std::max(localMidnightMillis(date), hourFloor(*at)), hourEnd);
  } else {
    return;
  }
  // Counted before the drop starts, so a read that stores its tally after it sees the change.
  ++dropping_[slotOf(date)];
  ++changes_[slotOf(date)];
  asio::co_spawn(store_.executor(), dropSpan(date, std::move(key)), asio::detached);
}

std::vector<DayTallies::Span> DayTallies::spansOf(int days, std::chrono::year_month_day today,
                                                  std::int64_t nowMillis) const {
  const auto settleMillis = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Settle).count();
  std::vector<Span> spans;
  for (int back = days; back >= 0; --back) {
    const auto date = plusDays(today, -back);
    const std::int64_t dayStart = localMidnightMillis(date);
    const std::int64_t dayEnd = localMidnightMillis(plusDays(date, 1));
    const bool last = back == 0;
    const bool closed = back > 0 && nowMillis - dayEnd >= settleMillis;
    if (closed || !settledHours()) {
      spans.push_back(Span{date, dayStart, dayEnd, closed, last});
      continue;
    }
    // An open day: its hours that ended the settle time ago are as final as a closed day, so
    // they are read once and cached too; only the rest is read at every call.
    const std::int64_t settledEnd = std::min(dayEnd, hourFloor(nowMillis - settleMillis));
    std::int64_t from = dayStart;
    while (from < settledEnd) {
      const std::int64_t until = std::min(settledEnd, hourFloor(from) + kHourMillis);
      spans.push_back(Span{date, from, until, true, false});
      from = until;
    }
    spans.push_back(Span{date, from, dayEnd, false, last});
  }
  return spans;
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

  struct Day {
    Span span;
    std::optional<DayResult> result;
  };
  std::vector<Day> window;
  for (const Span& span : spansOf(days, today, nowMillis)) window.push_back(Day{span, std::nullopt});

  // Days that end before the window's oldest record hold none: no read for them, since
  // PocketBase answers a run of empty filtered lists slowly (a young store's year took 23 s).
  auto oldest = co_await store::fetchOldestCreatedSince(store_, context, windowStart(days, today));
  if (!oldest) co_return oldest.error();
  const std::int64_t firstRecordMillis =
      oldest->empty() ? std::numeric_limits<std::int64_t>::max() : store::storeTimeMillis(*oldest).value_or(0);
  for (Day& day : window) {
    if (day.span.until <= firstRecordMillis) day.result = DayResult{DayTally{}, false, 0, true};
  }

  // Up to kDayReadsAtOnce days of this window in hand at a time, newest first (the open days,
  // read at every call, come first); the first failure stops the others taking more.
  std::size_t next = window.size();
  std::optional<base::Error> failure;
  auto takeDays = [&]() -> asio::awaitable<void> {
    while (!failure && next > 0) {
      Day& day = window[--next];
      if (day.result) continue;
      auto result = co_await this->day(context, day.span);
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
  // The line counts dates: one is read when any of its spans was, from the cache when all of
  // them that hold records came from there.
  for (std::size_t i = 0; i < window.size();) {
    bool anyRead = false, anyCached = false;
    std::size_t j = i;
    for (; j < window.size() && window[j].span.date == window[i].span.date; ++j) {
      const DayResult& result = *window[j].result;
      cut = cut || result.Tally.Cut;
      merged.merge(result.Tally);
      if (result.BeforeFirstRecord) continue;
      if (result.FromCache) {
        anyCached = true;
      } else {
        anyRead = true;
        records += result.Read;
      }
    }
    if (anyRead) {
      ++read;
    } else if (anyCached) {
      ++fromCache;
    } else {
      ++empty;
    }
    i = j;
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

asio::awaitable<void> DayTallies::dropSpan(std::chrono::year_month_day date, std::string key) {
  auto dropped = co_await cache_.Delete(base::Context::background(), key);
  --dropping_[slotOf(date)];
  if (!dropped) {
    log_.print("WARN: statistics of {} not dropped from the cache: {}; the day shows as before until its tally "
               "expires (STATS_DAY_TTL_HOURS)",
               dateText(date), dropped.error().message);
  }
}

asio::awaitable<base::Result<DayTallies::DayResult>> DayTallies::day(base::Context context, Span span) {
  const base::Context run = base::Context::background().withTimeout(kSharedReadTimeout);
  const std::uint64_t changes = span.closed ? changes_[slotOf(span.date)].load() : 0;
  const auto date = span.date;
  auto shared = co_await reads_.run(
      DayKey{span.from, span.until, span.closed, changes}, context.deadline(), run.deadline(),
      [this, run, span, changes] { return readDay(run, span, changes); },
      [date](boost::system::error_code why) { return gaveUp(date, why, "the read of the same day under way"); });
  if (!shared) co_return shared.error();
  co_return **shared;
}

asio::awaitable<base::Result<DayTallies::DayResult>> DayTallies::readDay(base::Context context, Span span,
                                                                         std::uint64_t changes) {
  const auto date = span.date;
  const bool closed = span.closed;
  const std::string key = spanKey(date, span.from, span.until);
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
  const std::string from = store::storeTimeText(span.from);
  // The newest day reads on past its end, as a read of the whole window does.
  std::string until;
  if (!span.last) until = store::storeTimeText(span.until);
  auto outcome = co_await store::forEachRecordCreatedBetween(store_, context, from, until, maxRecords_, fold);
  permit.release();
  if (!outcome) {
    if (context.expired()) {
      co_return outcome.error().wrapped(
          fmt::format("statistics of {} not read in time ({} records read)", dateText(date), counted.count()));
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
  log_.print("INFO: statistics of {} cover its newest {} records (STATS_MAX_RECORDS)", dateText(date), read);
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

// DayTallies: the statistics of a window as the merge of one tally per local day
// (STATS_DAY_TALLIES). A closed day, one that ended STATS_SETTLE_HOURS ago or more, is read
// from the store once and kept in the response cache for STATS_DAY_TTL_HOURS; the days still
// open are read afresh at every call, and the 20 newest records come from one small query.
// Callers that need the same day at the same time share one read, and at most kDayReadsAtOnce
// day reads run at once in the process. A record that changes in a closed day (a final report
// delivered late by the spool) drops that day's tally, so the next window reads it again.
// Built by the statistics source when the setting is on; safe from any number of coroutines on
// any threads.
#pragma once

#include "base/async_semaphore.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/single_flight.hpp"
#include "base/timeouts.hpp"
#include "cache/cache.hpp"
#include "dashboard/day_tally.hpp"
#include "dashboard/local_days.hpp"
#include "dashboard/window_statistics.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace quellhaven::dashboard {

struct DayTallySettings {
  bool Enabled = false;
  // How long after its end a day's counts are taken as final: late final reports arrive within
  // hours of the first.
  std::chrono::hours Settle{6};
  // How long the cache keeps a closed day's tally; an update to an old record shows after it.
  std::chrono::hours TTL{24};
};

// Day reads from the store at once across the process; each holds a page and a day's tallies.
inline constexpr std::size_t kDayReadsAtOnce = 4;

// How long a shared window or day read may run, whoever started it: as long as the longest
// caller (/api/dashboard with day tallies) may wait. A read no caller waits for any more is
// cancelled before that.
inline constexpr auto kSharedReadTimeout = timeouts::kDashboardDayTallies;

class DayTallies {
 public:
  // Reads at most `maxRecords` records per day from `store`, all of them when it is below 1 (no
  // cap: recordLimit); keeps closed days in `cache` (see
  // cacheKey). `store`, `cache` and `log` must outlive it and every read and drop it started.
  DayTallies(store::PBClient& store, cache::Cache& cache, std::int64_t maxRecords, DayTallySettings settings,
             base::Logger& log);

  // The statistics of the window of `days` days ending on the local date of `now` (from local
  // midnight `days` days before), the same as one read of all its records would give while no
  // tally runs full: every day's tally (closed ones from the cache when there, the others
  // read, kDayReadsAtOnce of this window's days in hand at a time), merged oldest first, then
  // ranked; the 20 newest records from one query. Today's read has no upper bound, so a
  // record stamped later counts as one read would count it. Every application's failures are
  // listed. Fails with the first day's failure, the newest records' failure or, when the
  // context runs out, "statistics of <date> not read in time (<n> records read)"; never
  // gives partial statistics. When a day's read stopped at `maxRecords`, one counted request
  // gives the window's records (WindowStatistics::Total) besides those counted (Read); else
  // both are the records counted. The first time a window of `days` days is assembled, logs
  // "INFO: statistics of the last D days: N closed days from the cache, M read, K records
  // read". A day whose read stopped at `maxRecords` logs "INFO: statistics of <date> cover its
  // newest N records (STATS_MAX_RECORDS)", at most once an hour for a day still open.
  boost::asio::awaitable<base::Result<WindowStatistics>> window(base::Context context, int days,
                                                                std::chrono::system_clock::time_point now);

  // The record created at `created` (the store's time text, "2026-01-03 12:00:00.123Z") was
  // written or changed in the store. When its local day is closed, that day's tally is dropped
  // from the cache (Redis or memory, a command started on the store's executor and not waited
  // for), a read of it under way keeps its result out of the cache, and the next window reads
  // the day again. A day still open costs a comparison or two and sends nothing: open days are
  // read afresh anyway. Text that is not a store time is ignored. Safe from any thread; returns
  // at once. A drop that fails logs "WARN: statistics of <date> not dropped from the cache: ..."
  // and the day shows as before until its tally expires.
  void recordChanged(std::string_view created);

  // The cache key of a closed day's tally, "daytally:v<version>:<date>:<start>-<end>:<scope>":
  // the local date, its first instant and that of the next date (UTC milliseconds, so two zones
  // share a day only where they agree on it), and 16 hex digits of a SHA-256 of the store's
  // address (without any user or password in it), the collection, STATS_SETTLE_HOURS and the
  // record limit, so deployments sharing one Redis never read each other's days. Holds no
  // secret.
  std::string cacheKey(std::chrono::year_month_day date) const;

 private:
  struct DayResult {
    DayTally Tally;
    bool FromCache = false;
    std::int64_t Read = 0;  // records read from the store
    bool BeforeFirstRecord = false;  // empty without a read: it ends before the window's oldest record
  };
  // What one read covers: a whole day, or (without a record cap) a settled hour of an open day
  // or the rest of that day. [from, until) in UTC milliseconds; `closed`: read once and cached;
  // `last`: the newest span, read on past `until`.
  struct Span {
    std::chrono::year_month_day date;
    std::int64_t from = 0;
    std::int64_t until = 0;
    bool closed = false;
    bool last = false;
  };
  // The span's instants, whether it is closed, and the changes to its day seen so far (so that
  // a window after a change does not join a read that began before it).
  using DayKey = std::tuple<std::int64_t, std::int64_t, bool, std::uint64_t>;
  // Changes counted per day, days sharing a slot when they are kDaySlots apart: a shared slot
  // only keeps a tally out of the cache once more than needed.
  static constexpr std::size_t kDaySlots = 64;

  // The spans of the window of `days` days ending on `today`, oldest first.
  std::vector<Span> spansOf(int days, std::chrono::year_month_day today, std::int64_t nowMillis) const;
  // Settled hours of open days are their own spans only without a record cap: a cap counts a
  // day's newest records, which hours cannot tell.
  bool settledHours() const { return maxRecords_ == recordLimit(0); }
  // The cache key of a span of `date`: cacheKey's form with the span's instants.
  std::string spanKey(std::chrono::year_month_day date, std::int64_t from, std::int64_t until) const;
  boost::asio::awaitable<base::Result<DayResult>> day(base::Context context, Span span);
  boost::asio::awaitable<base::Result<DayResult>> readDay(base::Context context, Span span, std::uint64_t changes);
  boost::asio::awaitable<void> dropSpan(std::chrono::year_month_day date, std::string key);
  static std::size_t slotOf(std::chrono::year_month_day date);
  void noteCut(std::chrono::year_month_day date, bool closed, std::int64_t read);
  void noteAssembled(int days, std::int64_t fromCache, std::int64_t read, std::int64_t records, std::int64_t empty);

  store::PBClient& store_;
  cache::Cache& cache_;
  const std::int64_t maxRecords_;
  const DayTallySettings settings_;
  base::Logger& log_;
  const std::string scope_;  // the key's last part (cacheKey)
  base::AsyncSemaphore reading_;
  base::SingleFlight<DayKey, DayResult> reads_;
  std::mutex mu_;  // guards assembled_ and lastCutLine_
  std::set<int> assembled_;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> lastCutLine_;
  // Per day slot: the changes to closed days so far, and the drops from the cache under way
  // (while one is, a read does not trust the cache for that day).
  std::array<std::atomic<std::uint64_t>, kDaySlots> changes_{};
  std::array<std::atomic<int>, kDaySlots> dropping_{};
};

}  // namespace quellhaven::dashboard

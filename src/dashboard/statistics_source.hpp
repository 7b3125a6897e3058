// StatisticsSource: the one place /api/dashboard, /metrics and the failure-rate monitor get the
// statistics of a window from: the store's records of the window, all of them or the newest
// up to a configured cap (STATS_MAX_RECORDS), aggregated as they arrive. Concurrent callers for one window share
// one read, and at most two windows are read at once in the whole process, so what the
// statistics hold in memory does not grow with the callers. It says in the log, at most once an
// hour per window size, when the statistics cover only part of the window, and once per read
// when a tally ran full. With day tallies (STATS_DAY_TALLIES) a window is instead the merge of
// its days' tallies (day_tallies.hpp). Built once at start-up by the assembly and shared by
// reference; safe from any number of coroutines on any threads.
#pragma once

#include "base/async_semaphore.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/single_flight.hpp"
#include "dashboard/dashboard_data.hpp"
#include "dashboard/day_tallies.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "dashboard/window_statistics.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quellhaven::dashboard {

// Windows read from the store at once across the process; a read of a further window waits
// for one of them to end. Each read holds its tallies and up to four pages in flight.
inline constexpr std::size_t kWindowsReadAtOnce = 2;

class StatisticsSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads at most `maxRecords` records per window from `store`, all of them when it is below 1
  // (no cap: recordLimit); `log` and `store`
  // must outlive it and every read it started. `clock` times the partial-window line.
  StatisticsSource(store::PBClient& store, std::int64_t maxRecords, base::Logger& log,
                   Clock clock = [] { return std::chrono::steady_clock::now(); });
  // The same, reading each window through `days` (day tallies) when it is not null: then
  // `maxRecords` bounds each day's read, and windows take no place among kWindowsReadAtOnce,
  // since the day reads are bounded on their own.
  StatisticsSource(store::PBClient& store, std::int64_t maxRecords, base::Logger& log,
                   std::unique_ptr<DayTallies> days, Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The dashboard statistics of the last `days` days (at least 1), as fetchWindow gives them:
  // what /api/dashboard and /metrics serve.
  boost::asio::awaitable<base::Result<DashboardData>> FetchDashboardData(
      base::Context context, int days, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // The statistics of the newest records (at most maxRecords()) created since local midnight
  // `days` calendar days before `now`, aggregated as the pages arrive (memory holds the tallies
  // and the 20 newest records, not the window), with how much of the window was read and, with
  // AppFailures::counted, every application's failures (the failure-rate monitor's view). A
  // read fails with the sign-in or fetch error, prefixed with "statistics of the last <days>
  // days not read in time (<read> of <total> records read)" when its deadline has passed; it
  // never gives partial statistics.
  // A caller that finds a read of the same window (same `days`, same local date) under way
  // waits for it and gets its result; otherwise its read starts, under its context's deadline,
  // once fewer than kWindowsReadAtOnce windows are being read (with day tallies: at once, under
  // kSharedReadTimeout). A caller waits until its own
  // deadline at most ("statistics of the last <days> days not read in time (waiting for the
  // read of the same window under way)", or "(waiting for <n> other windows being read)") or
  // until it is cancelled; a read no caller waits for any more is cancelled.
  // When the window holds more records than were read, logs "INFO: statistics cover the newest
  // N of M records of the last D days (STATS_MAX_RECORDS)", unless it did so for the same
  // `days` less than an hour ago. When tallies ran full, logs once for the read "INFO:
  // statistics of the last D days: tally of <what> full at <n> distinct values; ...; further
  // values counted as "(other)"". Fails with the fetch's error; logs nothing then.
  boost::asio::awaitable<base::Result<WindowStatistics>> fetchWindow(
      base::Context context, int days, AppFailures appFailures,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  std::int64_t maxRecords() const { return maxRecords_; }
  // The day tallies windows are read through; null unless STATS_DAY_TALLIES. Told of records
  // that change (DayTallies::recordChanged).
  DayTallies* dayTallies() { return days_.get(); }

 private:
  // `days` and the local date the window ends on (days since the epoch).
  using WindowKey = std::pair<int, std::int64_t>;

  // One read of a window, for every caller that waits for it.
  boost::asio::awaitable<base::Result<WindowStatistics>> readWindow(base::Context context, int days,
                                                                    std::chrono::system_clock::time_point now);
  void notePartial(int days, std::int64_t read, std::int64_t total);
  void noteFull(int days, const std::vector<FullTally>& full);

  store::PBClient& store_;
  const std::int64_t maxRecords_;
  base::Logger& log_;
  const Clock clock_;
  const std::unique_ptr<DayTallies> days_;  // null unless STATS_DAY_TALLIES
  base::AsyncSemaphore reading_;
  base::SingleFlight<WindowKey, WindowStatistics> reads_;
  std::mutex mu_;  // guards lastPartialLine_
  // days -> when the partial line was last logged for that window; at most kMaxWindows keys.
  std::map<int, std::chrono::steady_clock::time_point> lastPartialLine_;
};

}  // namespace quellhaven::dashboard

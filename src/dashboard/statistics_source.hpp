// StatisticsSource: the one place /api/dashboard, /metrics and the failure-rate monitor get the
// statistics of a window from: the store's newest records of the window, up to the configured
// number (STATS_MAX_RECORDS), aggregated as they arrive. It says in the log, at most once an
// hour per window size, when the statistics cover only part of the window. Built once at
// start-up by the assembly and shared by reference; safe from any number of coroutines.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "dashboard/dashboard_data.hpp"
#include "dashboard/fetch_dashboard.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quellhaven::dashboard {

class StatisticsSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads at most `maxRecords` (at least 1) records per window from `store`; `log` and `store`
  // must outlive it. `clock` times the partial-window line.
  StatisticsSource(store::PBClient& store, std::int64_t maxRecords, base::Logger& log,
                   Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The statistics of the last `days` days (at least 1) as fetchWindowStatistics gives them.
  // When the window holds more records than were read, logs "INFO: statistics cover the newest
  // N of M records of the last D days (STATS_MAX_RECORDS)", unless it did so for the same
  // `days` less than an hour ago. Fails with the fetch's error; logs nothing then.
  boost::asio::awaitable<base::Result<DashboardData>> fetch(
      base::Context context, int days, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // fetch with how much of the window was read and, with AppFailures::counted, every
  // application's failures (the failure-rate monitor's view).
  boost::asio::awaitable<base::Result<WindowStatistics>> fetchWindow(
      base::Context context, int days, AppFailures appFailures,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  std::int64_t maxRecords() const { return maxRecords_; }

 private:
  void notePartial(int days, std::int64_t read, std::int64_t total);

  store::PBClient& store_;
  const std::int64_t maxRecords_;
  base::Logger& log_;
  const Clock clock_;
  std::mutex mu_;  // guards lastPartialLine_
  // days -> when the partial line was last logged for that window; at most kMaxWindows keys.
  std::map<int, std::chrono::steady_clock::time_point> lastPartialLine_;
};

}  // namespace quellhaven::dashboard

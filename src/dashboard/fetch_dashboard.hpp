// FetchDashboardData: the dashboard statistics of the last `days` days, read from the store
// (the newest records of the window, up to a limit) and aggregated page by page as they
// arrive. Used through the statistics source by /api/dashboard, /metrics and the failure-rate
// monitor.
#pragma once

#include "dashboard/dashboard_data.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace quellhaven::dashboard {

// Records read per aggregation at most, unless configured otherwise (STATS_MAX_RECORDS).
inline constexpr std::int64_t kDashboardRecordLimit = 500;

// The statistics and how much of the window they cover.
struct WindowStatistics {
  DashboardData Data;
  std::int64_t Read = 0;   // records aggregated
  std::int64_t Total = 0;  // records of the window, as the store's first page reported
  // Every application with a failure, with its most frequent error label; empty unless asked
  // for with AppFailures::counted.
  std::vector<AppFailureCount> AppFailures;
  // The tallies that ran full while the window was counted (see StatsAccumulator).
  std::vector<FullTally> FullTallies;
};

// Fetches (signing in when needed) the newest `limit` records created since local midnight
// `days` (at least 1) calendar days before `now`, and aggregates them as the pages arrive:
// memory holds the tallies and the 20 newest records, not the window. Fails with the sign-in
// or fetch error, prefixed with "statistics of the last <days> days not read in time (<read>
// of <total> records read)" when the context's deadline has passed; never returns partial
// statistics. With AppFailures::counted it also lists every application's failures. Safe from
// any number of coroutines at once.
boost::asio::awaitable<base::Result<WindowStatistics>> fetchWindowStatistics(
    store::PBClient& client, base::Context context, int days, std::int64_t limit,
    std::chrono::system_clock::time_point now, AppFailures appFailures = AppFailures::leftOut);

// fetchWindowStatistics with the default limit of 500, only the statistics.
boost::asio::awaitable<base::Result<DashboardData>> FetchDashboardData(
    store::PBClient& client, base::Context context, int days,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quellhaven::dashboard

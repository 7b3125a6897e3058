// WindowStatistics: the statistics of a window with how much of it they cover, as the statistics
// source hands them to /api/dashboard, /metrics and the failure-rate monitor.
#pragma once

#include "dashboard/dashboard_data.hpp"
#include "dashboard/stats_accumulator.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace quellhaven::dashboard {

// The record limit of a read for a configured cap: a cap below 1 (STATS_MAX_RECORDS unset) reads
// every record, memory still bounded by the tallies since pages are aggregated as they arrive.
inline std::int64_t recordLimit(std::int64_t maxRecords) {
  return maxRecords >= 1 ? maxRecords : std::numeric_limits<std::int64_t>::max();
}

struct WindowStatistics {
  DashboardData Data;
  std::int64_t Read = 0;   // records aggregated
  std::int64_t Total = 0;  // records of the window, as the store's first page counted them
  // Every application with a failure, with its most frequent error label; empty unless asked
  // for with AppFailures::counted.
  std::vector<AppFailureCount> AppFailures;
  // The tallies that ran full while the window was counted (see StatsAccumulator).
  std::vector<FullTally> FullTallies;
};

}  // namespace quellhaven::dashboard

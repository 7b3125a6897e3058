// The read endpoints: /api/dashboard (statistics through the response cache), /api/records
// (one page of records with optional filters) and /metrics (Prometheus text of the last day).
// Every reference must outlive the handlers.
#pragma once

#include "cache/cache.hpp"
#include "base/timeouts.hpp"
#include "dashboard/dashboard_data.hpp"
#include "dashboard/statistics_source.hpp"
#include "base/logger.hpp"
#include "http/message.hpp"
#include "store/pb_client.hpp"

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>

namespace quellhaven::dashboard {

inline constexpr auto kDashboardTimeout = timeouts::kDashboard;
inline constexpr auto kRecordsTimeout = timeouts::kRecords;
inline constexpr auto kMetricsTimeout = timeouts::kMetrics;

// The settings /api/dashboard reads (ENABLE_CACHE, CACHE_TTL_SECONDS), and its time bound
// (longer with day tallies, whose first window may read a year of days).
struct DashboardSettings {
  bool CacheEnabled = false;
  std::chrono::nanoseconds CacheTTL{};
  std::chrono::nanoseconds Timeout{kDashboardTimeout};
};

// "days" (default 30, 1 to 365), within settings.Timeout; the statistics of `statistics` as JSON with "X-Cache" HIT or
// MISS, and "X-Statistics-Cut: <N> of <M>" when the statistics cover only N of the window's M
// records (a STATS_MAX_RECORDS cap), on a hit as on a miss. Cached under "dashboard:<days>"
// (with the cut) for CACHE_TTL_SECONDS while ENABLE_CACHE is on. A store failure answers 500
// "failed to fetch data" and logs "dashboard fetch failed: ...".
http::Handler dashboardHandler(DashboardSettings settings, cache::Cache& cache, StatisticsSource& statistics,
                               base::Logger& log);

// "page" (default 1, at least 1), "limit" (default 50, 1 to 100), "status", "app", "os",
// "random_id" (one installation's record): {"limit","page","records","total","total_pages"}. A store failure answers 500 "failed to
// fetch records" and logs "records fetch failed: ...". With a `zoneName` (localZoneName), the
// answer names the service's zone in "X-Time-Zone", so the page can show "created" as the
// service's local time, as the statistics date it.
http::Handler recordsHandler(store::PBClient& store, base::Logger& log, std::string zoneName = {});

// The counts and success rate of the last day from `statistics` in the Prometheus text format;
// 500 "failed to fetch metrics" when the store fails. Only a failure because the 5 seconds
// ran out (a window too large to read in time) is logged, as "metrics fetch failed: ...".
http::Handler metricsHandler(StatisticsSource& statistics, base::Logger& log);

// `installations` (the /metrics handler) with the service's own families, `lines()`, after one
// empty line. When the installation counts cannot be read (the store is down), the answer is
// 200 with those families alone: they are what an operator needs to see during an outage (the
// spool's queue, the store's failures). `lines` is called once per answer, on its loop.
http::Handler withOwnMetrics(http::Handler installations, std::function<std::string()> lines);

// total_pages of the records listing: the ceiling of total / limit (limit >= 1), 0 when total
// is 0. Exact for every 64-bit total, so a store that reports a total near the top of the
// range cannot make it negative.
std::int64_t totalPages(std::int64_t total, std::int64_t limit);

// The /metrics text for `data`.
std::string metricsText(const DashboardData& data);

}  // namespace quellhaven::dashboard

// FetchDashboardData: the store's records of the window, aggregated as they arrive.
#include "dashboard/fetch_dashboard.hpp"

#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "store/record_queries.hpp"

#include <fmt/format.h>

namespace quellhaven::dashboard {

// Reads the store's records of one window page by page and folds each page into a
// StatsAccumulator, so the records never pile up here. Once the last page is in, the tallies
// become a WindowStatistics; an error ends the read with no partial result. FetchDashboardData is
// the narrower entry point, with the fixed record limit and only the dashboard data handed back.
boost::asio::awaitable<base::Result<WindowStatistics>> fetchWindowStatistics(
    store::PBClient& client, base::Context context, int days, std::int64_t limit,
    std::chrono::system_clock::time_point now, AppFailures appFailures) {
  auto today = localDate(now);
  StatsAccumulator counted(appFailures);
  std::int64_t total = 0;
  // The records are moved out of the page, which is spent afterwards. The total noted from page 1
  // serves only the time-out message; the result takes its total from the outcome.
  auto fold = [&counted, &total](store::BulkPage& page) {
    if (page.Page == 1) total = page.TotalItems;
    for (auto& record : page.Records) counted.add(std::move(record));
  };
  auto outcome = co_await store::forEachRecordCreatedSince(client, context, windowStart(days, today), limit, fold);
  if (!outcome) {
    // A window too large for the time allowed fails like any fetch; the log says why.
    if (context.expired()) {
      co_return outcome.error().wrapped(fmt::format("statistics of the last {} days not read in time ({} of {} records read)",
                                                    days, counted.count(), total));
    }
    co_return outcome.error();
  }
  std::vector<AppFailureCount> apps;
  if (appFailures == AppFailures::counted) apps = counted.appFailures();
  auto full = counted.fullTallies();
  // finish moves the counts and recent records out of the accumulator, so it has to be the last
  // call on it.
  co_return WindowStatistics{counted.finish(days, today), outcome->Read, outcome->Total, std::move(apps), std::move(full)};
}

boost::asio::awaitable<base::Result<DashboardData>> FetchDashboardData(store::PBClient& client, base::Context context,
                                                                       int days,
                                                                       std::chrono::system_clock::time_point now) {
  auto statistics = co_await fetchWindowStatistics(client, std::move(context), days, kDashboardRecordLimit, now);
  if (!statistics) co_return statistics.error();
  co_return std::move(statistics->Data);
}

}  // namespace quellhaven::dashboard

// FetchDashboardData: the store's records of the window, aggregated.
#include "dashboard/fetch_dashboard.hpp"

#include "dashboard/aggregation.hpp"
#include "store/record_queries.hpp"

namespace quellhaven::dashboard {

boost::asio::awaitable<base::Result<DashboardData>> FetchDashboardData(store::PBClient& client, base::Context context,
                                                                       int days,
                                                                       std::chrono::system_clock::time_point now) {
  auto today = localDate(now);
  auto records =
      co_await store::fetchRecordsCreatedSince(client, context, windowStart(days, today), kDashboardRecordLimit);
  if (!records) co_return records.error();
  co_return aggregate(std::move(*records), days, today);
}

}  // namespace quellhaven::dashboard

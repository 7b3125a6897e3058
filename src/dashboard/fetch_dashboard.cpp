#include "dashboard/fetch_dashboard.hpp"

#include "dashboard/aggregation.hpp"
#include "store/filter_escape.hpp"
#include "store/record_queries.hpp"

#include <fmt/format.h>

namespace quellhaven::dashboard {

boost::asio::awaitable<base::Result<DashboardData>> FetchDashboardData(store::PBClient& client, base::Context context,
                                                                       int days,
                                                                       std::chrono::system_clock::time_point now) {
  if (auto auth = co_await client.ensureAuth(context); !auth) co_return auth.error();
  auto today = localDate(now);
  std::string filter = store::escapeFilter(fmt::format("created >= '{}'", windowStart(days, today)));
  auto records = co_await store::fetchRecords(client, context, std::move(filter), kDashboardRecordLimit);
  if (!records) co_return records.error();
  co_return aggregate(std::move(*records), days, today);
}

}  // namespace quellhaven::dashboard

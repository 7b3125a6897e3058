// FetchDashboardData: the dashboard statistics of the last `days` days, read from the store
// (at most the 500 newest records of the window) and aggregated. Used by /api/dashboard,
// /metrics and the failure-rate monitor.
#pragma once

#include "dashboard/dashboard_data.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace quellhaven::dashboard {

// Records read per aggregation at most.
inline constexpr std::int64_t kDashboardRecordLimit = 500;

// Fetches (signing in when needed) the records created since local midnight `days` (at
// least 1) calendar days before `now`, and aggregates them. Fails with the sign-in or fetch error; never
// returns partial statistics. Safe from any number of coroutines at once.
boost::asio::awaitable<base::Result<DashboardData>> FetchDashboardData(
    store::PBClient& client, base::Context context, int days,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quellhaven::dashboard

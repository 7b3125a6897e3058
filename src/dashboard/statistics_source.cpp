// The statistics source: the configured number of records per window, and the partial-window
// line at most once an hour per window size.
#include "dashboard/statistics_source.hpp"

#include <algorithm>

namespace quellhaven::dashboard {

namespace {

constexpr std::chrono::hours kPartialLineEvery{1};
// The windows the endpoints ask for are 1 to 365 days; a caller beyond that cannot make the
// memory of logged lines grow.
constexpr std::size_t kMaxWindows = 365;

}  // namespace

StatisticsSource::StatisticsSource(store::PBClient& store, std::int64_t maxRecords, base::Logger& log, Clock clock)
    : store_(store), maxRecords_(std::max<std::int64_t>(maxRecords, 1)), log_(log), clock_(std::move(clock)) {}

boost::asio::awaitable<base::Result<DashboardData>> StatisticsSource::fetch(base::Context context, int days,
                                                                          std::chrono::system_clock::time_point now) {
  auto statistics = co_await fetchWindow(std::move(context), days, AppFailures::leftOut, now);
  if (!statistics) co_return statistics.error();
  co_return std::move(statistics->Data);
}

boost::asio::awaitable<base::Result<WindowStatistics>> StatisticsSource::fetchWindow(
    base::Context context, int days, AppFailures appFailures, std::chrono::system_clock::time_point now) {
  auto statistics = co_await fetchWindowStatistics(store_, std::move(context), days, maxRecords_, now, appFailures);
  if (statistics && statistics->Total > statistics->Read) notePartial(days, statistics->Read, statistics->Total);
  co_return statistics;
}

void StatisticsSource::notePartial(int days, std::int64_t read, std::int64_t total) {
  const auto at = clock_();
  {
    std::lock_guard lock(mu_);
    auto last = lastPartialLine_.find(days);
    if (last != lastPartialLine_.end() && at - last->second < kPartialLineEvery) return;
    if (last == lastPartialLine_.end() && lastPartialLine_.size() >= kMaxWindows) lastPartialLine_.clear();
    lastPartialLine_[days] = at;
  }
  log_.print("INFO: statistics cover the newest {} of {} records of the last {} days (STATS_MAX_RECORDS)", read, total,
             days);
}

}  // namespace quellhaven::dashboard

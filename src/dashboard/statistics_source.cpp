// The statistics source: one read per window at a time, a bounded number of windows at once,
// the configured number of records per window, and its log lines.
#include "dashboard/statistics_source.hpp"

#include "dashboard/aggregation.hpp"
#include "dashboard/capped_tally.hpp"
#include "store/window_read.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace quellhaven::dashboard {

namespace {

constexpr std::chrono::hours kPartialLineEvery{1};
// The windows the endpoints ask for are 1 to 365 days; a caller beyond that cannot make the
// memory of logged lines grow.
constexpr std::size_t kMaxWindows = 365;

// Why a caller of the window of `days` days got nothing: it stopped waiting for `what`.
base::Error gaveUp(int days, boost::system::error_code why, std::string_view what) {
  if (why == boost::beast::error::timeout) {
    return base::Error{fmt::format("statistics of the last {} days not read in time (waiting for {})", days, what), why};
  }
  return base::Error{fmt::format("statistics of the last {} days not read: {}", days, why.message()), why};
}

// One read of the window: the store's records aggregated as their pages arrive.
boost::asio::awaitable<base::Result<WindowStatistics>> readStatistics(store::PBClient& client, base::Context context,
                                                                      int days, std::int64_t limit,
                                                                      std::chrono::system_clock::time_point now) {
  auto today = localDate(now);
  // Every read lists the applications' failures: whoever shares it may want them, and they cost
  // one pass over tallies it holds anyway.
  StatsAccumulator counted(AppFailures::counted);
  std::int64_t total = 0;
  auto fold = [&counted, &total](store::WindowPage& page) {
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
  auto apps = counted.appFailures();
  auto full = counted.fullTallies();
  co_return WindowStatistics{counted.finish(days, today), outcome->Read, outcome->Total, std::move(apps), std::move(full)};
}

}  // namespace

StatisticsSource::StatisticsSource(store::PBClient& store, std::int64_t maxRecords, base::Logger& log, Clock clock)
    : StatisticsSource(store, maxRecords, log, nullptr, std::move(clock)) {}

StatisticsSource::StatisticsSource(store::PBClient& store, std::int64_t maxRecords, base::Logger& log,
                                   std::unique_ptr<DayTallies> days, Clock clock)
    : store_(store),
      maxRecords_(recordLimit(maxRecords)),
      log_(log),
      clock_(std::move(clock)),
      days_(std::move(days)),
      reading_(store.executor(), kWindowsReadAtOnce) {}

boost::asio::awaitable<base::Result<DashboardData>> StatisticsSource::FetchDashboardData(
    base::Context context, int days, std::chrono::system_clock::time_point now) {
  auto statistics = co_await fetchWindow(std::move(context), days, AppFailures::leftOut, now);
  if (!statistics) co_return statistics.error();
  co_return std::move(statistics->Data);
}

boost::asio::awaitable<base::Result<WindowStatistics>> StatisticsSource::fetchWindow(
    base::Context context, int days, AppFailures appFailures, std::chrono::system_clock::time_point now) {
  const WindowKey key{days, std::chrono::sys_days(localDate(now)).time_since_epoch().count()};
  // Day tallies share a window's assembly under a deadline of its own, so that a hasty first
  // caller does not fail the callers that joined it.
  const base::Context run = days_ ? base::Context::background().withTimeout(kSharedReadTimeout) : context;
  auto shared = co_await reads_.run(
      key, context.deadline(), run.deadline(), [this, run, days, now] { return readWindow(run, days, now); },
      [days](boost::system::error_code why) { return gaveUp(days, why, "the read of the same window under way"); });
  if (!shared) co_return shared.error();
  const WindowStatistics& read = **shared;
  WindowStatistics statistics{read.Data, read.Read, read.Total, {}, read.FullTallies};
  if (appFailures == AppFailures::counted) statistics.AppFailures = read.AppFailures;
  co_return statistics;
}

// This coroutine's frame is large enough for Asio to allocate it with aligned_alloc, and
// GCC 12 then reports the matching sized delete as a mismatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<base::Result<WindowStatistics>> StatisticsSource::readWindow(
    base::Context context, int days, std::chrono::system_clock::time_point now) {
  if (days_) {
    auto merged = co_await days_->window(context, days, now);
    if (merged && !merged->FullTallies.empty()) noteFull(days, merged->FullTallies);
    co_return merged;
  }
  auto [waited, permit] = co_await reading_.permitUntil(context.deadline());
  if (waited) co_return gaveUp(days, waited, fmt::format("{} other windows being read", kWindowsReadAtOnce));
  auto statistics = co_await readStatistics(store_, context, days, maxRecords_, now);
  if (statistics) {
    if (statistics->Total > statistics->Read) notePartial(days, statistics->Read, statistics->Total);
    if (!statistics->FullTallies.empty()) noteFull(days, statistics->FullTallies);
  }
  co_return statistics;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

void StatisticsSource::noteFull(int days, const std::vector<FullTally>& full) {
  std::string tallies;
  for (const auto& tally : full) {
    tallies += fmt::format("tally of {} full at {} distinct values; ", tally.What, tally.Distinct);
  }
  log_.print("INFO: statistics of the last {} days: {}further values counted as \"{}\"", days, tallies, kOverflowKey);
}

}  // namespace quellhaven::dashboard

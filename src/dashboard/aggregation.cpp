// Ranking tallies, the failure ranking, the daily series and the window's start; the
// accumulator's pure helpers.
#include "dashboard/aggregation.hpp"

#include "dashboard/local_days.hpp"
#include "store/store_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace quellhaven::dashboard {

namespace {

// The tally is ordered by key, so a stable sort by count leaves ties in key order.
template <class Row>
std::vector<Row> rankTally(const Tally& m, std::size_t n) {
  // Row is built from key and count in that order, so each row type must start with those two
  // members and name the second Count.
  std::vector<Row> rows;
  rows.reserve(m.size());
  for (const auto& [key, count] : m) rows.push_back(Row{key, count});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Count > b.Count; });
  // Cut only after sorting: {a: 2, b: 5, c: 2} with n = 2 gives b, then a, the tie at the cut
  // going to the smaller key.
  if (rows.size() > n) rows.resize(n);
  return rows;
}

std::chrono::year_month_day daysBefore(std::chrono::year_month_day today, int days) {
  // Subtracting on the day count carries over months and leap years: one day before 2024-03-01 is
  // 2024-02-29.
  return std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(days));
}

}  // namespace

std::vector<AppCount> topN(const Tally& m, std::size_t n) { return rankTally<AppCount>(m, n); }
std::vector<OsCount> topNOs(const Tally& m, std::size_t n) { return rankTally<OsCount>(m, n); }
std::vector<MethodCount> topNMethod(const Tally& m, std::size_t n) { return rankTally<MethodCount>(m, n); }
std::vector<PveCount> topNPve(const Tally& m, std::size_t n) { return rankTally<PveCount>(m, n); }
std::vector<TypeCount> topNType(const Tally& m, std::size_t n) { return rankTally<TypeCount>(m, n); }

std::vector<AppFailure> buildFailedApps(const Tally& total, const Tally& failed, std::size_t n) {
  std::vector<AppFailure> rows;
  for (const auto& [app, failedCount] : failed) {
    auto found = total.find(app);
    // Skips an application without a total, which also keeps percent from dividing by zero.
    if (found == total.end() || found->second == 0) continue;
    double rate = percent(failedCount, found->second);
    rows.push_back(AppFailure{app, found->second, failedCount, rate});
  }
  // Rows arrive in name order from the map, and the stable sort keeps that order for full ties. At
  // equal rates the larger count leads: 5 of 10 comes before 1 of 2.
  std::stable_sort(rows.begin(), rows.end(), [](const AppFailure& a, const AppFailure& b) {
    if (a.FailureRate != b.FailureRate) return a.FailureRate > b.FailureRate;
    return a.FailedCount > b.FailedCount;
  });
  if (rows.size() > n) rows.resize(n);
  return rows;
}

std::vector<DailyStat> buildDailyStats(const Tally& success, const Tally& failed, int days,
                                       std::chrono::year_month_day today) {
  auto countOf = [](const Tally& tally, const std::string& date) {
    auto found = tally.find(date);
    return found == tally.end() ? std::int64_t{0} : found->second;
  };
  std::vector<DailyStat> stats;
  // A negative number of days would turn into a huge size in the cast; it reserves nothing and the
  // loop does not run.
  stats.reserve(static_cast<std::size_t>(std::max(days, 0)));
  for (int i = days - 1; i >= 0; --i) {
    std::string date = dateText(daysBefore(today, i));
    std::int64_t successes = countOf(success, date);
    std::int64_t failures = countOf(failed, date);
    // The date is moved only after both lookups have used it.
    stats.push_back(DailyStat{std::move(date), successes, failures});
  }
  return stats;
}

std::string windowStart(int days, std::chrono::year_month_day today) {
  // Goes back the full number of days: for 7 days and today 2024-05-10 it is midnight of
  // 2024-05-03.
  return store::storeTimeText(localMidnightMillis(daysBefore(today, days)));
}

// The casts prevent integer division, which would make 1 of 2 zero. The caller must rule out a
// whole of 0, since the result would not be a finite number.
double percent(std::int64_t part, std::int64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole) * 100;
}

}  // namespace quellhaven::dashboard

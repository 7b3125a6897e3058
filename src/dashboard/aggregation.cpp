#include "dashboard/aggregation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string_view>
#include <unordered_map>

namespace quellhaven::dashboard {

namespace {

constexpr std::string_view kSuccess = "sucess";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kInstalling = "installing";

// The tally is ordered by key, so a stable sort by count leaves ties in key order.
template <class Row>
std::vector<Row> rankTally(const Tally& m, std::size_t n) {
  std::vector<Row> rows;
  rows.reserve(m.size());
  for (const auto& [key, count] : m) rows.push_back(Row{key, count});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Count > b.Count; });
  if (rows.size() > n) rows.resize(n);
  return rows;
}

// part of whole in percent, computed as part / whole * 100 in that order: 2 of 3 is
// 66.66666666666666 (multiplying first would give 66.66666666666667).
double percent(std::int64_t part, std::int64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole) * 100;
}

// Keys counted as views into the records, which outlive the counting pass; the tallies are
// put in key order only once, after it.
using ViewTally = std::unordered_map<std::string_view, std::int64_t>;

void countIfSet(ViewTally& tally, std::string_view key) {
  if (!key.empty()) ++tally[key];
}

Tally ordered(const ViewTally& tally) {
  Tally keyed;
  for (const auto& [key, count] : tally) keyed.emplace(key, count);
  return keyed;
}

std::string formatDate(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::chrono::year_month_day daysBefore(std::chrono::year_month_day today, int days) {
  return std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(days));
}

// A record's day: the date at the start of its creation time. A shorter text (which the store
// never gives) is taken whole and so matches no date of the series.
std::string_view dayOf(std::string_view created) { return created.substr(0, 10); }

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
    if (found == total.end() || found->second == 0) continue;
    double rate = percent(failedCount, found->second);
    rows.push_back(AppFailure{app, found->second, failedCount, rate});
  }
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
  stats.reserve(static_cast<std::size_t>(std::max(days, 0)));
  for (int i = days - 1; i >= 0; --i) {
    std::string date = formatDate(daysBefore(today, i));
    std::int64_t successes = countOf(success, date);
    std::int64_t failures = countOf(failed, date);
    stats.push_back(DailyStat{std::move(date), successes, failures});
  }
  return stats;
}

std::string windowStart(int days, std::chrono::year_month_day today) {
  return formatDate(daysBefore(today, days)) + " 00:00:00";
}

DashboardData aggregate(std::vector<store::TelemetryRecord> records, int days, std::chrono::year_month_day today) {
  DashboardData data;
  ViewTally apps, failedApps, oses, methods, versions, types, dailySuccess, dailyFailed;
  ErrorPatternTable errors;
  // The same error text recurs across failed records: label it once.
  std::unordered_map<std::string_view, std::set<std::string>*> namesByError;

  for (const auto& record : records) {
    ++data.TotalInstalls;
    if (record.Status == kFailed) {
      ++data.FailedCount;
      countIfSet(failedApps, record.NSAPP);
      if (!record.Error.empty()) {
        auto& names = namesByError[record.Error];
        if (names == nullptr) names = &errors[normalizeError(record.Error)];
        if (!record.NSAPP.empty()) names->insert(record.NSAPP);
      }
    } else if (record.Status == kSuccess) {
      ++data.SuccessCount;
    } else if (record.Status == kInstalling) {
      ++data.InstallingCount;
    }
    countIfSet(apps, record.NSAPP);
    countIfSet(oses, record.OsType);
    countIfSet(methods, record.Method);
    countIfSet(versions, record.PveVer);
    countIfSet(types, record.Type);
    if (!record.Created.empty()) {
      if (record.Status == kSuccess) {
        ++dailySuccess[dayOf(record.Created)];
      } else if (record.Status == kFailed) {
        ++dailyFailed[dayOf(record.Created)];
      }
    }
  }

  if (auto finished = data.SuccessCount + data.FailedCount; finished > 0) {
    data.SuccessRate = percent(data.SuccessCount, finished);
  }
  Tally appTally = ordered(apps);
  data.TopApps = topN(appTally, kTopRows);
  data.OsDistribution = topNOs(ordered(oses), kTopRows);
  data.MethodStats = topNMethod(ordered(methods), kTopRows);
  data.PveVersions = topNPve(ordered(versions), kTopRows);
  data.TypeStats = topNType(ordered(types), kTopRows);
  data.ErrorAnalysis = buildErrorAnalysis(errors, kTopRows);
  data.FailedApps = buildFailedApps(appTally, ordered(failedApps), kTopRows);
  data.DailyStats = buildDailyStats(ordered(dailySuccess), ordered(dailyFailed), days, today);
  if (records.size() > kRecentRecords) records.resize(kRecentRecords);
  data.RecentRecords = std::move(records);
  return data;
}

std::chrono::year_month_day localDate(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  return std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday)));
}

}  // namespace quellhaven::dashboard

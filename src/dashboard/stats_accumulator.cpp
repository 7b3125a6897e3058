// Counting the dashboard statistics one record at a time.
#include "dashboard/stats_accumulator.hpp"

#include <utility>

namespace quellhaven::dashboard {

namespace {

constexpr std::string_view kSuccess = "sucess";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kInstalling = "installing";

// Distinct error texts whose label is remembered; past that the memory starts over (labelling
// again costs time, never a different result).
constexpr std::size_t kRememberedErrors = 4096;

// part of whole in percent, computed as part / whole * 100 in that order: 2 of 3 is
// 66.66666666666666 (multiplying first would give 66.66666666666667).
double percent(std::int64_t part, std::int64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole) * 100;
}

// A record's day: the date at the start of its creation time. A shorter text (which the store
// never gives) is taken whole and so matches no date of the series.
std::string_view dayOf(std::string_view created) { return created.substr(0, 10); }

}  // namespace

void StatsAccumulator::countIfSet(CountingTally& tally, std::string_view key) {
  if (key.empty()) return;
  if (auto found = tally.find(key); found != tally.end()) {
    ++found->second;
  } else {
    tally.emplace(std::string(key), 1);
  }
}

Tally StatsAccumulator::ordered(const CountingTally& tally) { return Tally(tally.begin(), tally.end()); }

void StatsAccumulator::add(store::TelemetryRecord record) {
  ++data_.TotalInstalls;
  if (record.Status == kFailed) {
    ++data_.FailedCount;
    countIfSet(failedApps_, record.NSAPP);
    if (!record.Error.empty()) {
      auto found = namesByError_.find(std::string_view(record.Error));
      if (found == namesByError_.end()) {
        if (namesByError_.size() >= kRememberedErrors) namesByError_.clear();
        found = namesByError_.emplace(record.Error, &errors_[normalizeError(record.Error)]).first;
      }
      if (!record.NSAPP.empty()) found->second->insert(record.NSAPP);
    }
  } else if (record.Status == kSuccess) {
    ++data_.SuccessCount;
  } else if (record.Status == kInstalling) {
    ++data_.InstallingCount;
  }
  countIfSet(apps_, record.NSAPP);
  countIfSet(oses_, record.OsType);
  countIfSet(methods_, record.Method);
  countIfSet(versions_, record.PveVer);
  countIfSet(types_, record.Type);
  if (!record.Created.empty()) {
    if (record.Status == kSuccess) {
      countIfSet(dailySuccess_, dayOf(record.Created));
    } else if (record.Status == kFailed) {
      countIfSet(dailyFailed_, dayOf(record.Created));
    }
  }
  if (recent_.size() < kRecentRecords) recent_.push_back(std::move(record));
}

DashboardData StatsAccumulator::finish(int days, std::chrono::year_month_day today) {
  DashboardData data = std::move(data_);
  if (auto finished = data.SuccessCount + data.FailedCount; finished > 0) {
    data.SuccessRate = percent(data.SuccessCount, finished);
  }
  Tally appTally = ordered(apps_);
  data.TopApps = topN(appTally, kTopRows);
  data.OsDistribution = topNOs(ordered(oses_), kTopRows);
  data.MethodStats = topNMethod(ordered(methods_), kTopRows);
  data.PveVersions = topNPve(ordered(versions_), kTopRows);
  data.TypeStats = topNType(ordered(types_), kTopRows);
  data.ErrorAnalysis = buildErrorAnalysis(errors_, kTopRows);
  data.FailedApps = buildFailedApps(appTally, ordered(failedApps_), kTopRows);
  data.DailyStats = buildDailyStats(ordered(dailySuccess_), ordered(dailyFailed_), days, today);
  data.RecentRecords = std::move(recent_);
  return data;
}

}  // namespace quellhaven::dashboard

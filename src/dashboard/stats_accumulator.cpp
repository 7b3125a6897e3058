// Counting the dashboard statistics one record at a time.
#include "dashboard/stats_accumulator.hpp"

#include <algorithm>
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
      auto found = labelByError_.find(std::string_view(record.Error));
      if (found == labelByError_.end()) {
        if (labelByError_.size() >= kRememberedErrors) labelByError_.clear();
        found = labelByError_.emplace(record.Error, &*errors_.try_emplace(normalizeError(record.Error)).first).first;
      }
      if (!record.NSAPP.empty()) {
        found->second->second.insert(record.NSAPP);
        if (countAppFailures_ == AppFailures::counted) {
          auto app = labelsByApp_.find(std::string_view(record.NSAPP));
          if (app == labelsByApp_.end()) app = labelsByApp_.try_emplace(record.NSAPP).first;
          ++app->second[found->second];
        }
      }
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

std::vector<AppFailureCount> StatsAccumulator::appFailures() const {
  std::vector<AppFailureCount> out;
  out.reserve(failedApps_.size());
  for (const auto& [app, failed] : failedApps_) {
    AppFailureCount row{app, apps_.at(app), failed, {}};
    if (auto labels = labelsByApp_.find(app); labels != labelsByApp_.end()) {
      std::int64_t most = 0;
      for (const auto& [label, count] : labels->second) {
        if (count > most || (count == most && label->first < row.TopPattern)) {
          most = count;
          row.TopPattern = label->first;
        }
      }
    }
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.App < b.App; });
  return out;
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

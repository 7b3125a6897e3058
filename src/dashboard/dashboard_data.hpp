// DashboardData: the aggregated statistics of a window of days, with its JSON form (served by
// /api/dashboard and kept in the response cache) and the decoding of that form.
#pragma once

#include "dashboard/error_grouping.hpp"
#include "base/json_writer.hpp"
#include "store/telemetry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::dashboard {

struct AppCount {
  std::string App;
  std::int64_t Count = 0;
  bool operator==(const AppCount&) const = default;
};
struct OsCount {
  std::string Os;
  std::int64_t Count = 0;
  bool operator==(const OsCount&) const = default;
};
struct MethodCount {
  std::string Method;
  std::int64_t Count = 0;
  bool operator==(const MethodCount&) const = default;
};
struct PveCount {
  std::string Version;
  std::int64_t Count = 0;
  bool operator==(const PveCount&) const = default;
};
struct TypeCount {
  std::string Type;
  std::int64_t Count = 0;
  bool operator==(const TypeCount&) const = default;
};
struct AppFailure {
  std::string App;
  std::int64_t TotalCount = 0;
  std::int64_t FailedCount = 0;
  double FailureRate = 0;
  bool operator==(const AppFailure&) const = default;
};
struct DailyStat {
  std::string Date;  // YYYY-MM-DD
  std::int64_t Success = 0;
  std::int64_t Failed = 0;
  bool operator==(const DailyStat&) const = default;
};

struct DashboardData {
  std::int64_t TotalInstalls = 0;
  std::int64_t SuccessCount = 0;
  std::int64_t FailedCount = 0;
  std::int64_t InstallingCount = 0;
  double SuccessRate = 0;
  std::vector<AppCount> TopApps;
  std::vector<OsCount> OsDistribution;
  std::vector<MethodCount> MethodStats;
  std::vector<PveCount> PveVersions;
  std::vector<TypeCount> TypeStats;
  std::vector<ErrorGroup> ErrorAnalysis;
  std::vector<AppFailure> FailedApps;
  // Empty for a window without records (written as null).
  std::vector<store::TelemetryRecord> RecentRecords;
  std::vector<DailyStat> DailyStats;

  bool operator==(const DashboardData&) const = default;
};

// Writes `data` as one JSON object: every key in field order, lists as arrays ([] when
// empty) except "recent_records", which is null when empty.
void writeDashboardData(base::JsonWriter& json, const DashboardData& data);

// The cache's serialization: the JSON object without a line end.
std::string encodeJson(const DashboardData& data);

// Reads the JSON form back into `dest`. False (with `dest` in an unspecified state) unless
// the text is one object holding every key with values of the right types.
bool decodeJson(std::string_view text, DashboardData& dest);

}  // namespace quellhaven::dashboard

// StatsAccumulator: the dashboard statistics counted one record at a time, so a window of any
// size is aggregated as its pages arrive, holding only the tallies and the 20 newest records.
// Used by the statistics source (one per fetch) and by aggregate() for a whole list.
#pragma once

#include "dashboard/aggregation.hpp"
#include "dashboard/dashboard_data.hpp"
#include "dashboard/error_grouping.hpp"
#include "store/telemetry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quellhaven::dashboard {

// One application with at least one failure in the window: its records (any status), its
// failed ones, and the error label its failures carry most often ("" when none had an error).
struct AppFailureCount {
  std::string App;
  std::int64_t TotalCount = 0;
  std::int64_t FailedCount = 0;
  std::string TopPattern;

  bool operator==(const AppFailureCount&) const = default;
};

// Whether an accumulation also counts each application's failures per error label.
enum class AppFailures { leftOut, counted };

class StatsAccumulator {
 public:
  explicit StatsAccumulator(AppFailures appFailures = AppFailures::leftOut) : countAppFailures_(appFailures) {}

  // Counts one record. Records come newest first, as the store returns them; the first 20
  // are kept whole for "recent_records".
  void add(store::TelemetryRecord record);

  // Records added so far.
  std::int64_t count() const { return data_.TotalInstalls; }

  // The statistics of the records added, for a window of `days` days ending `today`: exactly
  // what aggregate() gives for the same records in the same order. Leaves the accumulator
  // spent.
  DashboardData finish(int days, std::chrono::year_month_day today);

  // Every application with a failure among the records added, by name: the full tallies, not
  // the top rows of "failed_apps". The most frequent label (ties by label) only when built
  // with AppFailures::counted. Call before finish().
  std::vector<AppFailureCount> appFailures() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // Key -> count, looked up by view so a key is copied only the first time it is seen.
  using CountingTally = std::unordered_map<std::string, std::int64_t, KeyHash, std::equal_to<>>;

  static void countIfSet(CountingTally& tally, std::string_view key);
  static Tally ordered(const CountingTally& tally);

  const AppFailures countAppFailures_;
  DashboardData data_;
  CountingTally apps_, failedApps_, oses_, methods_, versions_, types_, dailySuccess_, dailyFailed_;
  ErrorPatternTable errors_;
  // The same error text recurs across failed records: each is labelled once. Bounded, since
  // error texts are free text. Entries point into errors_, whose nodes never move.
  std::unordered_map<std::string, ErrorPatternTable::value_type*, KeyHash, std::equal_to<>> labelByError_;
  // Application -> label (its errors_ entry) -> failures; only with AppFailures::counted.
  std::unordered_map<std::string, std::unordered_map<const ErrorPatternTable::value_type*, std::int64_t>, KeyHash,
                     std::equal_to<>>
      labelsByApp_;
  std::vector<store::TelemetryRecord> recent_;
};

}  // namespace quellhaven::dashboard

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

class StatsAccumulator {
 public:
  // Counts one record. Records come newest first, as the store returns them; the first 20
  // are kept whole for "recent_records".
  void add(store::TelemetryRecord record);

  // Records added so far.
  std::int64_t count() const { return data_.TotalInstalls; }

  // The statistics of the records added, for a window of `days` days ending `today`: exactly
  // what aggregate() gives for the same records in the same order. Leaves the accumulator
  // spent.
  DashboardData finish(int days, std::chrono::year_month_day today);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // Key -> count, looked up by view so a key is copied only the first time it is seen.
  using CountingTally = std::unordered_map<std::string, std::int64_t, KeyHash, std::equal_to<>>;

  static void countIfSet(CountingTally& tally, std::string_view key);
  static Tally ordered(const CountingTally& tally);

  DashboardData data_;
  CountingTally apps_, failedApps_, oses_, methods_, versions_, types_, dailySuccess_, dailyFailed_;
  ErrorPatternTable errors_;
  // The same error text recurs across failed records: each is labelled once. Bounded, since
  // error texts are free text.
  std::unordered_map<std::string, std::set<std::string>*, KeyHash, std::equal_to<>> namesByError_;
  std::vector<store::TelemetryRecord> recent_;
};

}  // namespace quellhaven::dashboard

// StatsAccumulator: the dashboard statistics counted one record at a time, so a window of any
// size is aggregated as its pages arrive, holding only the tallies and the 20 newest records.
// Every tally keyed by a value from the records is capped (capped_tally.hpp), so what it holds
// is bounded whatever values the records bring. Its counts can be taken out as a DayTally and
// merged into another accumulator, so a window can be counted day by day. Used by the
// statistics source (one per read), the day tallies and aggregate() for a whole list.
#pragma once

#include "dashboard/aggregation.hpp"
#include "dashboard/capped_tally.hpp"
#include "dashboard/dashboard_data.hpp"
#include "dashboard/day_tally.hpp"
#include "dashboard/error_grouping.hpp"
#include "dashboard/local_days.hpp"
#include "store/telemetry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Whether an accumulation also names each failing application's most frequent error label.
enum class AppFailures { leftOut, counted };

// A tally that ran full: what it counts and how many distinct values it held then.
struct FullTally {
  std::string_view What;  // "applications", "operating systems", ...
  std::size_t Distinct = 0;

  bool operator==(const FullTally&) const = default;
};

// Distinct (error label, application) pairs among the failures with an error text. Ten times
// the applications a tally holds; past it, a new pair counts under its label's kOverflowKey
// application (one such pair per label at most).
inline constexpr std::size_t kMaxLabelApps = 100'000;

class StatsAccumulator {
 public:
  explicit StatsAccumulator(AppFailures appFailures = AppFailures::leftOut) : countAppFailures_(appFailures) {}
  // Entries refer to each other by address.
  StatsAccumulator(const StatsAccumulator&) = delete;
  StatsAccumulator& operator=(const StatsAccumulator&) = delete;

  // Counts one record, on the local date of its creation time. The first 20 added are kept
  // whole for "recent_records": the window read hands on its newest page first. Once a tally is
  // full, which values kept a key of their own depends on the order the records came in.
  void add(store::TelemetryRecord record);

  // Records added so far.
  std::int64_t count() const { return data_.TotalInstalls; }

  // Every count added so far (not the newest records), as a tally that merge() adds up.
  DayTally tally() const;

  // Adds the counts of `day` as if its records had been added: below the caps the statistics
  // of merged tallies equal those of adding all their records. Keys a full tally of `day`
  // turned away stay under kOverflowKey; keys that find this accumulator's tally full join it
  // there, and which keys keep their own entry then depends on the order of the merges.
  void merge(const DayTally& day);

  // The newest records of the window, newest first, for "recent_records" in place of the
  // first ones added (at most kRecentRecords are kept).
  void setRecent(std::vector<store::TelemetryRecord> newest);

  // The statistics of the records added, for a window of `days` days ending `today`: exactly
  // what aggregate() gives for the same records in the same order. While no tally ran full,
  // the same as counting with unbounded tallies; a full tally's overflow entry takes its place
  // by count among the top rows ("top_apps", "os_distribution", "method_stats",
  // "pve_versions", "type_stats", "error_analysis") and, in the Apps text of an error group,
  // comes after the names; it is no application, so it never ranks in "failed_apps". Leaves the
  // accumulator spent but for appFailures() and fullTallies().
  DashboardData finish(int days, std::chrono::year_month_day today);

  // Every application with a failure among the records added, by name: the full tallies, not
  // the top rows of "failed_apps"; the overflow entry of a full application tally is left out.
  // The most frequent label (ties by label, a real one before the overflow label) only when
  // built with AppFailures::counted.
  std::vector<AppFailureCount> appFailures() const;

  // The tallies that ran full, in a fixed order; empty while every value had a key of its own.
  std::vector<FullTally> fullTallies() const;

 private:
  struct AppCounts {
    std::int64_t all = 0;
    std::int64_t failed = 0;
  };
  struct DayCounts {
    std::int64_t success = 0;
    std::int64_t failed = 0;
  };
  using AppTally = CappedTally<AppCounts>;
  using CountTally = CappedTally<std::int64_t>;
  // Label -> distinct applications among its failures (its pairs in labelApps_).
  using LabelTally = CappedTally<std::int64_t>;

  // An error label and an application that failed with it; a null app stands for kOverflowKey.
  struct LabelApp {
    const LabelTally::Entry* label = nullptr;
    const AppTally::Entry* app = nullptr;
    bool operator==(const LabelApp&) const = default;
  };
  struct LabelAppHash {
    std::size_t operator()(const LabelApp& pair) const noexcept;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  static void countIfSet(CountTally& tally, std::string_view key);
  LabelTally::Entry& labelOf(const std::string& error);
  void countLabelApp(LabelTally::Entry& label, const AppTally::Entry* app, std::int64_t failures = 1);
  void mergeLabel(LabelTally::Entry& label, const DayTally::LabelCounts& counts);
  std::vector<ErrorGroup> errorAnalysis() const;
  std::vector<AppFailure> failedApps() const;

  const AppFailures countAppFailures_;
  DashboardData data_;
  AppTally apps_;
  CountTally oses_, methods_, versions_, types_;
  CappedTally<DayCounts> days_;
  LabelTally labels_;
  // (label, application) -> failures.
  std::unordered_map<LabelApp, std::int64_t, LabelAppHash> labelApps_;
  bool labelAppsFull_ = false;
  // The same error text recurs across failed records: each is labelled once. Bounded, since
  // error texts are free text; entries point into labels_.
  std::unordered_map<std::string, LabelTally::Entry*, KeyHash, std::equal_to<>> labelByError_;
  std::vector<store::TelemetryRecord> recent_;
  // Each record counts on the local date of its creation time.
  LocalDays localDays_;
};

// The statistics of `records` (newest first, as the store returns them) for a window of
// `days` days ending `today`: the records added to a StatsAccumulator in order, then finished.
DashboardData aggregate(std::vector<store::TelemetryRecord> records, int days, std::chrono::year_month_day today);

}  // namespace quellhaven::dashboard

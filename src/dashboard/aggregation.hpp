// The pure steps of the dashboard statistics: counting the records of a window in one pass,
// ranking the tallies, the failure ranking and the per-day series. No I/O; "today" is given
// by the caller, so the steps are deterministic. Safe from any thread.
#pragma once

#include "dashboard/dashboard_data.hpp"
#include "dashboard/local_days.hpp"
#include "store/telemetry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quellhaven::dashboard {

// Text key -> number of records. Ordered, so equal counts rank by key.
using Tally = std::map<std::string, std::int64_t>;

// Rows of every list (n = 10 in the dashboard).
inline constexpr std::size_t kTopRows = 10;
// Records shown in "recent_records".
inline constexpr std::size_t kRecentRecords = 20;

// One row per key, largest count first, equal counts by key in byte order; at most `n`.
std::vector<AppCount> topN(const Tally& m, std::size_t n);
std::vector<OsCount> topNOs(const Tally& m, std::size_t n);
std::vector<MethodCount> topNMethod(const Tally& m, std::size_t n);
std::vector<PveCount> topNPve(const Tally& m, std::size_t n);
std::vector<TypeCount> topNType(const Tally& m, std::size_t n);

// One row per application of `failed` that also counts in `total`: highest failure rate
// first, then more failures first, then by name; at most `n`.
std::vector<AppFailure> buildFailedApps(const Tally& total, const Tally& failed, std::size_t n);

// Exactly `days` entries, oldest first, from `days` - 1 days before `today` up to `today`,
// each with the tallies' counts for that date (YYYY-MM-DD).
std::vector<DailyStat> buildDailyStats(const Tally& success, const Tally& failed, int days,
                                       std::chrono::year_month_day today);

// Where the window of the statistics starts: local midnight of the date `days` calendar days
// before `today`, as the store's UTC time text ("YYYY-MM-DD HH:MM:SS.mmmZ").
std::string windowStart(int days, std::chrono::year_month_day today);

// `part` of `whole` in percent, computed as part / whole * 100 in that order: 2 of 3 is
// 66.66666666666666 (multiplying first would give 66.66666666666667).
double percent(std::int64_t part, std::int64_t whole);

}  // namespace quellhaven::dashboard

// Day tallies add up to the window: for random records, zones and windows (days crossing
// daylight-saving changes, one zone whose change skips midnight), the statistics merged from
// one tally per local day, each through its cached JSON form, equal those of counting every
// record in one pass, member for member; above the tallies' caps the totals stay exact. The
// zones are POSIX rules, so no time-zone database is needed.
#include "dashboard/day_tally.hpp"

#include "dashboard/aggregation.hpp"
#include "dashboard/capped_tally.hpp"
#include "dashboard/local_days.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "store/store_time.hpp"

#include "support/time_zone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quellhaven::dashboard {
namespace {

using namespace std::chrono;

using Zone = testing::ScopedTimeZone;

year_month_day plusDays(year_month_day date, int days) { return year_month_day(sys_days(date) + std::chrono::days(days)); }

std::int64_t millisOf(year_month_day date, int hour) {
  return duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count() + std::int64_t{hour} * 3'600'000;
}

// Records created between `from` and `to` (milliseconds), drawn from `rng`: a few values of
// every field, empty ones among them, statuses the dashboard counts and one it does not; some
// exactly at the local midnights between.
std::vector<store::TelemetryRecord> randomRecords(std::mt19937_64& rng, std::int64_t from, std::int64_t to,
                                                  const std::vector<std::int64_t>& midnights) {
  const std::vector<std::string> apps = {"docker", "pihole", "gitea", "immich", "nginx", "redis", "", "(other)"};
  const std::vector<std::string> statuses = {"sucess", "sucess", "failed", "installing", "unknown", "Failed"};
  const std::vector<std::string> oses = {"debian", "ubuntu", "alpine", ""};
  const std::vector<std::string> versions = {"8.3.2", "8.2.7", "9.0.3", ""};
  const std::vector<std::string> methods = {"default", "advanced", ""};
  const std::vector<std::string> types = {"lxc", "vm", ""};
  const std::vector<std::string> errors = {"curl: (7) Failed to connect: Connection refused",
                                           "E: Unable to locate package foo", "No space left on device",
                                           "exit code 100", ""};
  auto pick = [&rng](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::size_t count = 50 + rng() % 700;
  std::vector<store::TelemetryRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    store::TelemetryRecord record;
    record.RandomID = "r" + std::to_string(i);
    record.NSAPP = pick(apps);
    record.Status = pick(statuses);
    record.OsType = pick(oses);
    record.PveVer = pick(versions);
    record.Method = pick(methods);
    record.Type = pick(types);
    if (record.Status == "failed") record.Error = pick(errors);
    std::int64_t at = from + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(to - from));
    if (!midnights.empty() && rng() % 10 == 0) at = midnights[rng() % midnights.size()] - static_cast<std::int64_t>(rng() % 2);
    record.Created = store::storeTimeText(std::max(at, from));
    records.push_back(std::move(record));
  }
  // Newest first, as the store lists them.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.Created > b.Created; });
  return records;
}

struct Counted {
  DashboardData data;
  std::vector<AppFailureCount> apps;
  std::vector<FullTally> full;
};

Counted oneRead(const std::vector<store::TelemetryRecord>& records, int days, year_month_day today) {
  StatsAccumulator counted(AppFailures::counted);
  for (const auto& record : records) counted.add(record);
  Counted out;
  out.apps = counted.appFailures();
  out.full = counted.fullTallies();
  out.data = counted.finish(days, today);
  return out;
}

// The window day by day: each local date's records counted alone, its tally written and read
// back as the cache keeps it, the tallies merged oldest first, the 20 newest set apart.
Counted byDays(const std::vector<store::TelemetryRecord>& records, int days, year_month_day today) {
  StatsAccumulator merged(AppFailures::counted);
  for (int back = days; back >= 0; --back) {
    const auto date = plusDays(today, -back);
    const std::int64_t from = localMidnightMillis(date);
    const std::int64_t until = back == 0 ? INT64_MAX : localMidnightMillis(plusDays(date, 1));
    StatsAccumulator day;
    for (const auto& record : records) {
      const auto at = store::storeTimeMillis(record.Created);
      if (at && *at >= from && *at < until) day.add(record);
    }
    const DayTally tally = day.tally();
    DayTally cached;
    EXPECT_TRUE(decodeJson(encodeJson(tally), cached));
    EXPECT_EQ(cached, tally) << "the cached form reads back whole";
    merged.merge(cached);
  }
  std::vector<store::TelemetryRecord> newest(records.begin(),
                                             records.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(records.size(), 20)));
  merged.setRecent(std::move(newest));
  Counted out;
  out.apps = merged.appFailures();
  out.full = merged.fullTallies();
  out.data = merged.finish(days, today);
  return out;
}

struct ZoneCase {
  const char* name;
  const char* rules;
  year_month_day change;  // a date on which the clocks change (or any date)
};

TEST(DayTallyTest, MergedDaysEqualOneReadForRandomRecordsZonesAndWindows) {
  const std::vector<ZoneCase> zones = {
      {"Berlin, spring", "CET-1CEST,M3.5.0,M10.5.0/3", year_month_day{year(2025), month(3), day(30)}},
      {"Berlin, autumn", "CET-1CEST,M3.5.0,M10.5.0/3", year_month_day{year(2025), month(10), day(26)}},
      {"New York, spring", "EST5EDT,M3.2.0,M11.1.0", year_month_day{year(2025), month(3), day(9)}},
      {"New York, autumn", "EST5EDT,M3.2.0,M11.1.0", year_month_day{year(2025), month(11), day(2)}},
      {"Lord Howe (half an hour)", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", year_month_day{year(2025), month(4), day(6)}},
      // Clocks change at midnight: one day has no midnight, another has two hours at 23:00.
      {"midnight change, spring", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", year_month_day{year(2025), month(9), day(7)}},
      {"midnight change, autumn", "<-04>4<-03>,M9.1.6/24,M4.1.6/24", year_month_day{year(2025), month(4), day(6)}},
      // Clocks go back at 01:00 to 00:00: midnight comes twice.
      {"Havana, autumn", "CST5CDT,M3.2.0/0,M11.1.0/1", year_month_day{year(2026), month(11), day(1)}},
      {"UTC", "UTC0", year_month_day{year(2025), month(6), day(1)}},
      {"India", "IST-5:30", year_month_day{year(2025), month(1), day(1)}},
  };
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed);
    const ZoneCase& zone = zones[rng() % zones.size()];
    Zone in(zone.rules);
    const int days = 1 + static_cast<int>(rng() % 45);
    // "Now" a few days either side of the change, so that most windows hold it.
    const std::int64_t nowMillis =
        millisOf(zone.change, 0) + static_cast<std::int64_t>(rng() % (6 * 86'400'000ull)) - 2 * 86'400'000;
    const auto now = system_clock::time_point(milliseconds(nowMillis));
    const auto today = localDate(now);
    std::vector<std::int64_t> midnights;
    for (int back = days; back >= 0; --back) midnights.push_back(localMidnightMillis(plusDays(today, -back)));
    const auto records = randomRecords(rng, midnights.front(), nowMillis + 1, midnights);

    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << zone.name << ", " << days << " days, "
                                    << records.size() << " records, now " << store::storeTimeText(nowMillis));
    const Counted whole = oneRead(records, days, today);
    const Counted merged = byDays(records, days, today);
    EXPECT_EQ(encodeJson(merged.data), encodeJson(whole.data));
    EXPECT_EQ(merged.data, whole.data);
    EXPECT_EQ(merged.apps, whole.apps);
    EXPECT_TRUE(merged.full.empty() && whole.full.empty());
    EXPECT_EQ(merged.data.TotalInstalls, static_cast<std::int64_t>(records.size()));
  }
}

TEST(DayTallyTest, AboveTheCapsTotalsStayExactAndTheTurnedAwayCountUnderOther) {
  // Two days of 6,000 applications each, none shared: 12,000 in the window, 2,000 over the cap.
  Zone in("UTC0");
  const year_month_day today{year(2025), month(6), day(2)};
  std::vector<store::TelemetryRecord> records;
  for (int i = 0; i < 12'000; ++i) {
    store::TelemetryRecord record;
    record.NSAPP = "app" + std::to_string(i);
    record.Status = i % 3 == 0 ? "failed" : "sucess";
    record.Created = store::storeTimeText(millisOf(i < 6'000 ? today : plusDays(today, -1), 1) + (12'000 - i));
    records.push_back(std::move(record));
  }
  const Counted whole = oneRead(records, 1, today);
  const Counted merged = byDays(records, 1, today);
  // Totals, statuses and the daily series do not depend on the caps.
  EXPECT_EQ(merged.data.TotalInstalls, whole.data.TotalInstalls);
  EXPECT_EQ(merged.data.SuccessCount, whole.data.SuccessCount);
  EXPECT_EQ(merged.data.FailedCount, whole.data.FailedCount);
  EXPECT_EQ(merged.data.DailyStats, whole.data.DailyStats);
  // Both turn 2,000 applications away, each under "(other)"; which ones depends on the order
  // the records or the days came in, so the rows below it may name different applications.
  ASSERT_FALSE(merged.data.TopApps.empty());
  ASSERT_FALSE(whole.data.TopApps.empty());
  EXPECT_EQ(merged.data.TopApps.front(), (AppCount{std::string(kOverflowKey), 2'000}));
  EXPECT_EQ(whole.data.TopApps.front(), (AppCount{std::string(kOverflowKey), 2'000}));
  EXPECT_EQ(merged.full, whole.full);
  ASSERT_FALSE(merged.full.empty());
  EXPECT_EQ(merged.full.front().What, "applications");
}

TEST(DayTallyTest, CachedFormRefusesOtherVersionsAndShapes) {
  StatsAccumulator day;
  store::TelemetryRecord record;
  record.NSAPP = "docker";
  record.Status = "failed";
  record.Error = "No space left on device";
  record.Created = "2025-03-01 10:00:00.000Z";
  day.add(record);
  const std::string text = encodeJson(day.tally());
  DayTally read;
  ASSERT_TRUE(decodeJson(text, read));
  EXPECT_EQ(read.Total, 1);
  EXPECT_EQ(read.Labels.Keys.size(), 1u);

  const std::string version = "\"version\":" + std::to_string(kDayTallyVersion);
  ASSERT_NE(text.find(version), std::string::npos);
  std::string older = text;
  older.replace(older.find(version), version.size(), "\"version\":0");
  for (const std::string& refused : {older, std::string("[]"), std::string("{}"), std::string("not json"),
                                     text.substr(0, text.size() / 2)}) {
    DayTally dest;
    EXPECT_FALSE(decodeJson(refused, dest)) << refused;
  }
}

}  // namespace
}  // namespace quellhaven::dashboard

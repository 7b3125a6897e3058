// The statistics counted page by page, as the bulk fetch hands the pages on, against the
// whole-list aggregation of the same records.
#include "dashboard/stats_accumulator.hpp"

#include "dashboard/aggregation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quellhaven::dashboard {
namespace {

using namespace std::chrono;

constexpr year_month_day kToday{year(2025), month(3), day(2)};

// `count` records, newest first, drawn with a fixed seed from small value sets so that
// counts tie, statuses mix (case variants included) and error texts recur.
std::vector<store::TelemetryRecord> randomRecords(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  const std::vector<std::string> apps = {"", "docker", "jellyfin", "pihole", "a", "b", "c", "d", "e", "f", "g", "h"};
  const std::vector<std::string> statuses = {"sucess", "failed", "installing", "unknown", "Failed", "success"};
  const std::vector<std::string> oses = {"", "debian", "ubuntu", "alpine"};
  const std::vector<std::string> errors = {"",
                                           "",
                                           "curl: connection refused",
                                           "E: apt failed",
                                           "disk: no space left on device",
                                           "  Odd   message <b> ",
                                           "\xff\xfe broken"};
  const std::vector<std::string> days = {"2025-03-02", "2025-03-01", "2025-02-28", "2025-02-20", "", "2025-3"};
  std::vector<store::TelemetryRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    store::TelemetryRecord r;
    r.RandomID = "r" + std::to_string(i);
    r.Type = pick({"lxc", "vm", ""});
    r.NSAPP = pick(apps);
    r.Status = pick(statuses);
    r.OsType = pick(oses);
    r.PveVer = pick({"8.1", "8.2", "7.4", ""});
    r.Method = pick({"default", "advanced", ""});
    r.Error = pick(errors);
    auto date = pick(days);
    r.Created = date.size() == 10 ? date + " 10:00:00.000Z" : date;
    records.push_back(std::move(r));
  }
  return records;
}

TEST(StatsAccumulatorTest, PageByPageEqualsTheWholeList) {
  struct Case {
    std::size_t records;
    std::size_t pageSize;
    int days;
  };
  for (const Case& c : {Case{0, 100, 30}, Case{7, 100, 1}, Case{25, 3, 7}, Case{1234, 100, 30}, Case{3000, 97, 365}}) {
    SCOPED_TRACE(::testing::Message() << c.records << " records in pages of " << c.pageSize);
    const auto records = randomRecords(c.records, 42 + static_cast<unsigned>(c.records));
    DashboardData whole = aggregate(records, c.days, kToday);

    StatsAccumulator counted;
    for (std::size_t from = 0; from < records.size(); from += c.pageSize) {
      // Each page is gone once counted, as the fetch's pages are.
      std::vector<store::TelemetryRecord> page(records.begin() + static_cast<std::ptrdiff_t>(from),
                                               records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), from + c.pageSize)));
      for (auto& record : page) counted.add(std::move(record));
    }
    EXPECT_EQ(counted.count(), static_cast<std::int64_t>(c.records));
    DashboardData paged = counted.finish(c.days, kToday);
    EXPECT_EQ(encodeJson(paged), encodeJson(whole));
    EXPECT_EQ(paged.RecentRecords.size(), std::min<std::size_t>(c.records, kRecentRecords));
    if (!paged.RecentRecords.empty()) {
      EXPECT_EQ(paged.RecentRecords.front().RandomID, "r0");
    }
  }
}

TEST(StatsAccumulatorTest, ManyDistinctErrorTextsStillGroupByLabel) {
  // More distinct texts than the labels remembered: the groups are the same either way.
  StatsAccumulator counted;
  constexpr int kTexts = 10'000;
  for (int i = 0; i < kTexts; ++i) {
    store::TelemetryRecord r;
    r.Status = "failed";
    r.NSAPP = "app" + std::to_string(i % 3);
    r.Error = "timeout after " + std::to_string(i) + "s";
    r.Created = "2025-03-02 10:00:00.000Z";
    counted.add(std::move(r));
  }
  auto data = counted.finish(1, kToday);
  ASSERT_EQ(data.ErrorAnalysis.size(), 1u);
  EXPECT_EQ(data.ErrorAnalysis[0], (ErrorGroup{"timeout", 3, "app0, app1, app2"}));
  EXPECT_EQ(data.FailedCount, kTexts);
  EXPECT_EQ(data.DailyStats, (std::vector<DailyStat>{{"2025-03-02", 0, kTexts}}));
}

TEST(StatsAccumulatorTest, AppFailuresListEveryFailingAppWithItsMostFrequentLabel) {
  auto record = [](std::string app, std::string status, std::string error = "") {
    store::TelemetryRecord r;
    r.NSAPP = std::move(app);
    r.Status = std::move(status);
    r.Error = std::move(error);
    r.Created = "2025-03-02 10:00:00.000Z";
    return r;
  };
  std::vector<store::TelemetryRecord> records;
  // Twelve apps with one failure each: more than "failed_apps" shows.
  for (int i = 0; i < 12; ++i) records.push_back(record("app" + std::to_string(i), "failed", "timeout"));
  // pihole: 3 "download failed" against 2 "network error" (two texts, one label) and one with no
  // error text, among successes and installations still running.
  for (auto error : {"failed to download x", "failed to download y", "failed to download x", "curl: (6)", "wget: 4",
                     ""}) {
    records.push_back(record("pihole", "failed", error));
  }
  for (int i = 0; i < 3; ++i) records.push_back(record("pihole", "sucess"));
  records.push_back(record("pihole", "installing"));
  // gitea: a tie between two labels goes to the first by name; plex never failed.
  records.push_back(record("gitea", "failed", "permission denied"));
  records.push_back(record("gitea", "failed", "E: apt broke"));
  records.push_back(record("plex", "sucess"));
  records.push_back(record("", "failed", "timeout"));

  StatsAccumulator counted(AppFailures::counted);
  StatsAccumulator plain;
  for (const auto& r : records) {
    counted.add(r);
    plain.add(r);
  }
  auto apps = counted.appFailures();
  ASSERT_EQ(apps.size(), 14u);
  EXPECT_EQ(apps.front(), (AppFailureCount{"app0", 1, 1, "timeout"}));
  auto find = [&apps](std::string_view name) {
    return *std::find_if(apps.begin(), apps.end(), [name](const auto& a) { return a.App == name; });
  };
  EXPECT_EQ(find("pihole"), (AppFailureCount{"pihole", 10, 6, "download failed"}));
  EXPECT_EQ(find("gitea"), (AppFailureCount{"gitea", 2, 2, "apt error"}));
  EXPECT_EQ(counted.finish(1, kToday).FailedApps.size(), kTopRows);
  // Without the per-app labels, the same counts.
  auto bare = plain.appFailures();
  ASSERT_EQ(bare.size(), 14u);
  EXPECT_EQ(bare.back(), (AppFailureCount{"pihole", 10, 6, ""}));
}

}  // namespace
}  // namespace quellhaven::dashboard

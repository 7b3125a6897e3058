// The statistics counted page by page, as the window read hands the pages on, against the
// whole-list aggregation of the same records.
#include "dashboard/stats_accumulator.hpp"

#include "dashboard/aggregation.hpp"
#include "dashboard/capped_tally.hpp"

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

store::TelemetryRecord recordOf(std::string app, std::string status, std::string error = "") {
  store::TelemetryRecord r;
  r.NSAPP = std::move(app);
  r.Status = std::move(status);
  r.Error = std::move(error);
  r.Created = "2025-03-02 10:00:00.000Z";
  return r;
}

TEST(StatsAccumulatorTest, ExactBelowTheBoundsAndOneOverflowRowPastThem) {
  // A thousand applications among the random records: far more than the lists show, far fewer
  // than a tally holds.
  auto records = randomRecords(4000, 7);
  for (std::size_t i = 0; i < records.size(); i += 2) records[i].NSAPP = "app-" + std::to_string(i % 1000);
  // The tallies counted plainly, as the statistics define them.
  Tally apps, failedApps, oses, methods, versions, types, daySuccess, dayFailed;
  ErrorPatternTable errors;
  for (const auto& r : records) {
    auto count = [](Tally& tally, const std::string& key) {
      if (!key.empty()) ++tally[key];
    };
    count(apps, r.NSAPP);
    count(oses, r.OsType);
    count(methods, r.Method);
    count(versions, r.PveVer);
    count(types, r.Type);
    if (r.Status == "failed") {
      count(failedApps, r.NSAPP);
      if (!r.Error.empty()) {
        auto& names = errors[normalizeError(r.Error)];
        if (!r.NSAPP.empty()) names.insert(r.NSAPP);
      }
    }
    if (!r.Created.empty() && r.Status == "sucess") ++daySuccess[r.Created.substr(0, 10)];
    if (!r.Created.empty() && r.Status == "failed") ++dayFailed[r.Created.substr(0, 10)];
  }
  StatsAccumulator exact;
  // The same records followed by 10,000 more applications of one record each, with no other
  // value: as many applications as the tally holds fit, the rest share one row.
  StatsAccumulator overfull;
  for (const auto& r : records) {
    exact.add(r);
    overfull.add(r);
  }
  for (int i = 0; i < 10'000; ++i) {
    store::TelemetryRecord r;
    r.NSAPP = "more-" + std::to_string(i);
    r.Status = "unknown";
    overfull.add(std::move(r));
  }
  EXPECT_TRUE(exact.fullTallies().empty());
  EXPECT_EQ(overfull.fullTallies(), (std::vector<FullTally>{{"applications", 10'000}}));

  for (auto* counted : {&exact, &overfull}) {
    const bool full = counted == &overfull;
    SCOPED_TRACE(full ? "past the bound" : "below the bound");
    auto data = counted->finish(30, kToday);
    auto topApps = topN(apps, kTopRows);
    if (full) {
      // Past the bound exactly as many applications as the records brought share the row.
      topApps.insert(topApps.begin(), AppCount{std::string(kOverflowKey), static_cast<std::int64_t>(apps.size())});
      topApps.pop_back();
    }
    EXPECT_EQ(data.TopApps, topApps);
    EXPECT_EQ(data.OsDistribution, topNOs(oses, kTopRows));
    EXPECT_EQ(data.MethodStats, topNMethod(methods, kTopRows));
    EXPECT_EQ(data.PveVersions, topNPve(versions, kTopRows));
    EXPECT_EQ(data.TypeStats, topNType(types, kTopRows));
    EXPECT_EQ(data.FailedApps, buildFailedApps(apps, failedApps, kTopRows));
    EXPECT_EQ(data.ErrorAnalysis, buildErrorAnalysis(errors, kTopRows));
    EXPECT_EQ(data.DailyStats, buildDailyStats(daySuccess, dayFailed, 30, kToday));
  }
}

TEST(StatsAccumulatorTest, AFullApplicationTallyCountsFurtherApplicationsAsOne) {
  // Ten thousand applications fill the tally; "big" among them has the most records.
  StatsAccumulator counted(AppFailures::counted);
  for (int i = 0; i < 100; ++i) counted.add(recordOf("big", i % 4 ? "sucess" : "failed", "E: apt broke"));
  for (int i = 1; i < 10'000; ++i) counted.add(recordOf("app-" + std::to_string(i), "sucess"));
  // Thirty more, each failing once with one error: past the tally's room.
  for (int i = 0; i < 30; ++i) counted.add(recordOf("late-" + std::to_string(i), "failed", "segfault in installer"));
  // Applications already held still count as themselves.
  counted.add(recordOf("app-7", "failed", "segfault in installer"));

  EXPECT_EQ(counted.fullTallies(), (std::vector<FullTally>{{"applications", 10'000}}));
  auto apps = counted.appFailures();
  EXPECT_EQ(apps.size(), 2u) << "big and app-7; the thirty have no name left to be alerted under";
  EXPECT_EQ(apps.front(), (AppFailureCount{"app-7", 2, 1, "segfault in installer"}));

  auto data = counted.finish(1, kToday);
  EXPECT_EQ(data.TotalInstalls, 100 + 9'999 + 31);
  EXPECT_EQ(data.FailedCount, 25 + 31);
  ASSERT_EQ(data.TopApps.size(), kTopRows);
  EXPECT_EQ(data.TopApps[0], (AppCount{"big", 100}));
  // The overflow row ranks by its count like any other; the rest are the tallies' own.
  EXPECT_EQ(data.TopApps[1], (AppCount{std::string(kOverflowKey), 30}));
  EXPECT_EQ(data.TopApps[2], (AppCount{"app-7", 2}));
  EXPECT_EQ(data.TopApps[3], (AppCount{"app-1", 1}));
  // The failure ranking lists applications only.
  EXPECT_EQ(data.FailedApps, (std::vector<AppFailure>{{"app-7", 2, 1, 50}, {"big", 100, 25, 25}}));
  // The thirty count once among the applications that failed with their error.
  ASSERT_EQ(data.ErrorAnalysis.size(), 2u);
  EXPECT_EQ(data.ErrorAnalysis[0], (ErrorGroup{"segfault in installer", 2, "app-7, " + std::string(kOverflowKey)}));
  EXPECT_EQ(data.ErrorAnalysis[1], (ErrorGroup{"apt error", 1, "big"}));
}

TEST(StatsAccumulatorTest, LongValuesFillATallyByItsBytes) {
  // Methods of 4 KiB each, as only another writer could store them: 1 MiB holds 256.
  StatsAccumulator counted;
  for (int i = 0; i < 300; ++i) {
    auto r = recordOf("app", "sucess");
    r.Method = std::to_string(i) + std::string(4096 - std::to_string(i).size(), 'm');
    counted.add(std::move(r));
  }
  EXPECT_EQ(counted.fullTallies(), (std::vector<FullTally>{{"methods", 256}}));
  auto data = counted.finish(1, kToday);
  ASSERT_FALSE(data.MethodStats.empty());
  EXPECT_EQ(data.MethodStats[0], (MethodCount{std::string(kOverflowKey), 300 - 256}));
}

TEST(StatsAccumulatorTest, FullErrorLabelAndPairTablesStayBounded) {
  // 999 labels with 100 applications each, then one label with 150 applications: the pairs
  // table holds 100,000, so the last 50 pairs share the label's one overflow application.
  StatsAccumulator counted;
  for (int label = 0; label < 999; ++label) {
    for (int app = 0; app < 100; ++app) {
      counted.add(recordOf("app-" + std::to_string(app), "failed", "oops number " + std::to_string(label)));
    }
  }
  for (int app = 0; app < 150; ++app) counted.add(recordOf("app-" + std::to_string(app), "failed", "late oops"));
  // Ten thousand and more distinct labels: the label tally fills too.
  for (int label = 0; label < 9'010; ++label) counted.add(recordOf("", "failed", "another oops " + std::to_string(label)));
  auto full = counted.fullTallies();
  EXPECT_EQ(full, (std::vector<FullTally>{{"error labels", 10'000}, {"error labels per application", 100'000}}));
  auto data = counted.finish(1, kToday);
  ASSERT_FALSE(data.ErrorAnalysis.empty());
  EXPECT_EQ(data.ErrorAnalysis[0].Pattern, "late oops");
  EXPECT_EQ(data.ErrorAnalysis[0].Count, 100 + 1) << "100 named applications and one for the rest";
}

}  // namespace
}  // namespace quellhaven::dashboard

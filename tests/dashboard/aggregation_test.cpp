#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quellhaven::dashboard {
namespace {

using namespace std::chrono;

// The second day of March in a year that is not a leap year, so even a window of a few days
// crosses the end of a 28-day February.
constexpr year_month_day kToday{year(2025), month(3), day(2)};

// The OS, method and PVE version stay empty unless a test sets them, and empty values do not show
// up in those distributions. The type is always lxc, so every record counts there.
store::TelemetryRecord record(std::string status, std::string app = "", std::string created = "2025-03-02 10:00:00.000Z",
                              std::string error = "") {
  store::TelemetryRecord r;
  r.RandomID = "id";
  r.Type = "lxc";
  r.NSAPP = std::move(app);
  r.Status = std::move(status);
  r.Error = std::move(error);
  r.Created = std::move(created);
  return r;
}

TEST(TopNTest, LargestFirstTiesByNameAndCutToN) {
  Tally tally{{"zeta", 3}, {"alpha", 3}, {"mid", 5}, {"low", 1}};
  EXPECT_EQ(topN(tally, 10), (std::vector<AppCount>{{"mid", 5}, {"alpha", 3}, {"zeta", 3}, {"low", 1}}));
  EXPECT_EQ(topNOs(tally, 2), (std::vector<OsCount>{{"mid", 5}, {"alpha", 3}}));
  EXPECT_EQ(topNMethod(tally, 1), (std::vector<MethodCount>{{"mid", 5}}));
  EXPECT_EQ(topNPve(tally, 1), (std::vector<PveCount>{{"mid", 5}}));
  EXPECT_EQ(topNType(tally, 1), (std::vector<TypeCount>{{"mid", 5}}));
  EXPECT_TRUE(topN({}, 10).empty());
}

TEST(BuildFailedAppsTest, RateIsFailedDividedByTotalThenTimes100) {
  struct Case {
    std::int64_t total, failed;
    double rate;
  } cases[] = {{3, 2, 66.66666666666666}, {3, 1, 33.33333333333333}, {7, 1, 14.285714285714285},
               {9, 7, 77.77777777777779}, {4, 1, 25}, {1, 1, 100}};
  for (const auto& c : cases) {
    auto rows = buildFailedApps(Tally{{"app", c.total}}, Tally{{"app", c.failed}}, 10);
    ASSERT_EQ(rows.size(), 1u);
    // Exact equality is intended. EXPECT_DOUBLE_EQ tolerates a few units in the last place and
    // would not notice a change in the order of dividing and multiplying.
    EXPECT_EQ(rows[0].FailureRate, c.rate) << c.failed << "/" << c.total;
  }
}

// d (2 of 2) and b (1 of 1) both reach 100 percent, so d leads with more failures; e (5 of 10)
// comes before c (1 of 2) at 50 for the same reason. The app called never has no failures and gets
// no row.
TEST(BuildFailedAppsTest, RanksByRateThenFailuresThenName) {
  Tally total{{"a", 4}, {"b", 1}, {"c", 2}, {"d", 2}, {"e", 10}, {"never", 5}};
  Tally failed{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 2}, {"e", 5}};
  auto rows = buildFailedApps(total, failed, 10);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (AppFailure{"d", 2, 2, 100}));
  EXPECT_EQ(rows[1], (AppFailure{"b", 1, 1, 100}));
  EXPECT_EQ(rows[2], (AppFailure{"e", 10, 5, 50}));
  EXPECT_EQ(rows[3], (AppFailure{"c", 2, 1, 50}));
  EXPECT_EQ(rows[4], (AppFailure{"a", 4, 1, 25}));
  EXPECT_EQ(buildFailedApps(total, failed, 2).size(), 2u);
}

TEST(BuildDailyStatsTest, ExactlyDaysEntriesEndingTodayAcrossAMonthEnd) {
  // The entry for 26 February lies one day before the four-day series, so its 9 must not appear.
  // Days without any entry are filled with zeros.
  Tally success{{"2025-02-27", 1}, {"2025-02-28", 2}, {"2025-03-02", 4}, {"2025-02-26", 9}};
  Tally failed{{"2025-03-01", 3}};
  auto stats = buildDailyStats(success, failed, 4, kToday);
  EXPECT_EQ(stats, (std::vector<DailyStat>{{"2025-02-27", 1, 0},
                                           {"2025-02-28", 2, 0},
                                           {"2025-03-01", 0, 3},
                                           {"2025-03-02", 4, 0}}));
  // Leap year, and a year end.
  EXPECT_EQ(buildDailyStats({}, {}, 2, year_month_day{year(2024), month(3), day(1)}).front().Date, "2024-02-29");
  EXPECT_EQ(buildDailyStats({}, {}, 3, year_month_day{year(2025), month(1), day(1)}).front().Date, "2024-12-30");
  EXPECT_EQ(buildDailyStats({}, {}, 1, kToday), (std::vector<DailyStat>{{"2025-03-02", 0, 0}}));
  EXPECT_EQ(buildDailyStats({}, {}, 365, kToday).size(), 365u);
}

TEST(AggregateTest, SuccessRates) {
  struct Case {
    int successes, failures, others;
    double rate;
  } cases[] = {
      // Successes divided by finished installations, then times 100: 2 of 3 is
      // 66.66666666666666, not the 66.66666666666667 that multiplying first gives.
      {3, 1, 0, 75}, {2, 1, 5, 66.66666666666666}, {1, 2, 0, 33.33333333333333}, {1, 6, 0, 14.285714285714285},
      {7, 2, 0, 77.77777777777779}, {0, 0, 4, 0}, {1, 0, 0, 100}, {0, 2, 0, 0}};
  for (const auto& c : cases) {
    std::vector<store::TelemetryRecord> records;
    // The status is matched exactly as spelled here. The test below has a record with "success",
    // which counts towards the total but not as a success.
    for (int i = 0; i < c.successes; ++i) records.push_back(record("sucess"));
    for (int i = 0; i < c.failures; ++i) records.push_back(record("failed"));
    // These records raise the total but stay out of the rate: 2 successes, 1 failure and 5 others
    // still give 2 of 3. With only others there is nothing to divide by, and the rate is 0.
    for (int i = 0; i < c.others; ++i) records.push_back(record(i % 2 ? "installing" : "unknown"));
    auto data = aggregate(records, 1, kToday);
    EXPECT_EQ(data.SuccessRate, c.rate) << c.successes << "/" << c.failures;
    EXPECT_EQ(data.TotalInstalls, c.successes + c.failures + c.others);
  }
}

TEST(AggregateTest, CountsEveryTallyInOnePass) {
  std::vector<store::TelemetryRecord> records;
  auto failedWith = [&](std::string app, std::string error, std::string created = "2025-03-02 09:00:00.000Z") {
    records.push_back(record("failed", std::move(app), std::move(created), std::move(error)));
  };
  failedWith("nginx", "curl: Connection refused");
  failedWith("nginx", "connection refused again");
  failedWith("redis", "Connection Refused");
  // A failure without an app name still counts as failed and still opens an error group, but it
  // adds no row to the app lists.
  failedWith("", "No space left on device");
  failedWith("plex", "");  // counts as failed, but not in the error analysis
  records.push_back(record("sucess", "nginx", "2025-03-01 23:59:59.000Z"));
  records.push_back(record("Failed", "odd"));   // not a known status: totals and status-free tallies only
  records.push_back(record("success", "odd"));
  records.push_back(record("installing", "new", "2025-02-28 12:00:00.000Z"));  // before the series
  records.back().OsType = "debian";
  records.back().Method = "default";
  records.back().PveVer = "8.2";

  auto data = aggregate(records, 2, kToday);
  // Nine records: five failed, one success, one installing and two whose status is not recognised.
  EXPECT_EQ(data.TotalInstalls, 9);
  EXPECT_EQ(data.FailedCount, 5);
  EXPECT_EQ(data.SuccessCount, 1);
  EXPECT_EQ(data.InstallingCount, 1);
  EXPECT_EQ(data.TopApps, (std::vector<AppCount>{{"nginx", 3}, {"odd", 2}, {"new", 1}, {"plex", 1}, {"redis", 1}}));
  EXPECT_EQ(data.OsDistribution, (std::vector<OsCount>{{"debian", 1}}));
  EXPECT_EQ(data.MethodStats, (std::vector<MethodCount>{{"default", 1}}));
  EXPECT_EQ(data.PveVersions, (std::vector<PveCount>{{"8.2", 1}}));
  EXPECT_EQ(data.TypeStats, (std::vector<TypeCount>{{"lxc", 9}}));
  // The number in a group counts distinct named apps, not failures. Three messages match
  // "connection refused" regardless of case, but two come from nginx, so the count is 2; the disk
  // error has no app name and shows 0.
  EXPECT_EQ(data.ErrorAnalysis,
            (std::vector<ErrorGroup>{{"connection refused", 2, "nginx, redis"}, {"disk full", 0, ""}}));
  // plex and redis tie on both rate and failures, so their names decide the order.
  EXPECT_EQ(data.FailedApps, (std::vector<AppFailure>{{"plex", 1, 1, 100}, {"redis", 1, 1, 100}, {"nginx", 3, 2, 66.66666666666666}}));
  EXPECT_EQ(data.DailyStats, (std::vector<DailyStat>{{"2025-03-01", 1, 0}, {"2025-03-02", 0, 5}}));
  EXPECT_EQ(data.RecentRecords, records);
}

TEST(AggregateTest, ErrorLabelAndRecentRecordReplaceInvalidBytesAlike) {
  // A cut three-byte sequence (E2 82) is two invalid bytes: two U+FFFD in the served record and
  // in the label alike.
  auto data = aggregate({record("failed", "nginx", "2025-03-02 10:00:00.000Z", "\xE2\x82zz")}, 1, kToday);
  // Parsing is a check in itself, since boost::json rejects invalid UTF-8 by default and would
  // throw on a raw byte left in the output.
  auto json = boost::json::parse(encodeJson(data)).as_object();
  const std::string twoReplacements = "\xEF\xBF\xBD\xEF\xBF\xBDzz";
  EXPECT_EQ(json.at("error_analysis").as_array().at(0).at("pattern").as_string(), twoReplacements);
  EXPECT_EQ(json.at("recent_records").as_array().at(0).at("error").as_string(), twoReplacements);
}

TEST(AggregateTest, EmptyWindowAndTheTwentyNewest) {
  auto empty = aggregate({}, 3, kToday);
  EXPECT_EQ(empty.TotalInstalls, 0);
  EXPECT_EQ(empty.SuccessRate, 0);
  EXPECT_TRUE(empty.RecentRecords.empty());
  EXPECT_EQ(empty.DailyStats.size(), 3u);

  std::vector<store::TelemetryRecord> records;
  // All 25 records share one creation time, so the checks below show that the first twenty are
  // kept in input order. They are the newest only if the input is sorted newest first.
  for (int i = 0; i < 25; ++i) records.push_back(record("sucess", "app" + std::to_string(i)));
  auto data = aggregate(records, 1, kToday);
  ASSERT_EQ(data.RecentRecords.size(), 20u);
  EXPECT_EQ(data.RecentRecords.front().NSAPP, "app0");
  EXPECT_EQ(data.RecentRecords.back().NSAPP, "app19");
  EXPECT_EQ(data.TopApps.size(), 10u);
}

}  // namespace
}  // namespace quellhaven::dashboard

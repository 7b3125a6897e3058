/*
 * Pins the JSON text of DashboardData and checks that it survives a trip through encodeJson and
 * decodeJson. Both tests draw on one filled value from sample(), so a change there must be matched
 * in the expected string. Whole strings are compared, which makes key order, escaping and number
 * format part of the check. The decoder is then given the encoder's own output, followed by input
 * of other shapes that it has to refuse.
 */
#include "dashboard/dashboard_data.hpp"

#include <gtest/gtest.h>

namespace quellhaven::dashboard {
namespace {

DashboardData sample() {
  DashboardData data;
  data.TotalInstalls = 4;
  data.SuccessCount = 2;
  data.FailedCount = 1;
  data.InstallingCount = 1;
  // The installing record is left out of the rate: 2 / (2 + 1) * 100. The long fraction also
  // checks that the encoder keeps full double precision instead of rounding.
  data.SuccessRate = 66.66666666666666;  // 2 of 3
  data.TopApps = {{"<script>", 3}};
  data.OsDistribution = {{"debian", 4}};
  data.MethodStats = {{"default", 2}};
  data.PveVersions = {{"8.2", 1}};
  data.TypeStats = {{"lxc", 4}};
  data.ErrorAnalysis = {{"timeout", 1, "nginx"}};
  data.FailedApps = {{"nginx", 2, 1, 50}};
  store::TelemetryRecord record;
  record.RandomID = "r1";
  record.Type = "lxc";
  record.NSAPP = "nginx";
  record.Status = "failed";
  record.CoreCount = 2;
  record.Error = "timeout";
  record.Created = "2025-03-02 10:00:00.000Z";
  data.RecentRecords = {record};
  data.DailyStats = {{"2025-03-02", 2, 1}};
  return data;
}

TEST(DashboardDataTest, JsonFormKeysInOrderListsEmptyAsArraysRecentAsNull) {
  DashboardData empty;
  empty.DailyStats = {{"2025-03-02", 0, 0}};
  EXPECT_EQ(encodeJson(empty),
            R"({"total_installs":0,"success_count":0,"failed_count":0,"installing_count":0,"success_rate":0,)"
            R"("top_apps":[],"os_distribution":[],"method_stats":[],"pve_versions":[],"type_stats":[],)"
            R"("error_analysis":[],"failed_apps":[],"recent_records":null,)"
            R"("daily_stats":[{"date":"2025-03-02","success":0,"failed":0}]})");

  EXPECT_EQ(encodeJson(sample()),
            R"({"total_installs":4,"success_count":2,"failed_count":1,"installing_count":1,)"
            R"("success_rate":66.66666666666666,"top_apps":[{"app":"\u003cscript\u003e","count":3}],)"
            R"("os_distribution":[{"os":"debian","count":4}],"method_stats":[{"method":"default","count":2}],)"
            R"("pve_versions":[{"version":"8.2","count":1}],"type_stats":[{"type":"lxc","count":4}],)"
            R"("error_analysis":[{"pattern":"timeout","count":1,"apps":"nginx"}],)"
            R"("failed_apps":[{"app":"nginx","total_count":2,"failed_count":1,"failure_rate":50}],)"
            R"("recent_records":[{"random_id":"r1","type":"lxc","nsapp":"nginx","status":"failed",)"
            R"("core_count":2,"error":"timeout","created":"2025-03-02 10:00:00.000Z"}],)"
            R"("daily_stats":[{"date":"2025-03-02","success":2,"failed":1}]})");
}

TEST(DashboardDataTest, DecodesItsOwnFormAndRefusesOtherShapes) {
  DashboardData back;
  ASSERT_TRUE(decodeJson(encodeJson(sample()), back));
  EXPECT_EQ(back, sample());
  DashboardData empty;
  // The target still holds the sample from the decode above, so this passes only if decoding
  // replaces old counts and lists rather than adding to them.
  ASSERT_TRUE(decodeJson(encodeJson(DashboardData{}), back));
  EXPECT_EQ(back, empty);

  std::string full = encodeJson(sample());
  // An empty object is refused too, so missing keys are not filled with defaults. The last entry
  // is the valid text without its closing brace.
  for (std::string foreign : {std::string("not json"), std::string("{}"), std::string("[1,2]"), std::string("\"text\""),
                              std::string(R"({"total_installs":"4"})"), full.substr(0, full.size() - 1)}) {
    DashboardData dest;
    EXPECT_FALSE(decodeJson(foreign, dest)) << foreign;
  }
}

}  // namespace
}  // namespace quellhaven::dashboard

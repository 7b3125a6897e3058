/*
 * Pins the exact JSON text of telemetry reports and stored records. Whole strings are compared, so
 * member order, left-out members and escaping are checked together.
 */
#include "store/telemetry.hpp"

#include <gtest/gtest.h>

namespace quellhaven::store {
namespace {

TEST(TelemetryJson, RequiredMembersAlwaysOptionalOnesOnlyWhenSet) {
  TelemetryOut bare{.RandomID = "r1", .Type = "lxc", .NSAPP = "app", .Status = "installing"};
  EXPECT_EQ(telemetryJson(bare), R"({"random_id":"r1","type":"lxc","nsapp":"app","status":"installing"})");

  TelemetryOut empty;
  EXPECT_EQ(telemetryJson(empty), R"({"random_id":"","type":"","nsapp":"","status":""})");
}

TEST(TelemetryJson, EveryMemberInFieldOrder) {
  // Values are given by position, so the test also depends on the declaration order of the fields.
  // They all differ, so two swapped members would show.
  TelemetryOut full{"id", "vm", "n", "failed", 1, 8, 2, 2048, "debian", "12", "8.2", "default", "boom", 3};
  EXPECT_EQ(telemetryJson(full),
            R"({"random_id":"id","type":"vm","nsapp":"n","status":"failed","ct_type":1,"disk_size":8,)"
            R"("core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12","pve_version":"8.2",)"
            R"("method":"default","error":"boom","exit_code":3})");
}

TEST(TelemetryJson, TextIsEscapedAndBrokenUtf8Replaced) {
  TelemetryOut out{.RandomID = "a\xC3", .Type = "lxc", .NSAPP = "<b>&", .Status = "failed", .Error = "x\"y"};
  EXPECT_EQ(telemetryJson(out),
            R"({"random_id":"a\ufffd","type":"lxc","nsapp":"\u003cb\u003e\u0026","status":"failed","error":"x\"y"})");
}

TEST(TelemetryJson, RecordEndsWithCreatedEvenWhenEmpty) {
  TelemetryRecord record;
  record.RandomID = "r";
  // A zero exit code is left out of the expected text.
  record.ExitCode = 0;
  base::JsonWriter json;
  writeTelemetryRecord(json, record);
  EXPECT_EQ(json.text(), R"({"random_id":"r","type":"","nsapp":"","status":"","created":""})");
}

}  // namespace
}  // namespace quellhaven::store

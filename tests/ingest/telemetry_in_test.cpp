/*
 * Feeds request bodies to decodeTelemetry and compares the resulting TelemetryIn as a whole, so a
 * field filled by mistake fails as surely as one left out. One table holds bodies that must decode
 * and another holds bodies that must be refused. The last test takes a filled TelemetryIn through
 * toTelemetryOut and store::telemetryJson to check the form that is stored.
 */
#include "ingest/telemetry_in.hpp"

#include <gtest/gtest.h>

namespace quellhaven::ingest {
namespace {

TEST(DecodeTelemetryTest, FillsEveryFieldFromAFullReport) {
  auto report = decodeTelemetry(
      R"({"random_id":"r-1","type":"lxc","nsapp":"nginx","status":"installing","ct_type":1,"disk_size":8,)"
      R"("core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12","pve_version":"8.2.4",)"
      R"("method":"default","error":"none","exit_code":0})");
  // Must be an ASSERT: the next check dereferences the result, which holds no value after a
  // failure.
  ASSERT_TRUE(report) << report.error().message;
  // Values go by the declaration order of TelemetryIn, so swapping two members of the same type
  // there would still compile and break this line.
  TelemetryIn want{"r-1", "lxc", "nginx", "installing", 1, 8, 2, 2048, "debian", "12", "8.2.4", "default", "none", 0};
  EXPECT_EQ(*report, want);
}

// Fields that want does not name stay empty or zero, and the comparison covers them too.
struct Accepted {
  const char* name;
  std::string body;
  TelemetryIn want;
};

TEST(DecodeTelemetryTest, AcceptedBodies) {
  // In the invalid UTF-8 row, FF and C3 each turn into one U+FFFD, while the parenthesis after C3
  // is kept, since it is no continuation byte. Literals such as "\xBD" "b" are split because a hex
  // escape would otherwise swallow the b as another digit.
  const Accepted cases[] = {
      {"case-insensitive key", R"({"Random_ID":"a","NSAPP":"x"})", {.RandomID = "a", .NSAPP = "x"}},
      {"long s and Kelvin sign fold to s and k", "{\"di\xC5\xBF\xE2\x84\xAA_size\":5}", {.DiskSize = 5}},
      {"null leaves the field empty", R"({"nsapp":null,"exit_code":null})", {}},
      {"null after a value leaves the value", R"({"nsapp":"a","nsapp":null})", {.NSAPP = "a"}},
      {"later duplicate wins", R"({"nsapp":"a","NSAPP":"b","exit_code":1,"exit_code":2})", {.NSAPP = "b", .ExitCode = 2}},
      {"escapes decoded", R"({"error":"a\"b\\c\n\u00e9\ud83d\ude00"})", {.Error = "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80"}},
      {"invalid UTF-8 becomes U+FFFD per byte", "{\"nsapp\":\"a\xFF\xC3(\"}", {.NSAPP = "a\xEF\xBF\xBD\xEF\xBF\xBD("}},
      {"lone surrogate escape becomes U+FFFD", R"({"nsapp":"a\ud800b","error":"\\ud800"})",
       {.NSAPP = "a\xEF\xBF\xBD" "b", .Error = "\\ud800"}},
      {"negative and extreme integers", R"({"exit_code":-1,"disk_size":-9223372036854775808,"ram_size":9223372036854775807})",
       {.DiskSize = INT64_MIN, .RAMSize = INT64_MAX, .ExitCode = -1}},
      {"minus zero is zero", R"({"exit_code":-0})", {}},
      {"top-level null", "null", {}},
      {"only the first value counts", R"({"nsapp":"a"} {"nsapp":"b"} garbage)", {.NSAPP = "a"}},
      {"white space around", " \n\t{\"nsapp\" : \"a\" }\r\n", {.NSAPP = "a"}},
      {"empty object", "{}", {}},
  };
  for (const auto& c : cases) {
    auto report = decodeTelemetry(c.body);
    ASSERT_TRUE(report) << c.name << ": " << report.error().message;
    EXPECT_EQ(*report, c.want) << c.name;
  }
}

TEST(DecodeTelemetryTest, RefusedBodies) {
  // The integer rows sit one step past the 64-bit limits that the accepted table still takes. 2.0
  // and 1e3 are refused for their notation, though both are whole numbers.
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"only blanks", "   "},
      {"not JSON", "hello"},
      {"truncated object", R"({"nsapp":"a")"},
      {"unknown key", R"({"nsapp":"a","hostname":"h"})"},
      {"unknown key with null value", R"({"hostname":null})"},
      {"a stored record's own keys", R"({"created":"2025-03-02 10:00:00.000Z"})"},
      {"record id", R"({"id":"abc"})"},
      {"string in an integer field", R"({"ct_type":"1"})"},
      {"integer in a string field", R"({"nsapp":1})"},
      {"boolean", R"({"nsapp":true})"},
      {"array value", R"({"nsapp":["a"]})"},
      {"object value", R"({"error":{}})"},
      {"fraction", R"({"exit_code":2.0})"},
      {"exponent", R"({"disk_size":1e3})"},
      {"above 64 bits", R"({"disk_size":9223372036854775808})"},
      {"below 64 bits", R"({"disk_size":-9223372036854775809})"},
      {"far above 64 bits", R"({"disk_size":123456789012345678901234567890})"},
      {"array at the top", R"([{"nsapp":"a"}])"},
      {"string at the top", R"("report")"},
      {"number at the top", "42"},
      {"raw control character in a string", "{\"nsapp\":\"a\x01\"}"},
      {"trailing comma", R"({"nsapp":"a",})"},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_FALSE(decodeTelemetry(body)) << name;
  }
}

TEST(DecodeTelemetryTest, CopiesIntoTheStoredForm) {
  // The numbers all differ, so two integers swapped in the copy would show in the JSON.
  TelemetryIn in{"r", "vm", "app", "failed", 7, 1, 2, 3, "alpine", "3.19", "8.1", "adv", "boom", 5};
  store::TelemetryOut out = toTelemetryOut(in);
  // An exact text match also pins the key order and the absence of blanks.
  EXPECT_EQ(store::telemetryJson(out),
            R"({"random_id":"r","type":"vm","nsapp":"app","status":"failed","ct_type":7,"disk_size":1,"core_count":2,)"
            R"("ram_size":3,"os_type":"alpine","os_version":"3.19","pve_version":"8.1","method":"adv","error":"boom",)"
            R"("exit_code":5})");
}

}  // namespace
}  // namespace quellhaven::ingest

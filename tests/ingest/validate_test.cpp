/*
 * Checks the cleaning of report strings and the rules that accept or refuse a report.
 * sanitizeShort is tested alone first, then through validate, which rewrites the strings of the
 * report it is given before judging them. The tests therefore look at two results: the outcome
 * with its message, and the report as validate leaves it.
 */
#include "ingest/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quellhaven::ingest {
namespace {

// The expected strings fix the order of the steps: outer white space goes first, line breaks
// inside become blanks, and the cut comes last. With a limit of 8, "vm", seven blanks and "x" end
// as "vm" and six blanks, because nothing is trimmed after the cut. CR and LF are replaced one by
// one, so "a\r\nb" gets two blanks, while an inner tab stays.
TEST(SanitizeShortTest, Cases) {
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"  lxc \t", 8, "lxc"},
      {"installing\n", 16, "installing"},
      {"\xC2\xA0\xC2\x85 x \xE2\x80\x83\xE3\x80\x80", 32, "x"},  // NBSP, NEL, em space, ideographic space
      {"\v\f\r\n", 8, ""},
      {"a\r\nb", 16, "a  b"},
      {"a\tb", 16, "a\tb"},
      {"vm       x", 8, "vm      "},          // cut after cleaning; trailing blanks stay
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3"},  // the cut counts bytes
      {"\xE2\x80\x8B" "a", 8, "\xE2\x80\x8B" "a"},  // zero-width space is not white space
      {"\xFF ", 8, "\xFF"},                    // an invalid byte stops the trimming
      {std::string(200, 'e'), 120, std::string(120, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeShort(c.in, c.max), c.want) << "input: " << c.in;
}

// Baseline that passes every check, so a refusal in the table below comes from the one change made
// to it. The version strings, method and error stay empty and the exit code zero, which validate
// accepts.
TelemetryIn validReport() {
  return TelemetryIn{.RandomID = "rid-1", .Type = "lxc", .NSAPP = "nginx", .Status = "installing", .CTType = 1,
                     .DiskSize = 8, .CoreCount = 2, .RAMSize = 2048, .OsType = "debian"};
}

// One edit to a valid report and the message it must lead to.
struct Case {
  const char* name;
  std::function<void(TelemetryIn&)> change;
  const char* error;  // nullptr: accepted
};

// Rows with two faults pin which check comes first: a missing field is reported before a bad type,
// and a bad status before a bad disk_size. Strings are judged after cleaning, so a random_id of
// blanks counts as missing and "installing\n" passes. The ct_type range depends on the status: 7
// is refused while installing but accepted once failed. Size limits are tested on both sides, such
// as 100000 and 100001 for disk_size.
TEST(ValidateTest, ChecksInOrderWithTheirMessages) {
  const char* kMissing = "missing required fields: random_id, type, nsapp, status";
  const char* kType = "invalid type (must be 'lxc' or 'vm')";
  const Case cases[] = {
      {"valid", [](TelemetryIn&) {}, nullptr},
      {"blank random_id", [](TelemetryIn& r) { r.RandomID = " \n "; }, kMissing},
      {"missing nsapp beats a bad type", [](TelemetryIn& r) { r.NSAPP.clear(); r.Type = "kvm"; }, kMissing},
      {"missing status", [](TelemetryIn& r) { r.Status.clear(); }, kMissing},
      {"type with blanks", [](TelemetryIn& r) { r.Type = "  lxc  "; }, nullptr},
      {"type in capitals", [](TelemetryIn& r) { r.Type = "LXC"; }, kType},
      {"type cut to vm and six blanks", [](TelemetryIn& r) { r.Type = "vm       x"; }, kType},
      {"status with a line feed", [](TelemetryIn& r) { r.Status = "installing\n"; }, nullptr},
      {"status success with two c", [](TelemetryIn& r) { r.Status = "success"; }, "invalid status"},
      {"status Failed", [](TelemetryIn& r) { r.Status = "Failed"; }, "invalid status"},
      {"bad status beats bad disk_size", [](TelemetryIn& r) { r.Status = "done"; r.DiskSize = -1; }, "invalid status"},
      {"empty os_type", [](TelemetryIn& r) { r.OsType.clear(); }, nullptr},
      {"os_type Debian", [](TelemetryIn& r) { r.OsType = "Debian"; }, "invalid os_type"},
      {"os_type windows", [](TelemetryIn& r) { r.OsType = "windows"; }, "invalid os_type"},
      {"ct_type 7 when installing", [](TelemetryIn& r) { r.CTType = 7; }, "invalid ct_type (must be 0, 1, or 2)"},
      {"ct_type -1 when installing", [](TelemetryIn& r) { r.CTType = -1; }, "invalid ct_type (must be 0, 1, or 2)"},
      {"ct_type 7 when failed", [](TelemetryIn& r) { r.CTType = 7; r.Status = "failed"; }, nullptr},
      {"disk_size 100000", [](TelemetryIn& r) { r.DiskSize = 100000; }, nullptr},
      {"disk_size 100001", [](TelemetryIn& r) { r.DiskSize = 100001; }, "invalid disk_size"},
      {"core_count 257", [](TelemetryIn& r) { r.CoreCount = 257; }, "invalid core_count"},
      {"core_count -1", [](TelemetryIn& r) { r.CoreCount = -1; }, "invalid core_count"},
      {"ram_size 1048576", [](TelemetryIn& r) { r.RAMSize = 1048576; }, nullptr},
      {"ram_size 1048577", [](TelemetryIn& r) { r.RAMSize = 1048577; }, "invalid ram_size"},
      {"exit_code 255", [](TelemetryIn& r) { r.ExitCode = 255; }, nullptr},
      {"exit_code 256", [](TelemetryIn& r) { r.ExitCode = 256; }, "invalid exit_code"},
      {"exit_code -1", [](TelemetryIn& r) { r.ExitCode = -1; }, "invalid exit_code"},
      {"quotes and backslashes are not checked", [](TelemetryIn& r) { r.RandomID = "a'b\\c"; }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, since both the change and validate modify it.
    TelemetryIn report = validReport();
    c.change(report);
    auto result = validate(report);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      // Stops here on an unexpected success, because error() may only be read when there is an
      // error.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
    }
  }
}

// Every string starts at 300 bytes, longer than the largest limit, 120 for the error text.
TEST(ValidateTest, CutsEachStringToItsOwnLength) {
  const std::string longText(300, 'x');
  TelemetryIn report{.RandomID = longText, .Type = longText, .NSAPP = longText, .Status = longText,
                     .OsType = longText, .OsVersion = longText, .PveVer = longText, .Method = longText,
                     .Error = longText};
  // Refused, as eight x are no valid type. The sizes below still hold for fields such as the
  // error, so all the cutting must be done before the first check can return.
  EXPECT_FALSE(validate(report));
  EXPECT_EQ(report.RandomID.size(), 64u);
  EXPECT_EQ(report.Type.size(), 8u);
  EXPECT_EQ(report.NSAPP.size(), 64u);
  EXPECT_EQ(report.Status.size(), 16u);
  EXPECT_EQ(report.OsType.size(), 32u);
  EXPECT_EQ(report.OsVersion.size(), 32u);
  EXPECT_EQ(report.PveVer.size(), 32u);
  EXPECT_EQ(report.Method.size(), 32u);
  EXPECT_EQ(report.Error.size(), 120u);
}

// Covers an accepted and a refused report, since callers see the cleaned strings in both cases.
TEST(ValidateTest, CleansEveryStringInPlaceWhateverTheOutcome) {
  TelemetryIn report{.RandomID = std::string(80, 'r'), .Type = " vm ", .NSAPP = " Nginx ", .Status = "failed\n",
                     .OsType = " ubuntu", .OsVersion = std::string(40, 'v'), .PveVer = "\t8.2\t",
                     .Method = "a\nb", .Error = "first\r\nsecond", .ExitCode = 1};
  // Needs a report that passes: the cut strings are ones whose content is not restricted, and
  // type, status and os_type become valid once trimmed.
  ASSERT_TRUE(validate(report));
  EXPECT_EQ(report.RandomID, std::string(64, 'r'));
  EXPECT_EQ(report.Type, "vm");
  EXPECT_EQ(report.NSAPP, "Nginx");
  EXPECT_EQ(report.Status, "failed");
  EXPECT_EQ(report.OsType, "ubuntu");
  EXPECT_EQ(report.OsVersion, std::string(32, 'v'));
  EXPECT_EQ(report.PveVer, "8.2");
  EXPECT_EQ(report.Method, "a b");
  EXPECT_EQ(report.Error, "first  second");

  // Only the type is wrong here: "LXC " loses its blank but keeps its capitals, so it matches
  // neither allowed value.
  TelemetryIn refused{.RandomID = " x ", .Type = "LXC ", .NSAPP = " n", .Status = " installing"};
  EXPECT_FALSE(validate(refused));
  EXPECT_EQ(refused.Type, "LXC");
  EXPECT_EQ(refused.RandomID, "x");
}

}  // namespace
}  // namespace quellhaven::ingest

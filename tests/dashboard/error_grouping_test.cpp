#include "dashboard/error_grouping.hpp"

#include "support/concat.hpp"

#include <gtest/gtest.h>

namespace quellhaven::dashboard {
namespace {

using testing::concat;

TEST(NormalizeErrorTest, Labels) {
  const std::string forty(40, 'x');
  const std::string late = concat(std::string(70, 'y'), "connection refused", std::string(12, 'z'));
  struct Case {
    std::string message;
    std::string label;
  } cases[] = {
      {"", "unknown"},
      {" \t\n\r\v\f", "unknown"},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80", "unknown"},  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
      {"  Connection REFUSED by peer  ", "connection refused"},
      {"No space left on device", "disk full"},
      {"wget exited with code 4", "network error"},
      {"Adapter eth0 is down", "apt error"},  // 'adapter' holds "apt"
      {"download failed", "download failed"},  // no rule: the text itself
      {"Failed to download package", "download failed"},
      {"Operation TIMEOUT", "timeout"},
      {"dpkg was interrupted", "dpkg error"},
      {"docker pull denied", "docker error"},
      {"systemctl start foo", "systemd error"},
      {"Service foo crashed", "service error"},
      {"Permission denied (publickey)", "permission denied"},
      {"file not found", "not found"},
      // Fixed order: the specific condition wins over the tool, the earlier rule over a later one.
      {"curl: (7) Connection refused", "connection refused"},
      {"curl timeout after 30s", "timeout"},
      {"apt-get: not found", "not found"},
      // Non-ASCII: Unicode lower-casing, white space trimmed around it.
      {"\xE2\x80\x83\xC3\x9C" "BERSCHREITUNG DER ZEIT\xC2\xA0", "\xC3\xBC" "berschreitung der zeit"},
      {"\xCE\xA3\xCE\xA6\xCE\x91\xCE\x9B\xCE\x9C\xCE\x91", "\xCF\x83\xCF\x86\xCE\xB1\xCE\xBB\xCE\xBC\xCE\xB1"},  // ΣΦΑΛΜΑ
      {"\xD0\x9E\xD0\xA8\xD0\x98\xD0\x91\xD0\x9A\xD0\x90 DOCKER", "docker error"},
      // Invalid UTF-8 becomes U+FFFD.
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      // 40 bytes come back whole, 41 are cut to 40 plus "...".
      {forty, forty},
      {std::string(40, 'X'), forty},
      {concat(forty, "q"), concat(forty, "...")},
      // A pattern beyond the 60-byte search window is not seen.
      {late, concat(std::string(40, 'y'), "...")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeError(c.message), c.label) << c.message;
}

TEST(NormalizeErrorTest, EachInvalidByteBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string message;
    std::string label;
  } cases[] = {
      // A cut three-byte sequence is two invalid bytes, not one maximal subpart.
      {"\xE2\x82zz", concat(fffd, fffd, "zz")},
      {"\xE2\x82z", concat(fffd, fffd, "z")},
      {"\xF0\x9F\x98z", concat(fffd, fffd, fffd, "z")},
      {"\xED\xA0\x80", concat(fffd, fffd, fffd)},  // encoded surrogate
      {"\xC0\xAFx", concat(fffd, fffd, "x")},        // overlong
      {"\x80\x80\x80x", concat(fffd, fffd, fffd, "x")},
      // The replacements take their bytes in the 60-byte search window: "apt" after 52 bytes
      // and two replacements ends past byte 60 and is not seen.
      {concat(std::string(52, 'a'), "\xE2\x82", "apt"), concat(std::string(40, 'a'), "...")},
      {concat(std::string(51, 'a'), "\xE2\x82", "apt"), "apt error"},
      // ... and in the 40-byte label.
      {concat(std::string(36, 'b'), "\xE2\x82", "zzzz"), concat(std::string(36, 'b'), fffd, "\xEF", "...")},
      {concat(std::string(32, 'b'), "\xE2\x82", "zz"), concat(std::string(32, 'b'), fffd, fffd, "zz")},  // 40 bytes: whole
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeError(c.message), c.label) << c.message;
}

TEST(NormalizeErrorTest, CutFallsOnBytesNotCharacters) {
  // 39 ASCII bytes then a two-byte letter: the 40-byte cut splits it.
  std::string message = concat(std::string(39, 'a'), "\xC3\xA9", "zzz");
  EXPECT_EQ(normalizeError(message), concat(std::string(39, 'a'), "\xC3", "..."));
}

TEST(BuildErrorAnalysisTest, CountsAppsJoinsAndCutsAt50Bytes) {
  // Names joining to exactly 50 bytes: "aaaaaaaaaaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbbbbbbb" (23 + 2 + 25).
  ErrorPatternTable table{
      {"exact", {std::string(23, 'a'), std::string(25, 'b')}},
      {"long", {std::string(23, 'a'), std::string(26, 'b')}},
      {"no apps", {}},
      {"timeout", {"x", "y", "z"}},
  };
  auto groups = buildErrorAnalysis(table, 10);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], (ErrorGroup{"timeout", 3, "x, y, z"}));
  // Equal counts rank by label.
  EXPECT_EQ(groups[1], (ErrorGroup{"exact", 2, concat(std::string(23, 'a'), ", ", std::string(25, 'b'))}));
  EXPECT_EQ(groups[1].Apps.size(), 50u);
  EXPECT_EQ(groups[2].Pattern, "long");
  EXPECT_EQ(groups[2].Apps, concat(std::string(23, 'a'), ", ", std::string(22, 'b'), "..."));
  EXPECT_EQ(groups[2].Apps.size(), 50u);
  EXPECT_EQ(groups[3], (ErrorGroup{"no apps", 0, ""}));
}

TEST(BuildErrorAnalysisTest, KeepsTheLargestTenAndEmptyGivesEmpty) {
  ErrorPatternTable table;
  for (int i = 0; i < 12; ++i) {
    auto& apps = table["label" + std::to_string(i)];
    for (int j = 0; j <= i; ++j) apps.insert("app" + std::to_string(j));
  }
  auto groups = buildErrorAnalysis(table, 10);
  ASSERT_EQ(groups.size(), 10u);
  EXPECT_EQ(groups.front().Pattern, "label11");
  EXPECT_EQ(groups.back().Pattern, "label2");
  EXPECT_TRUE(buildErrorAnalysis({}, 10).empty());
}

}  // namespace
}  // namespace quellhaven::dashboard

/*
 * Table tests for reading one hex digit and for decoding whole percent-encoded strings. Broken
 * escapes must give no result at all rather than a partly decoded text.
 */
#include "base/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quellhaven::base {
namespace {

TEST(PercentTest, HexDigitValues) {
  // The refused characters are mostly the direct neighbours of the accepted ranges, such as '/'
  // and ':' around the digits, to catch bounds that are off by one.
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(hexDigitValue(c), want) << int(c);
}

TEST(PercentTest, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string_view text;
    bool plusAsBlank;
    std::optional<std::string> want;
  };
  using namespace std::string_literals;
  // Results with a zero byte use the s suffix, which keeps the full length. An empty string is a
  // valid result and differs from nullopt. In "%2B+" the decoded plus stays and only the literal
  // one turns blank, giving "+ ".
  const Case cases[] = {
      {"", false, ""},
      {"plain/path", false, "plain/path"},
      {"/a%20b", false, "/a b"},
      {"%41%62%7a%7A", false, "Abzz"},
      {"%00", false, "\0"s},
      {"a%00b", false, "a\0b"s},
      {"%ff%FF", false, "\xff\xff"},
      {"%2541", false, "%41"},  // decoded once only
      {"%2F", false, "/"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B+", true, "+ "},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"a%", false, std::nullopt},
      {"a%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%g4", false, std::nullopt},
      {"ok%2", true, std::nullopt},
      {"%%41", false, std::nullopt},
      {"x%20%", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.text, PercentOptions{c.plusAsBlank}), c.want) << c.text << " plus:" << c.plusAsBlank;
  }
}

}  // namespace
}  // namespace quellhaven::base

#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace quellhaven::base {
namespace {

TEST(Utf8Test, RepairReplacesEachInvalidByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                               // cut sequence
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // one per byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
  };
  for (const auto& [in, want] : cases) {
    std::string text = in;
    repairUtf8(text);
    EXPECT_EQ(text, want);
  }
}

TEST(Utf8Test, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE2\x80\x8A\xE3\x80\x80", "x"},
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space stays
      {"x\xC2", "x\xC2"},                   // an invalid tail stops the trim
      {"\x85x", "\x85x"},                   // a bare continuation byte is not NEL
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimUnicodeSpace(in), want) << in;
}

}  // namespace
}  // namespace quellhaven::base

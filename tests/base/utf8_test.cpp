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

TEST(Utf8Test, PrefixEndsBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t length;
  };
  const Case cases[] = {
      {"abc", 5, 3},                          // shorter than the bound: whole
      {"abcdef", 4, 4},                       // ASCII: at the bound
      {"ab\xC3\xA9", 3, 2},                   // é (2 bytes) across the bound
      {"ab\xC3\xA9", 4, 4},                   // é ends at the bound
      {"a\xE2\x82\xAC" "b", 2, 1},            // € (3 bytes), one byte in
      {"a\xE2\x82\xAC" "b", 3, 1},            // two bytes in
      {"\xF0\x9F\x98\x80" "b", 3, 0},         // 😀 (4 bytes), three bytes in
      {"a\xFF\xFF" "b", 2, 2},                // invalid bytes: cut anywhere
      {"a\xC3" "b", 2, 2},                    // a lone lead byte is no character
      {"\xE2\x82\xAC", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8PrefixLength(c.text, c.max), c.length) << c.text << " at " << c.max;
}

}  // namespace
}  // namespace quellhaven::base

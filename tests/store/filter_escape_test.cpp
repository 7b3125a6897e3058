// Tests of the filter rules: which values become quoted literals, and the escaping of an
// expression (what stays, what becomes "+", and what becomes %XX).
#include "store/filter_escape.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quellhaven::store {
namespace {

// Escaping works byte by byte: letters, digits and "-", "_", ".", "~" stay, a space becomes "+",
// and each other byte tried here becomes "%" with two uppercase hex digits. So "é", the bytes C3
// A9, comes out as "%C3%A9".
TEST(EscapeFilter, EscapesAsAQueryComponent) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last row passes its length, 5, because a string built from the bare literal would end at
  // the leading zero byte and test only the empty value.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"random_id='abc'", "random_id%3D%27abc%27"},
      {"status='failed'&&nsapp~'home assistant'", "status%3D%27failed%27%26%26nsapp~%27home+assistant%27"},
      {"a b  c", "a+b++c"},
      {"100% \"quoted\"", "100%25+%22quoted%22"},
      {"x+y#z/?\\", "x%2By%23z%2F%3F%5C"},
      {"created>='2025-01-02 00:00:00'", "created%3E%3D%272025-01-02+00%3A00%3A00%27"},
      {"\xC3\xA9t\xE2\x82\xAC", "%C3%A9t%E2%82%AC"},
      {std::string("\x00\x7F\xFF\t\n", 5), "%00%7F%FF%09%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeFilter(c.in), c.out) << c.in;
}

// A literal is the value between single quotes, unchanged. A quote inside would end it early: "x'
// || id != '" would add a condition of its own to the filter. Double quotes and "&&" have no such
// effect between single quotes, so they pass.
TEST(FilterLiteral, QuotesSafeValuesAndRefusesQuotesAndBackslashes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  };
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"2025-01-02 00:00:00", "'2025-01-02 00:00:00'"},
      {"a\"b&&c~d", "'a\"b&&c~d'"},
      {"\xC3\xA9t\xE2\x82\xAC", "'\xC3\xA9t\xE2\x82\xAC'"},
      {"it's", std::nullopt},
      {"'", std::nullopt},
      {"back\\slash", std::nullopt},
      {"x' || id != '", std::nullopt},
  };
  for (const auto& c : cases) {
    auto literal = filterLiteral(c.in);
    if (c.out) {
      ASSERT_TRUE(literal) << c.in;
      EXPECT_EQ(*literal, *c.out) << c.in;
    } else {
      // A refusal is an error for the caller to handle, not a repaired value.
      ASSERT_FALSE(literal) << c.in;
      EXPECT_EQ(literal.error().message, "filter value holds a quote or backslash");
    }
  }
}

}  // namespace
}  // namespace quellhaven::store

// Tests of the filter rules: which values become quoted literals, and the escaping of an
// expression (what stays, what becomes "+", and what becomes %XX).
#include "store/filter_escape.hpp"

#include <gtest/gtest.h>


namespace quellhaven::store {
namespace {

// Letters, digits and "-_.~" stay and a space becomes "+", so a literal "+" must become %2B or it
// would read back as a space. Other bytes are encoded one at a time: the two bytes of "é" give
// %C3%A9.
TEST(EscapeFilter, EscapesAsAQueryComponent) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last row passes its length, 5, because a string built from the bare literal would end at
  // the leading NUL.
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

TEST(FilterLiteral, QuotesEveryValueSoThatItReadsBackAsIs) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the single quote and the backslash gain a backslash. Left alone, the backslash that ends
  // "ends in \" would escape the closing quote; the two characters \' become \\\' between the
  // quotes.
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"2025-01-02 00:00:00", "'2025-01-02 00:00:00'"},
      {"a\"b&&c~d", "'a\"b&&c~d'"},
      {"\xC3\xA9t\xE2\x82\xAC", "'\xC3\xA9t\xE2\x82\xAC'"},
      {"it's", "'it\\'s'"},
      {"'", "'\\''"},
      {"back\\slash", "'back\\\\slash'"},
      {"ends in \\", "'ends in \\\\'"},
      {"\\'", "'\\\\\\''"},
      {"x' || id != '", "'x\\' || id != \\''"},
      {"tab\\tn", "'tab\\\\tn'"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterLiteral(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quellhaven::store

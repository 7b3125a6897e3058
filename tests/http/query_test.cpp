#include "http/query.hpp"

#include <gtest/gtest.h>

namespace quellhaven::http {
namespace {

TEST(QueryTest, FirstValueDecoded) {
  EXPECT_EQ(queryValue("app=ng%20inx+x&app=second", "app"), "ng inx x");
  EXPECT_EQ(queryValue("a=1&b=2", "b"), "2");
  EXPECT_EQ(queryValue("a=1", "b"), "");
  EXPECT_EQ(queryValue("flag&x=1", "flag"), "");
  EXPECT_EQ(queryValue("x=%zz&x=ok", "x"), "ok");  // a broken escape drops that pair
  EXPECT_EQ(queryValue("x;y=1&x=2", "x"), "2");
  EXPECT_EQ(queryValue("st%61tus=failed", "status"), "failed");
  EXPECT_EQ(queryValue("s=%3Cscript%3E", "s"), "<script>");
}

TEST(QueryTest, LenientIntegers) {
  struct Case {
    const char* query;
    std::int64_t expected;
  } cases[] = {
      {"days=7", 7},          {"days=7abc", 7},     {"days=abc", 30},  {"days=", 30},
      {"", 30},               {"days=-5", -5},      {"days=+12", 12},  {"days=%20%209", 9},
      {"days=9223372036854775807", INT64_MAX},      {"days=9223372036854775808", 30},
      {"days=-9223372036854775808", INT64_MIN},     {"days=-9223372036854775809", 30},
      {"days=-", 30},         {"days=1.5", 1},      {"days=0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(queryInt(c.query, "days", 30), c.expected) << c.query;
}

TEST(QueryTest, IntegersSkipLeadingUnicodeWhiteSpace) {
  struct Case {
    const char* query;
    std::int64_t expected;
  } cases[] = {
      {"page=%C2%A07", 7},            // no-break space
      {"page=%E3%80%80%E2%80%83-2", -2},  // ideographic space, em space
      {"page=%09%0B%0C%0D%0A7", 7},    // ASCII white space, line feed included
      {"page=%C2%857", 7},            // next line
      {"page=%E2%80%A8%E2%80%A97", 7},  // line and paragraph separators
      {"page=+%C2%A0+3x", 3},         // "+" is a blank in a query
      {"page=%E2%80%8B7", 30},        // a zero-width space is not white space
      {"page=%C2%A0", 30},
      {"page=-%C2%A07", 30},          // nothing between the sign and the digits
      {"page=%A07", 30},              // a lone byte is not a character
  };
  for (const auto& c : cases) EXPECT_EQ(queryInt(c.query, "page", 30), c.expected) << c.query;
}

}  // namespace
}  // namespace quellhaven::http

/*
 * Compares the JSON text built by the string, number and document writers with exact expected
 * output. The two helpers append to an empty string, so each table row sees only its own value.
 * String results are also parsed by Boost.JSON, an independent check that the escapes are well
 * formed.
 */
#include "base/json_writer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quellhaven::base {
namespace {

std::string encodeString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string encodeNumber(double d) {
  std::string out;
  appendJsonNumber(out, d);
  return out;
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The raw literals hold the escape as plain characters, backslash included. Inputs with control
  // bytes or a zero byte give their length, since a zero would otherwise end the string early.
  // Angle brackets, ampersands, U+2028 and U+2029 are escaped although JSON does not demand it;
  // other valid UTF-8 passes through unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid bytes, one replacement each: stray continuation, truncated sequence,
      // overlong form, surrogate, code point past U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string got = encodeString(c.in);
    EXPECT_EQ(got, c.want) << "input bytes: " << c.in;
    // Whatever we write must be valid JSON.
    boost::system::error_code ec;
    boost::json::parse(got, ec);
    EXPECT_FALSE(ec) << got;
  }
}

TEST(JsonWriterTest, NumbersInShortestRoundTripForm) {
  struct Case {
    double in;
    std::string want;
  };
  // Pairs on both sides of the switch in notation: 1e20 is written out in full and 1e21 with an
  // exponent, 0.000001 in full and 1e-7 with an exponent.
  const Case cases[] = {
      {200.0 / 3.0, "66.66666666666667"},
      {100.0, "100"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeNumber(c.in), c.want) << c.in;
  // JSON has no literal for NaN, so null takes its place.
  EXPECT_EQ(encodeNumber(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonWriterTest, DocumentsKeepMemberOrderAndEndWithNewline) {
  JsonWriter w;
  // The chain never writes a comma itself; the writer must place them, also after empty
  // containers. The integer is -(2^53 + 1), which a double cannot hold, so a detour through
  // floating point would change its last digit.
  w.beginObject()
      .member("z", "last-declared-first")
      .member("a", std::int64_t{-9007199254740993})
      .key("list")
      .beginArray()
      .integer(1)
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .null()
      .boolean(false)
      .endArray()
      .member("rate", 12.5)
      .key("raw")
      .raw(R"({"x":1})")
      .endObject();
  EXPECT_EQ(std::move(w).finish(),
            "{\"z\":\"last-declared-first\",\"a\":-9007199254740993,\"list\":[1,{},[],null,false],"
            "\"rate\":12.5,\"raw\":{\"x\":1}}\n");

  JsonWriter top;
  top.beginArray().endArray();
  EXPECT_EQ(std::move(top).finish(), "[]\n");
}

}  // namespace
}  // namespace quellhaven::base

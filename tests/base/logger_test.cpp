#include "base/logger.hpp"

#include "support/coro.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

namespace quellhaven::base {
namespace {

TEST(LoggerTest, LinesCarryLocalTimePrefixAndNeverInterleave) {
  testing::CapturingLog captured;
  Logger& log = captured.logger();
  log.print("quellhaven listening on {}", ":8080");
  ASSERT_EQ(captured.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(captured.lines()[0],
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} quellhaven listening on :8080\n)")))
      << captured.lines()[0];

  // Each call arrives at the sink as one whole line, even from many threads at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.print("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 801u);
  std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{100}\n)");
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST(LoggerTest, ControlCharactersAndInvalidBytesAreEscapedOtherTextIsKept) {
  using namespace std::string_literals;
  struct Case {
    std::string message;
    std::string written;  // after the time prefix, before the line feed
  } cases[] = {
      {"plain text: a=1, b=\"2\"", "plain text: a=1, b=\"2\""},
      {"nsapp=evil\x1b[2J\x1b[31mred", "nsapp=evil\\x1b[2J\\x1b[31mred"},
      {"one\r\n2026/01/01 00:00:00 forged", "one\\x0d\\x0a2026/01/01 00:00:00 forged"},
      {"tab\there\vvt\fff\bbs", "tab\\x09here\\x0bvt\\x0cff\\x08bs"},
      {"nul\0end"s, "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi \xC2\x9B" "2J nel \xC2\x85 pad \xC2\x80", "csi \\xc2\\x9b2J nel \\xc2\\x85 pad \\xc2\\x80"},
      // Valid non-ASCII text, U+00A0 (the first after the C1 block) and separators stay as they are.
      {"\xC2\xA0 \xC3\xA9t\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\xC2\xA0 \xC3\xA9t\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"},
      // Bytes that are not valid UTF-8, each on its own.
      {"bad \xFF \x9B\x9B cut \xE2\x82", "bad \\xff \\x9b\\x9b cut \\xe2\\x82"},
      {"back\\slash \\x41", "back\\slash \\x41"},
      // One trailing line feed ends the line; a second one is escaped.
      {"ends with a newline\n", "ends with a newline"},
      {"two\n\n", "two\\x0a"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    testing::CapturingLog captured;
    captured.logger().line(c.message);
    ASSERT_EQ(captured.lines().size(), 1u);
    const std::string line = captured.lines()[0];
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.size() >= 20 && line.ends_with('\n'));
    EXPECT_EQ(line.substr(20, line.size() - 21), c.written);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
  // Formatted values go the same way.
  testing::CapturingLog captured;
  captured.logger().print("telemetry accepted nsapp={} status={}", "x\r\ny", "sucess");
  ASSERT_EQ(captured.lines().size(), 1u);
  EXPECT_TRUE(captured.lines()[0].ends_with(" telemetry accepted nsapp=x\\x0d\\x0ay status=sucess\n"))
      << captured.lines()[0];
}

}  // namespace
}  // namespace quellhaven::base

#include "base/logger.hpp"

#include "support/coro.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quellhaven::base

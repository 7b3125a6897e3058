// Retry-After values as a busy store or a proxy in front of it sends them.
#include "store/retry_after.hpp"

#include <gtest/gtest.h>

namespace quellhaven::store {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfterTest, ReadsSecondsAndDatesCappedAndRefusesTheRest) {
  // 2027-01-03 21:40:00 UTC
  const auto now = std::chrono::system_clock::from_time_t(1799012400);
  const struct {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"0", 0s},
      {"120", 120s},
      {" 7 ", 7s},
      {"3600", 3600s},
      {"99999999999999999999", kMaxRetryAfter},
      {"Sun, 03 Jan 2027 21:41:30 GMT", 90s},
      {"Sun, 03 Jan 2027 21:00:00 GMT", 0s},
      {"Mon, 04 Jan 2027 21:40:00 GMT", kMaxRetryAfter},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 03 Jan 2027 21:41:30 CET", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << c.value;
}

}  // namespace
}  // namespace quellhaven::store

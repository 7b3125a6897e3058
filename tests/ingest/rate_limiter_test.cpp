#include "ingest/rate_limiter.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace quellhaven::ingest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A limiter on a hand-moved clock.
struct Fixture {
  explicit Fixture(std::int64_t rpm = 60, std::int64_t burst = 20) {
    RateLimiterOptions options;
    options.rpm = rpm;
    options.burst = burst;
    options.clock = [this] { return now; };
    limiter = std::make_unique<RateLimiter>(std::move(options));
  }

  int allowedOf(int requests, std::string_view key = "k") {
    int allowed = 0;
    for (int i = 0; i < requests; ++i) allowed += limiter->Allow(key) ? 1 : 0;
    return allowed;
  }

  Clock::time_point now = Clock::time_point{} + 1000h;
  std::unique_ptr<RateLimiter> limiter;
};

TEST(RateLimiterTest, TwentyPerWindowThenANewWindowAfterItsEnd) {
  Fixture f;
  EXPECT_EQ(f.allowedOf(20), 20);
  EXPECT_FALSE(f.limiter->Allow("k"));
  // The window ends 60 s after its first request; at exactly that instant it still holds.
  f.now += 60s;
  EXPECT_FALSE(f.limiter->Allow("k"));
  f.now += 1ns;
  EXPECT_EQ(f.allowedOf(21), 20) << "a fresh window with 20 tokens";
}

TEST(RateLimiterTest, RefusalsDoNotExtendTheWindow) {
  Fixture f;
  EXPECT_EQ(f.allowedOf(20), 20);
  for (int second = 1; second <= 60; ++second) {
    f.now += 1s;
    EXPECT_FALSE(f.limiter->Allow("k")) << second;
  }
  f.now += 1ms;
  EXPECT_TRUE(f.limiter->Allow("k"));
}

TEST(RateLimiterTest, AllowanceIsTheSmallerOfRpmAndBurst) {
  const struct {
    std::int64_t rpm, burst;
    int allowed;  // of 30 requests in one window
    std::size_t buckets;
  } cases[] = {
      {5, 20, 5, 1},    // rpm below burst
      {60, 20, 20, 1},  // defaults
      {60, 0, 0, 1},    // burst 0: everything refused
      {0, 20, 30, 0},   // limiting off: no bucket is made
      {-1, 20, 30, 0},
  };
  for (const auto& c : cases) {
    Fixture f(c.rpm, c.burst);
    EXPECT_EQ(f.allowedOf(30), c.allowed) << c.rpm << "/" << c.burst;
    EXPECT_EQ(f.limiter->size(), c.buckets) << c.rpm << "/" << c.burst;
  }
}

TEST(RateLimiterTest, KeysHaveIndependentWindows) {
  Fixture f;
  EXPECT_EQ(f.allowedOf(20, "a"), 20);
  f.now += 30s;
  EXPECT_EQ(f.allowedOf(21, "b"), 20);
  f.now += 31s;  // a's window is over, b's is not
  EXPECT_TRUE(f.limiter->Allow("a"));
  EXPECT_FALSE(f.limiter->Allow("b"));
}

TEST(RateLimiterTest, SweepDropsOnlyBucketsStaleForTwoWindows) {
  Fixture f;
  f.limiter->Allow("old");
  f.now += 30s;
  f.limiter->Allow("new");
  // "old" ends at +60 s and becomes removable after +180 s; "new" after +210 s.
  f.now += 150s;  // +180 s
  f.limiter->sweep();
  EXPECT_EQ(f.limiter->size(), 2u) << "exactly at the limit nothing goes";
  f.now += 1ms;
  f.limiter->sweep();
  EXPECT_EQ(f.limiter->size(), 1u);
  f.now += 30s;
  f.limiter->sweep();
  EXPECT_EQ(f.limiter->size(), 0u);
  // A swept key starts over with a full window.
  EXPECT_EQ(f.allowedOf(21, "old"), 20);
}

TEST(RateLimiterTest, SweepTaskRunsOnTheLoopAndStopsWithTheLimiter) {
  boost::asio::io_context io;
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  RateLimiterOptions options;
  options.cleanInt = 20ms;
  options.window = 1ms;
  options.clock = [now] { return *now; };
  auto limiter = std::make_unique<RateLimiter>(options);
  limiter->startCleanup(io.get_executor());
  limiter->Allow("k");
  *now += 10ms;  // stale: the window ended more than 2 windows ago
  io.run_for(100ms);
  EXPECT_EQ(limiter->size(), 0u);
  limiter.reset();
  // With the limiter gone the task ends, so the loop runs out of work.
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace quellhaven::ingest

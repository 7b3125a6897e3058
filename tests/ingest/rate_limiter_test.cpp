#include "ingest/rate_limiter.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

namespace quellhaven::ingest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A limiter on a hand-moved clock.
struct Fixture {
  explicit Fixture(std::int64_t rpm = 60, std::int64_t burst = 20,
                   std::size_t maxBuckets = RateLimiterOptions{}.maxBuckets) {
    RateLimiterOptions options;
    options.rpm = rpm;
    options.burst = burst;
    options.maxBuckets = maxBuckets;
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

// Decisions made elsewhere (the shared limiter's) are charged to the window this limiter
// would decide from, so it goes on from them rather than from a fresh allowance.
TEST(RateLimiterTest, ChargedDecisionsCountInTheWindow) {
  const struct {
    const char* name;
    int allowedCharges;
    bool refusedCharge;  // one refusal charged after them
    int allowedAfter;    // of 30 requests decided here, in the same window
  } cases[] = {
      {"10 allowed", 10, false, 10},
      {"20 allowed", 20, false, 0},
      {"more allowed than the allowance", 25, false, 0},
      {"a refusal", 0, true, 0},
      {"3 allowed and a refusal", 3, true, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (int i = 0; i < c.allowedCharges; ++i) f.limiter->Charge("k", true);
    if (c.refusedCharge) f.limiter->Charge("k", false);
    f.now += 30s;
    EXPECT_EQ(f.allowedOf(30), c.allowedAfter) << c.name;
    // The window began with the first charge; once it is over the key starts afresh.
    f.now += 30s + 1ns;
    EXPECT_EQ(f.allowedOf(30), 20) << c.name;
    EXPECT_EQ(f.limiter->size(), 1u) << c.name;
  }
  // Limiting off: nothing to charge, no bucket made.
  Fixture off(0, 20);
  off.limiter->Charge("k", true);
  off.limiter->Charge("k", false);
  EXPECT_EQ(off.limiter->size(), 0u);
}

// A charge lands in the window already running: one allowed locally, 19 charged, then none.
TEST(RateLimiterTest, ChargesAndLocalDecisionsShareOneWindow) {
  Fixture f;
  EXPECT_TRUE(f.limiter->Allow("k"));
  f.now += 20s;
  for (int i = 0; i < 19; ++i) f.limiter->Charge("k", true);
  EXPECT_FALSE(f.limiter->Allow("k"));
  f.now += 40s + 1ns;  // 60 s after the first request
  EXPECT_TRUE(f.limiter->Allow("k"));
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

TEST(RateLimiterTest, DistinctKeysKeepDistinctBuckets) {
  const std::string longKey(65536, 'x');
  std::string longKeyOtherEnd = longKey;
  longKeyOtherEnd.back() = 'y';
  std::string longKeyOtherStart = longKey;
  longKeyOtherStart.front() = 'y';
  const struct {
    std::string a, b;
  } pairs[] = {
      {"10.0.0.1", "10.0.0.10"},
      {"k", "k "},
      {"k", std::string("k\0", 2)},
      {"", "missing"},
      {longKey, longKeyOtherEnd},
      {longKey, longKeyOtherStart},
      {longKey, longKey.substr(0, 65535)},
  };
  for (const auto& p : pairs) {
    Fixture f(1, 1);
    EXPECT_TRUE(f.limiter->Allow(p.a)) << p.a.size() << " bytes";
    EXPECT_FALSE(f.limiter->Allow(p.a)) << p.a.size() << " bytes";
    EXPECT_TRUE(f.limiter->Allow(p.b)) << p.b.size() << " bytes: shares a's bucket";
    EXPECT_EQ(f.limiter->size(), 2u);
  }
}

// A sender may make its key as long as a header field can be: the limiter keeps a fixed-size
// digest of it, not the key.
TEST(RateLimiterTest, LongKeysCostNoMoreThanShortOnes) {
  Fixture f(60, 20, 1000);
  std::size_t empty = f.limiter->bytesHeld();
  std::string key(65536, 'k');
  for (int i = 0; i < 200; ++i) {
    key.replace(0, 8, fmt::format("{:08}", i));
    EXPECT_TRUE(f.limiter->Allow(key));
  }
  EXPECT_EQ(f.limiter->size(), 200u);
  std::size_t held = f.limiter->bytesHeld() - empty;
  EXPECT_LT(held, 200u * 1024) << "bytes held for 200 keys of 64 KiB";
  key.replace(0, 8, fmt::format("{:08}", 7));
  EXPECT_EQ(f.allowedOf(20, key), 19) << "key 7 kept its window";
}

TEST(RateLimiterTest, BucketCountIsCappedOldestWindowFirst) {
  Fixture f(1, 1, 3);
  EXPECT_EQ(f.allowedOf(1, "a") + f.allowedOf(1, "b") + f.allowedOf(1, "c"), 3);
  f.now += 1s;
  EXPECT_TRUE(f.limiter->Allow("d")) << "a new sender is let in when the table is full";
  EXPECT_EQ(f.limiter->size(), 3u);
  // "a" had the oldest window and was dropped for "d": it starts over (and "b" goes for it).
  EXPECT_TRUE(f.limiter->Allow("a"));
  EXPECT_FALSE(f.limiter->Allow("c"));
  EXPECT_FALSE(f.limiter->Allow("d"));
  EXPECT_FALSE(f.limiter->Allow("a"));
  EXPECT_TRUE(f.limiter->Allow("b"));
  EXPECT_EQ(f.limiter->size(), 3u);

}

TEST(RateLimiterTest, AWindowStartedAnewCountsAsTheNewest) {
  Fixture f(1, 1, 3);
  EXPECT_EQ(f.allowedOf(1, "a") + f.allowedOf(1, "b") + f.allowedOf(1, "c"), 3);
  f.now += 61s;
  EXPECT_TRUE(f.limiter->Allow("a")) << "a's window ended; it starts a new one";
  EXPECT_TRUE(f.limiter->Allow("d"));  // drops "b", whose window is now the oldest
  EXPECT_FALSE(f.limiter->Allow("a")) << "a's new window was kept";
  EXPECT_EQ(f.limiter->size(), 3u);
}

TEST(RateLimiterTest, ManyDistinctKeysStayWithinTheCap) {
  Fixture f(60, 1, 1000);
  for (int i = 0; i < 10000; ++i) {
    EXPECT_TRUE(f.limiter->Allow(fmt::format("sender-{}", i))) << i;
    if (i % 10 == 0) f.now += 1ms;
  }
  EXPECT_EQ(f.limiter->size(), 1000u);
  // The newest thousand are the ones kept.
  int refused = 0;
  for (int i = 9000; i < 10000; ++i) refused += f.limiter->Allow(fmt::format("sender-{}", i)) ? 0 : 1;
  EXPECT_EQ(refused, 1000);
  EXPECT_TRUE(f.limiter->Allow("sender-0")) << "dropped long ago: a fresh window";
}

TEST(RateLimiterTest, DefaultCapIsOneMillionBuckets) {
  EXPECT_EQ(RateLimiterOptions{}.maxBuckets, 1000000u);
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

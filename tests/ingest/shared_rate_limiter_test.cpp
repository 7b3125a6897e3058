// SharedRateLimiter against a real redis-server: two limiters stand for two instances of the
// service; the server is stopped and started again under them. And against a Redis that takes
// the connection and never answers.
#include "ingest/shared_rate_limiter.hpp"

#include "cache/scripted_redis.hpp"
#include "redis/redis_start.hpp"
#include "support/coro.hpp"
#include "support/redis_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace quellhaven::ingest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWindow = 600ms;

struct Pipeline {
  std::unique_ptr<redis::RedisPipeline> pipeline;
  bool reachable = false;
};

// The pipeline one instance would build from `url` at start.
Pipeline pipelineTo(asio::io_context& io, const std::string& url, std::chrono::milliseconds batchTimeout = 100ms) {
  auto started = redis::startRedis(url, 2s);
  EXPECT_FALSE(started.addresses.empty()) << started.error.message;
  redis::PipelineOptions options;
  options.batchTimeout = batchTimeout;
  return {std::make_unique<redis::RedisPipeline>(std::vector<asio::any_io_executor>{io.get_executor()},
                                                 started.endpoint, started.addresses, options),
          started.problem == redis::StartedRedis::Problem::none};
}

// One instance: its own local limiter, its own Redis client, one shared server.
struct Instance {
  Instance(asio::io_context& io, const std::string& url, testing::CapturingLog& log, std::int64_t allowance,
           std::int64_t rpm = 60, std::chrono::milliseconds window = kWindow) {
    RateLimiterOptions localOptions;
    localOptions.rpm = rpm;
    localOptions.burst = allowance;
    localOptions.window = window;
    local = std::make_unique<RateLimiter>(localOptions);
    auto redis = pipelineTo(io, url);
    SharedRateLimitOptions options;
    options.rpm = rpm;
    options.burst = allowance;
    options.window = window;
    options.retryAfter = 100ms;
    shared = std::make_unique<SharedRateLimiter>(std::move(redis.pipeline), *local, log.logger(), options,
                                                 redis.reachable);
  }

  std::unique_ptr<RateLimiter> local;
  std::unique_ptr<SharedRateLimiter> shared;
};

class SharedRateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    redis_.emplace();
  }

  bool allow(Instance& instance, std::string_view key) {
    auto decided = testing::runFor(io_, instance.shared->Allow(base::Context::background(), key));
    io_.restart();
    return decided.value_or(false);
  }

  // Sends `count` requests of `key`, alternating between the instances; the allowed ones.
  int allowedAlternating(std::vector<Instance*> instances, std::string_view key, int count) {
    int allowed = 0;
    for (int i = 0; i < count; ++i) allowed += allow(*instances[i % instances.size()], key) ? 1 : 0;
    return allowed;
  }

  asio::io_context io_;
  testing::CapturingLog log_;
  std::optional<testing::RedisServer> redis_;
};

TEST_F(SharedRateLimiterTest, InstancesShareOneWindowPerSender) {
  Instance a(io_, redis_->url(), log_, 5);
  Instance b(io_, redis_->url(), log_, 5);
  // Refusals keep coming during the window and do not extend it.
  EXPECT_EQ(allowedAlternating({&a, &b}, "203.0.113.7", 12), 5);
  EXPECT_EQ(allowedAlternating({&a, &b}, "198.51.100.1", 3), 3) << "another sender has its own window";
  EXPECT_EQ(allowedAlternating({&b, &a}, "203.0.113.7", 3), 0);
  std::this_thread::sleep_for(kWindow + 100ms);
  EXPECT_EQ(allowedAlternating({&a, &b}, "203.0.113.7", 8), 5) << "a fresh window after the last one ended";
  // A key of any length costs one fixed-size Redis key.
  EXPECT_TRUE(allow(a, std::string(20000, 'k')));
  EXPECT_TRUE(a.shared->shared());
  EXPECT_EQ(log_.text(), "");
}

TEST_F(SharedRateLimiterTest, AllowanceRulesMatchTheLocalLimiter) {
  struct Case {
    std::int64_t rpm, burst;
    int allowedOf8;
  };
  const Case cases[] = {{60, 3, 3}, {2, 20, 2}, {0, 20, 8}, {-1, 0, 8}, {60, 0, 0}};
  int sender = 0;
  for (const auto& c : cases) {
    Instance instance(io_, redis_->url(), log_, c.burst, c.rpm);
    EXPECT_EQ(allowedAlternating({&instance}, "sender-" + std::to_string(sender++), 8), c.allowedOf8)
        << "rpm " << c.rpm << " burst " << c.burst;
    // Every decision Redis made is charged to the local limiter: one window for the sender,
    // unless limiting is off or allows nothing (then Redis is not asked either).
    const bool limited = c.rpm > 0 && std::min(c.rpm, c.burst) > 0;
    EXPECT_EQ(instance.local->size(), limited ? 1u : 0u) << "rpm " << c.rpm << " burst " << c.burst;
  }
}

TEST_F(SharedRateLimiterTest, ForgottenScriptIsSentAgainAndAWindowWithoutExpiryGetsOne) {
  Instance a(io_, redis_->url(), log_, 3);
  EXPECT_TRUE(allow(a, "sender"));
  auto client = pipelineTo(io_, redis_->url()).pipeline;
  auto run = [&](std::vector<std::string> args) {
    auto reply = testing::runFor(io_, client->command(base::Context::background().withTimeout(2s), std::move(args)));
    io_.restart();
    EXPECT_TRUE(reply && *reply);
    return reply && *reply ? **reply : redis::RedisReply{};
  };
  // A restarted server has no scripts cached; simulate that on the running one.
  run({"SCRIPT", "FLUSH"});
  EXPECT_TRUE(allow(a, "sender"));
  // Something took the window's expiry away: the sender is refused, but not for ever.
  const std::string key = run({"EVAL", "return redis.call('KEYS', 'quellhaven:rate:*')[1]", "0"}).text;
  ASSERT_FALSE(key.empty());
  run({"PERSIST", key});
  EXPECT_EQ(run({"PTTL", key}).integer, -1);
  EXPECT_EQ(allowedAlternating({&a}, "sender", 3), 1);
  EXPECT_GT(run({"PTTL", key}).integer, 0);
  EXPECT_TRUE(a.shared->shared()) << log_.text();
}

TEST_F(SharedRateLimiterTest, LocalLimitsWhileRedisIsDownSharedAgainOnceItIsBack) {
  Instance a(io_, redis_->url(), log_, 3);
  Instance b(io_, redis_->url(), log_, 3);
  const unsigned short port = redis_->port();
  EXPECT_EQ(allowedAlternating({&a, &b}, "sender", 2), 2);

  redis_->stop();
  redis_.reset();
  // Each instance now counts alone, going on from its own share of the window: each saw 1 of
  // the 3, so 2 more each, then refusals.
  EXPECT_EQ(allowedAlternating({&a, &b}, "sender", 10), 4);
  EXPECT_FALSE(a.shared->shared());
  EXPECT_FALSE(b.shared->shared());
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u) << log_.text();
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" WARN: redis rate limit failed, using local rate limits: redis "), std::string::npos) << line;
  }

  redis_.emplace("", port);
  std::this_thread::sleep_for(150ms);  // past retryAfter
  EXPECT_EQ(allowedAlternating({&a, &b}, "another sender", 2), 2);
  EXPECT_TRUE(a.shared->shared());
  EXPECT_TRUE(b.shared->shared());
  EXPECT_EQ(allowedAlternating({&a, &b}, "another sender", 6), 1) << "one shared window again";
  lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u) << log_.text();
  EXPECT_NE(lines[2].find(" INFO: redis rate limit answering again, using shared rate limits"), std::string::npos);
  EXPECT_NE(lines[3].find(" INFO: redis rate limit answering again, using shared rate limits"), std::string::npos);
}

// Losing Redis in the middle of a window must not hand the sender a fresh allowance: the
// instance's local limiter has been charged with what Redis decided.
TEST_F(SharedRateLimiterTest, RedisLostMidWindowLeavesOnlyTheRestOfTheAllowance) {
  constexpr auto kLongWindow = std::chrono::milliseconds(30000);
  Instance a(io_, redis_->url(), log_, 20, 60, kLongWindow);
  EXPECT_EQ(allowedAlternating({&a}, "sender", 10), 10);
  EXPECT_TRUE(a.shared->shared());
  redis_->stop();
  redis_.reset();
  EXPECT_EQ(allowedAlternating({&a}, "sender", 30), 10) << "20 in the window, 10 of them already used";
  EXPECT_FALSE(a.shared->shared());
  EXPECT_TRUE(allow(a, "another sender")) << "other senders keep their own windows";
}

// With two instances each local limiter sees only its share; a refusal from Redis, though,
// says the sender's whole allowance is gone, so the instance that saw it allows no more.
TEST_F(SharedRateLimiterTest, RefusalFromRedisLeavesTheLocalWindowSpent) {
  constexpr auto kLongWindow = std::chrono::milliseconds(30000);
  Instance a(io_, redis_->url(), log_, 20, 60, kLongWindow);
  Instance b(io_, redis_->url(), log_, 20, 60, kLongWindow);
  EXPECT_EQ(allowedAlternating({&a, &b}, "sender", 20), 20);
  EXPECT_EQ(allowedAlternating({&a}, "sender", 2), 0);
  redis_->stop();
  redis_.reset();
  EXPECT_EQ(allowedAlternating({&a}, "sender", 5), 0) << "a was refused by Redis";
  EXPECT_EQ(allowedAlternating({&b}, "sender", 15), 10) << "b saw 10 allowed and no refusal";
}

TEST(SharedRateLimiterStallTest, StalledRedisCostsOneShortWaitThenDecisionsAreLocal) {
  std::atomic<int> commands{0};
  testing::ScriptedRedis stalled([&](const std::vector<std::string>& command) {
    if (command[0] == "PING") return testing::RedisScriptReply{"+PONG\r\n"};
    ++commands;
    return testing::RedisScriptReply{.stall = true};
  });
  asio::io_context io;
  testing::CapturingLog log;
  RateLimiter local(RateLimiterOptions{.rpm = 60, .burst = 2});
  auto redis = pipelineTo(io, stalled.url(), 200ms);
  ASSERT_TRUE(redis.reachable);
  SharedRateLimitOptions options;
  options.burst = 2;
  options.commandTimeout = 200ms;
  options.retryAfter = 5s;
  SharedRateLimiter shared(std::move(redis.pipeline), local, log.logger(), options);

  std::vector<bool> decisions;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    decisions.push_back(testing::runFor(io, shared.Allow(base::Context::background(), "sender")).value_or(false));
    io.restart();
  }
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(decisions, (std::vector<bool>{true, true, false, false}));
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s) << "only the first decision waits on the stalled server";
  EXPECT_EQ(commands.load(), 1);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.lines()[0].find("WARN: redis rate limit failed, using local rate limits: redis "),
            std::string::npos)
      << log.text();
}

// Charging the local limiter never turns a decision of Redis around: a Redis that allows
// every request (as one whose window began after this instance's local one would) is obeyed;
// once it fails, the local window, used up by the charges, refuses.
TEST(SharedRateLimiterChargeTest, LocalChargeNeverRefusesWhatRedisAllowed) {
  std::atomic<bool> failing{false};
  testing::ScriptedRedis redis([&](const std::vector<std::string>& command) {
    if (command[0] == "PING") return testing::RedisScriptReply{"+PONG\r\n"};
    if (failing) return testing::RedisScriptReply{"-ERR out of order\r\n"};
    return testing::RedisScriptReply{":1\r\n"};
  });
  asio::io_context io;
  testing::CapturingLog log;
  RateLimiter local(RateLimiterOptions{.rpm = 60, .burst = 5});
  auto pipeline = pipelineTo(io, redis.url());
  ASSERT_TRUE(pipeline.reachable);
  SharedRateLimitOptions options;
  options.burst = 5;
  options.retryAfter = 60s;
  SharedRateLimiter shared(std::move(pipeline.pipeline), local, log.logger(), options);
  auto allowed = [&](int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
      n += testing::runFor(io, shared.Allow(base::Context::background(), "sender")).value_or(false) ? 1 : 0;
      io.restart();
    }
    return n;
  };
  EXPECT_EQ(allowed(8), 8);
  failing = true;
  EXPECT_EQ(allowed(3), 0);
  EXPECT_FALSE(shared.shared());
}

}  // namespace
}  // namespace quellhaven::ingest

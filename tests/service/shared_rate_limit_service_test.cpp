// Two service processes behind one Redis with RATE_LIMIT_REDIS: a sender that alternates between
// them gets one allowance per window, not one per instance; while Redis is down each instance
// limits alone, from what it saw of the window, and keeps answering; once Redis is back the
// limit is shared again.
#include "support/service_process.hpp"

#include "redis/redis_client.hpp"
#include "redis/redis_start.hpp"
#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/redis_server.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quellhaven {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

constexpr int kAllowance = 4;

class SharedRateLimitServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    pb_.clearRecords();
    redis_.emplace();
    redisPort_ = redis_->port();
  }

  std::map<std::string, std::string> env() const {
    auto settings = pb_.serviceEnv();
    settings.insert({{"RATE_LIMIT_REDIS", "true"},
                     {"REDIS_URL", redis_->url()},
                     {"RATE_LIMIT_RPM", "60"},
                     {"RATE_BURST", std::to_string(kAllowance)},
                     {"RATE_KEY_MODE", "header"}});
    return settings;
  }

  // `count` reports of `sender`, alternating between the services: their statuses in order.
  std::string post(std::vector<const ServiceProcess*> services, const std::string& sender, int count) {
    std::string statuses;
    for (int i = 0; i < count; ++i) {
      std::string body = testing::reportJson(fmt::format("{}-{}-{}", sender, reports_++, i), "installing");
      std::string request = fmt::format(
          "POST /telemetry HTTP/1.1\r\nHost: localhost\r\nX-Telemetry-Key: {}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          sender, body.size(), body);
      auto answer = services[i % services.size()]->send(request);
      statuses += (statuses.empty() ? "" : " ") + std::to_string(answer.status);
    }
    return statuses;
  }

  // Runs one Redis command on the test's own client.
  std::optional<redis::RedisReply> redisCommand(std::vector<std::string> args) {
    boost::asio::io_context io;
    auto started = redis::startRedis(redis_->url(), 2s);
    if (started.addresses.empty()) return std::nullopt;
    auto client = std::make_unique<redis::RedisClient>(io.get_executor(), started.endpoint, started.addresses);
    auto reply = testing::runFor(io, client->command(base::Context::background().withTimeout(2s), std::move(args)));
    if (!reply || !*reply) return std::nullopt;
    return **reply;
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  std::optional<testing::RedisServer> redis_;
  unsigned short redisPort_ = 0;
  int reports_ = 0;
};

std::string repeated(const std::string& status, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (out.empty() ? "" : " ") + status;
  return out;
}

TEST_F(SharedRateLimitServiceTest, OneAllowancePerWindowAcrossInstances) {
  ServiceProcess a(env());
  ServiceProcess b(env());
  for (auto* service : {&a, &b}) {
    EXPECT_NE(service->output().find("INFO: connected to Redis for rate limiting"), std::string::npos)
        << service->output();
  }
  EXPECT_EQ(post({&a, &b}, "sender-1", 8), repeated("202", kAllowance) + " " + repeated("429", 4));

  // The window lives in Redis with its 60-second expiry; once it has run out the sender starts
  // a fresh one (here it is made to run out now).
  auto keys = redisCommand({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "quellhaven:rate:*"});
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->integer, 1);
  auto first = redisCommand({"EVAL", "return redis.call('KEYS', ARGV[1])[1]", "0", "quellhaven:rate:*"});
  ASSERT_TRUE(first.has_value());
  const std::string key = first->text;
  EXPECT_EQ(key.size(), std::string("quellhaven:rate:").size() + 32);
  auto ttl = redisCommand({"PTTL", key});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 50000);
  EXPECT_LE(ttl->integer, 60000);
  ASSERT_TRUE(redisCommand({"PEXPIRE", key, "1"}).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(post({&b, &a}, "sender-1", 6), repeated("202", kAllowance) + " 429 429");
}

TEST_F(SharedRateLimitServiceTest, LocalLimitsWhileRedisIsDownAndSharedAgainAfter) {
  ServiceProcess a(env());
  ServiceProcess b(env());
  EXPECT_EQ(post({&a, &b}, "sender-2", 2), "202 202");

  redis_->stop();
  redis_.reset();
  // Each instance counts alone now, going on from its share of the window (one report each),
  // not from a fresh allowance; nothing answers 5xx.
  EXPECT_EQ(post({&a, &b}, "sender-2", 12), repeated("202", 2 * (kAllowance - 1)) + " " + repeated("429", 6));
  for (auto* service : {&a, &b}) {
    std::string output = service->output();
    auto first = output.find("WARN: redis rate limit failed, using local rate limits: ");
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find("WARN: redis rate limit failed", first + 1), std::string::npos) << "logged once";
  }

  redis_.emplace("", redisPort_);
  std::this_thread::sleep_for(1200ms);  // past the pause between tries of a failing Redis
  EXPECT_EQ(post({&a, &b}, "sender-3", 8), repeated("202", kAllowance) + " " + repeated("429", 4));
  for (auto* service : {&a, &b}) {
    EXPECT_NE(service->output().find("INFO: redis rate limit answering again, using shared rate limits"),
              std::string::npos)
        << service->output();
  }
}

TEST_F(SharedRateLimitServiceTest, UnusableRedisURLLeavesLocalLimits) {
  auto settings = env();
  settings["REDIS_URL"] = "http://127.0.0.1:1";
  ServiceProcess service(settings);
  EXPECT_NE(service.output().find("WARN: invalid redis URL, using local rate limits: "), std::string::npos)
      << service.output();
  EXPECT_EQ(post({&service}, "sender-4", kAllowance + 1), repeated("202", kAllowance) + " 429");
}

}  // namespace
}  // namespace quellhaven

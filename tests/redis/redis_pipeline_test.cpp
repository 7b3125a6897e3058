// RedisPipeline against a real redis-server: concurrent commands share one connection per loop
// and each gets its own reply; a restarted server costs no failure; a stalled one fails the
// batch within its bound.
#include "redis/redis_pipeline.hpp"

#include "cache/scripted_redis.hpp"
#include "redis/redis_start.hpp"
#include "support/coro.hpp"
#include "support/redis_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace quellhaven::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<RedisPipeline> pipelineTo(asio::io_context& io, const std::string& url,
                                          std::chrono::milliseconds batchTimeout = 500ms) {
  auto started = startRedis(url, 2s);
  EXPECT_FALSE(started.addresses.empty()) << started.error.message;
  PipelineOptions options;
  options.batchTimeout = batchTimeout;
  return std::make_unique<RedisPipeline>(std::vector<asio::any_io_executor>{io.get_executor()}, started.endpoint,
                                         started.addresses, options);
}

// Runs `count` INCRs of one key at once; the integer replies, in completion order.
std::vector<long long> concurrentIncrements(asio::io_context& io, RedisPipeline& pipeline, int count) {
  std::vector<long long> replies;
  int finished = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<std::string> incr{"INCR", "counter"};
          auto reply = co_await pipeline.command(base::Context::background().withTimeout(5s), std::move(incr));
          if (reply && reply->kind == RedisReply::Kind::integer) replies.push_back(reply->integer);
          ++finished;
        },
        asio::detached);
  }
  io.run_for(10s);
  io.restart();
  EXPECT_EQ(finished, count);
  return replies;
}

long long connectionsReceived(asio::io_context& io, RedisPipeline& pipeline) {
  auto info = testing::runFor(io, pipeline.command(base::Context::background().withTimeout(2s), {"INFO", "stats"}));
  io.restart();
  if (!info || !*info) return -1;
  const std::string& text = (*info)->text;
  auto at = text.find("total_connections_received:");
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + 27));
}

TEST(RedisPipelineTest, ConcurrentCommandsShareOneConnectionAndEachGetsItsReply) {
  if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  testing::RedisServer server("pipeline-pw");
  asio::io_context io;
  auto pipeline = pipelineTo(io, server.url());
  const long long before = connectionsReceived(io, *pipeline);  // the start-up PING's and this one's

  auto replies = concurrentIncrements(io, *pipeline, 500);
  ASSERT_EQ(replies.size(), 500u);
  EXPECT_EQ(std::set<long long>(replies.begin(), replies.end()).size(), 500u) << "every reply went to one caller";
  EXPECT_EQ(*std::max_element(replies.begin(), replies.end()), 500);
  EXPECT_EQ(connectionsReceived(io, *pipeline), before) << "no connection beyond the first";

  // An error reply is a reply, and the line stays in step after it.
  auto wrongType = testing::runFor(io, pipeline->command(base::Context::background().withTimeout(2s),
                                                         {"LPUSH", "counter", "x"}));
  io.restart();
  ASSERT_TRUE(wrongType && *wrongType);
  EXPECT_EQ((*wrongType)->kind, RedisReply::Kind::error);
  auto after = testing::runFor(io, pipeline->command(base::Context::background().withTimeout(2s), {"INCR", "counter"}));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->integer, 501);
}

TEST(RedisPipelineTest, RestartedServerIsReconnectedWithoutAFailure) {
  if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  std::optional<testing::RedisServer> server;
  server.emplace();
  const unsigned short port = server->port();
  asio::io_context io;
  auto pipeline = pipelineTo(io, server->url());
  EXPECT_EQ(concurrentIncrements(io, *pipeline, 3).size(), 3u);
  server->stop();
  server.emplace("", port);
  EXPECT_EQ(concurrentIncrements(io, *pipeline, 3).size(), 3u);
}

TEST(RedisPipelineTest, StalledServerFailsTheBatchWithinItsBoundAndTheCallerByItsDeadline) {
  testing::ScriptedRedis stalled([](const std::vector<std::string>& command) {
    if (command[0] == "PING") return testing::RedisScriptReply{"+PONG\r\n"};
    return testing::RedisScriptReply{.stall = true};
  });
  asio::io_context io;
  auto pipeline = pipelineTo(io, stalled.url(), 300ms);
  struct Case {
    std::chrono::milliseconds callerDeadline, atLeast, below;
  };
  for (const Case& c : {Case{5s, 300ms, 2s}, Case{100ms, 100ms, 280ms}}) {
    // Timed inside: the loop itself runs on until the stalled batch has failed.
    auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    auto timed = [&]() -> asio::awaitable<base::Result<RedisReply>> {
      std::vector<std::string> get{"GET", "k"};
      auto got = co_await pipeline->command(base::Context::background().withTimeout(c.callerDeadline), std::move(get));
      took = std::chrono::steady_clock::now() - began;
      co_return got;
    };
    auto reply = testing::runFor(io, timed());
    io.restart();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_NE(reply->error().message.find("redis "), std::string::npos) << reply->error().message;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
}  // namespace quellhaven::redis

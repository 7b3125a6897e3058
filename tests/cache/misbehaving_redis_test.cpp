// The Redis cache against a server that answers PING and then misbehaves: it stalls, or sends a
// reply far larger than anything the cache stores. Either is a miss, soon, and costs the
// service neither the request's time budget nor memory; /api/dashboard then answers from the
// store.
#include "cache/cache.hpp"

#include "cache/scripted_redis.hpp"
#include "support/coro.hpp"
#include "support/in_process_service.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace quellhaven::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RedisScriptReply;
using testing::ScriptedRedis;

struct Value {
  std::string text;
};
std::string encodeJson(const Value& value) { return "v:" + value.text; }
bool decodeJson(std::string_view text, Value& dest) {
  if (!text.starts_with("v:")) return false;
  dest.text = std::string(text.substr(2));
  return true;
}

constexpr std::string_view kPong = "+PONG\r\n";

class MisbehavingRedisTest : public ::testing::Test {
 protected:
  std::unique_ptr<Cache> build(const ScriptedRedis& redis) {
    auto cache = NewCache(io_.get_executor(), {redis.url(), true, 60s}, log_.logger());
    EXPECT_TRUE(cache->usesRedis()) << log_.text();
    return cache;
  }

  // Get under a generous request deadline; how long it took goes to `took`.
  bool get(Cache& cache, Value& value, std::chrono::steady_clock::duration& took) {
    auto started = std::chrono::steady_clock::now();
    io_.restart();
    auto hit = testing::runFor(io_, cache.Get(base::Context::background().withTimeout(5s), "dashboard:30", value));
    took = std::chrono::steady_clock::now() - started;
    return hit.value_or(false);
  }

  asio::io_context io_;
  testing::CapturingLog log_;
};

TEST_F(MisbehavingRedisTest, StalledRedisIsAMissLongBeforeTheRequestsDeadline) {
  std::atomic<bool> stalling{true};
  ScriptedRedis redis([&](const std::vector<std::string>& command) -> RedisScriptReply {
    if (command.at(0) == "PING") return {std::string(kPong)};
    if (stalling) return {.stall = true};
    if (command.at(0) == "GET") return {"$3\r\nv:x\r\n"};
    return {"+OK\r\n"};
  });
  auto cache = build(redis);

  Value value;
  std::chrono::steady_clock::duration took{};
  EXPECT_FALSE(get(*cache, value, took));
  EXPECT_LT(took, 2s) << "the cache's own deadline, not the request's 5 s";

  auto started = std::chrono::steady_clock::now();
  io_.restart();
  auto stored = testing::runFor(io_, cache->Set(base::Context::background().withTimeout(5s), "dashboard:30",
                                                Value{"y"}, 60s));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // A connection whose reply never came is not used again: the next command dials anew.
  stalling = false;
  EXPECT_TRUE(get(*cache, value, took));
  EXPECT_EQ(value.text, "x");
  EXPECT_EQ(redis.connections(), 4u) << "PING, the stalled GET, the stalled SET, the answered GET";
}

TEST_F(MisbehavingRedisTest, OversizeReplyIsAMissAndItsConnectionIsDropped) {
  constexpr std::size_t kHuge = std::size_t{8} << 20;
  std::atomic<int> gets{0};
  ScriptedRedis redis([&](const std::vector<std::string>& command) -> RedisScriptReply {
    if (command.at(0) == "PING") return {std::string(kPong)};
    // The first GET answers 8 MiB that would decode; later ones a small value.
    if (command.at(0) == "GET" && gets++ == 0) {
      return {.bytes = "$" + std::to_string(kHuge) + "\r\nv:", .streamed = kHuge - 2, .trailer = "\r\n"};
    }
    if (command.at(0) == "GET") return {"$3\r\nv:x\r\n"};
    return {"+OK\r\n"};
  });
  auto cache = build(redis);

  Value value;
  std::chrono::steady_clock::duration took{};
  EXPECT_FALSE(get(*cache, value, took));
  EXPECT_TRUE(value.text.empty()) << value.text.size() << " bytes taken from an oversize reply";

  EXPECT_TRUE(get(*cache, value, took));
  EXPECT_EQ(value.text, "x");
  EXPECT_EQ(redis.connections(), 3u) << "PING, the oversize GET, a new connection for the next GET";
}

// The whole service: a Redis that stalls after PING leaves /api/dashboard answering from the
// store, a miss, within a fraction of its 10-second budget.
TEST(MisbehavingRedisServiceTest, DashboardAnswersFromTheStoreWhenRedisStalls) {
  ScriptedRedis redis([](const std::vector<std::string>& command) -> RedisScriptReply {
    if (command.at(0) == "PING") return {std::string(kPong)};
    return {.stall = true};
  });
  testing::PocketBaseServer& pb = testing::PocketBaseServer::shared();
  auto env = pb.serviceEnv();
  env.merge(std::map<std::string, std::string>{{"ENABLE_CACHE", "true"}, {"ENABLE_REDIS", "true"}, {"REDIS_URL", redis.url()}});

  testing::InProcessService service;
  ASSERT_TRUE(service.start(testing::configFrom(env)));
  ASSERT_TRUE(service.service().cache().usesRedis());

  for (int i = 0; i < 2; ++i) {
    auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    auto answer = testing::runFor(
        io, testing::exchange(service.endpoint(), testing::requestText("GET", "/api/dashboard?days=3")), 15s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->result_int(), 200) << (*answer)->body();
    EXPECT_EQ((**answer)["X-Cache"], "MISS");
    EXPECT_LT(took, 5s);
  }
}

}  // namespace
}  // namespace quellhaven::cache

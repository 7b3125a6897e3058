// The response cache in both back ends: expiry at the boundary, the sweep, TTLs that store
// nothing, and a real redis-server that is reachable, protected, stopped, or never answers.
#include "cache/cache.hpp"

#include "support/coro.hpp"
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace quellhaven::cache {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A cached value: the text after "v:", or after "V:", which encodeJson never writes.
struct Value {
  std::string text;
};
std::string encodeJson(const Value& value) { return "v:" + value.text; }
// Accepting "V:" as well as "v:" makes a re-encoded entry recognisable: "V:x" read and encoded
// again becomes "v:x". On a mismatch it returns false and leaves dest untouched.
bool decodeJson(std::string_view text, Value& dest) {
  if (!text.starts_with("v:") && !text.starts_with("V:")) return false;
  dest.text = std::string(text.substr(2));
  return true;
}

// A listening socket that never accepts: connecting works, nothing is ever answered.
class SilentListener {
 public:
  SilentListener() {
    // The kernel completes the handshake for a listening socket by itself, so a client's connect
    // succeeds although nothing here reads or replies.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, which lets the kernel pick a free one; getsockname
    // below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // getsockname takes this as input too: it must hold the buffer's size before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~SilentListener() { ::close(fd_); }
  unsigned short port() const { return port_; }
  // Whether a client connected so far.
  bool contacted() {
    // The socket is non-blocking, so an empty queue gives -1 at once instead of hanging the test.
    // Each call takes one waiting connection off the queue.
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Drives a cache on a loop that turns only while a test runs it, with a clock that the test moves
// by hand. The log collects the lines of all caches built within one test, so expected line counts
// add up from build to build.
class CacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<Cache> build(CacheConfig config, CacheOptions options = {}) {
    // The lambda reads now_ at each call, so adding to now_ after the build moves the cache's time
    // as well. It holds a pointer to the fixture, which must therefore outlive the cache.
    if (!options.clock) options.clock = [this] { return now_; };
    return NewCache(io_.get_executor(), config, log_.logger(), options);
  }

  // Runs one cache operation to its end (the sweep task keeps the loop busy, so stop it).
  template <class T>
  T await(asio::awaitable<T> operation) {
    // Stays empty if the operation threw or did not finish in time, which keeps both apart from a
    // real result such as false or nullptr.
    std::optional<T> out;
    asio::co_spawn(io_, std::move(operation), [&](std::exception_ptr error, T value) {
      if (!error) out.emplace(std::move(value));
      io_.stop();
    });
    // The previous await ended with stop(), and a stopped context would return from run_for at
    // once without doing any work.
    io_.restart();
    io_.run_for(10s);
    if (!out) {
      ADD_FAILURE() << "operation did not finish";
      return T{};
    }
    return std::move(*out);
  }

  bool get(Cache& cache, const std::string& key, Value& dest) {
    return await(cache.Get(base::Context::background().withTimeout(2s), key, dest));
  }
  // The entry as GetEncoded hands it out; "(miss)" for nullptr.
  std::string encoded(Cache& cache, const std::string& key) {
    auto text = await(cache.GetEncoded<Value>(base::Context::background().withTimeout(2s), key));
    return text ? *text : std::string("(miss)");
  }
  base::Result<void> set(Cache& cache, const std::string& key, const std::string& text, Duration ttl) {
    return await(cache.Set(base::Context::background().withTimeout(2s), key, Value{text}, ttl));
  }
  base::Result<void> remove(Cache& cache, const std::string& key) {
    return await(cache.Delete(base::Context::background().withTimeout(2s), key));
  }
  // Sets "gone" and "kept", deletes "gone" and a key never stored: only "gone" misses after.
  void deletesOnlyItsKey(Cache& cache) {
    ASSERT_TRUE(set(cache, "gone", "x", 60s));
    ASSERT_TRUE(set(cache, "kept", "y", 60s));
    EXPECT_TRUE(remove(cache, "gone"));
    EXPECT_TRUE(remove(cache, "never stored")) << "a missing key is no failure";
    Value value;
    EXPECT_FALSE(get(cache, "gone", value));
    EXPECT_TRUE(get(cache, "kept", value));
    EXPECT_EQ(value.text, "y");
    // Storing "gone" again also fixes the final state: two live entries, which the memory test
    // counts afterwards.
    ASSERT_TRUE(set(cache, "gone", "z", 60s));
    EXPECT_TRUE(get(cache, "gone", value)) << "a key deleted can be stored again";
  }

  asio::io_context io_;
  testing::CapturingLog log_;
  // Expiry in memory can be tested to the nanosecond because this moves only when a test adds to
  // it. Redis expires keys by its own real clock, which this does not affect.
  Time now_ = Time{} + 1000h;
};

TEST_F(CacheTest, MemoryEntriesLiveUpToAndIncludingTheirExpiry) {
  auto cache = build({"", true, 60s});  // Redis enabled without a URL: memory, nothing logged
  EXPECT_FALSE(cache->usesRedis());
  EXPECT_TRUE(log_.lines().empty());

  Value value;
  EXPECT_FALSE(get(*cache, "k", value));
  ASSERT_TRUE(set(*cache, "k", "one", 60s));
  // Stored with 60 s: after 59 s it is a hit, after exactly 60 s still a hit, and one nanosecond
  // later a miss.
  now_ += 59s;
  EXPECT_TRUE(get(*cache, "k", value));
  EXPECT_EQ(value.text, "one");
  now_ += 1s;
  EXPECT_TRUE(get(*cache, "k", value)) << "the instant of expiry still counts";
  now_ += 1ns;
  EXPECT_FALSE(get(*cache, "k", value));

  // A later Set replaces; a zero TTL means the default.
  ASSERT_TRUE(set(*cache, "k", "two", 0s));
  ASSERT_TRUE(set(*cache, "k", "three", 0s));
  // Exactly the default TTL given to build, so "three" now stands on its last valid instant and
  // must still be found.
  now_ += 60s;
  EXPECT_TRUE(get(*cache, "k", value));
  EXPECT_EQ(value.text, "three");

  // Text that does not decode is a miss.
  ASSERT_TRUE(await(cache->setText(base::Context::background(), "foreign", "{}", 10s)));
  EXPECT_FALSE(get(*cache, "foreign", value));

  // Memory hands out the stored text as it is, and nothing once it expired.
  EXPECT_EQ(encoded(*cache, "k"), "v:three");
  ASSERT_TRUE(await(cache->setText(base::Context::background(), "upper", "V:x", 10s)));
  EXPECT_EQ(encoded(*cache, "upper"), "V:x");
  EXPECT_EQ(encoded(*cache, "none"), "(miss)");
  // "k" was still at the instant of its expiry, so one more second takes it past. "upper", stored
  // with 10 s, plays no part here.
  now_ += 1s;
  EXPECT_EQ(encoded(*cache, "k"), "(miss)");
}

TEST_F(CacheTest, TtlOfZeroOrBelowStoresNothing) {
  // A zero TTL falls back to the default, so the default must itself be zero or negative for the
  // first Set below to store nothing.
  for (Duration defaultTTL : {Duration(0s), Duration(-5s)}) {
    auto cache = build({"", false, defaultTTL});
    ASSERT_TRUE(set(*cache, "a", "x", 0s));
    ASSERT_TRUE(set(*cache, "b", "x", -1s));
    // Counting entries shows that nothing was stored; a failed Get alone could also mean an entry
    // that was stored and had expired.
    EXPECT_EQ(cache->memoryEntries(), 0u);
    Value value;
    EXPECT_FALSE(get(*cache, "a", value));
  }
}

TEST_F(CacheTest, DeleteRemovesTheEntryFromMemory) {
  auto cache = build({"", false, 60s});
  deletesOnlyItsKey(*cache);
  EXPECT_EQ(cache->memoryEntries(), 2u);
}

TEST_F(CacheTest, SweepRemovesExpiredEntriesOnly) {
  CacheOptions options;
  // The sweep waits in real time while expiry is judged by now_, so a short interval keeps the
  // test quick without ageing the entries.
  options.sweepInterval = 20ms;
  auto cache = build({"", false, 60s}, options);
  ASSERT_TRUE(set(*cache, "short", "x", 1s));
  ASSERT_TRUE(set(*cache, "long", "x", 100s));
  EXPECT_EQ(cache->memoryEntries(), 2u);
  // Past the 1 s of "short" but well within the 100 s of "long".
  now_ += 2s;
  io_.restart();
  // Runs the loop for 200 ms of real time, room for several 20 ms sweeps. No Get comes before the
  // count, so the drop to one entry is the sweep's work.
  io_.run_for(200ms);
  EXPECT_EQ(cache->memoryEntries(), 1u);
  Value value;
  EXPECT_TRUE(get(*cache, "long", value));
}

TEST_F(CacheTest, NoRedisContactUnlessEnabled) {
  SilentListener listener;
  auto cache = build({"redis://127.0.0.1:" + std::to_string(listener.port()), false, 60s});
  EXPECT_FALSE(cache->usesRedis());
  EXPECT_TRUE(log_.lines().empty());
  // The handshake needs no accept, so even a connection that was opened and left idle would show
  // up here.
  EXPECT_FALSE(listener.contacted());
}

TEST_F(CacheTest, BadOrUnreachableRedisFallsBackToMemoryWithAWarning) {
  auto invalid = build({"localhost:6379", true, 60s});
  EXPECT_FALSE(invalid->usesRedis());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find(" WARN: invalid redis URL, using in-memory cache: "), std::string::npos)
      << log_.lines()[0];

  // Refused at once.
  auto refused = build({"redis://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()), true, 60s});
  EXPECT_FALSE(refused->usesRedis());
  ASSERT_EQ(log_.lines().size(), 2u);
  EXPECT_NE(log_.lines()[1].find(" WARN: redis connection failed, using in-memory cache: "), std::string::npos);

  // Accepted but never answered: the PING gives up after 3 seconds.
  SilentListener listener;
  // Uses the real clock, not now_. NewCache settles the PING before it returns, without the test
  // running io_, so timing the call measures the whole wait.
  auto started = std::chrono::steady_clock::now();
  auto silent = build({"redis://127.0.0.1:" + std::to_string(listener.port()), true, 60s});
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(silent->usesRedis());
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 4000ms);
  ASSERT_EQ(log_.lines().size(), 3u);
  EXPECT_NE(log_.lines()[2].find(" WARN: redis connection failed, using in-memory cache: "), std::string::npos);

  // The memory back end then works.
  Value value;
  ASSERT_TRUE(set(*silent, "k", "v", 10s));
  EXPECT_TRUE(get(*silent, "k", value));
}

class RedisCacheTest : public CacheTest {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without redis-server report
  // these tests as skipped, not failed.
  void SetUp() override {
    if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  }
};

TEST_F(RedisCacheTest, StoresAndExpiresInRedis) {
  testing::RedisServer redis;
  auto cache = build({redis.url() + "/3", true, 60s});
  ASSERT_TRUE(cache->usesRedis());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find(" INFO: connected to Redis for caching\n"), std::string::npos);

  Value value;
  EXPECT_FALSE(get(*cache, "dashboard:30", value));
  ASSERT_TRUE(set(*cache, "dashboard:30", "first", 0s));
  ASSERT_TRUE(set(*cache, "dashboard:30", "second", 60s));
  EXPECT_TRUE(get(*cache, "dashboard:30", value));
  EXPECT_EQ(value.text, "second");

  ASSERT_TRUE(await(cache->setText(base::Context::background(), "foreign", "{}", 10s)));
  EXPECT_FALSE(get(*cache, "foreign", value));

  // What another process left in Redis comes back checked and in this process's encoding.
  EXPECT_EQ(encoded(*cache, "dashboard:30"), "v:second");
  EXPECT_EQ(encoded(*cache, "foreign"), "(miss)");
  ASSERT_TRUE(await(cache->setText(base::Context::background(), "upper", "V:x", 10s)));
  EXPECT_EQ(encoded(*cache, "upper"), "v:x");
  EXPECT_EQ(encoded(*cache, "none"), "(miss)");

  ASSERT_TRUE(set(*cache, "short", "x", 1s));
  EXPECT_TRUE(get(*cache, "short", value));
  // Redis measures the TTL itself, so the test has to wait in real time; 1300 ms leaves a margin
  // beyond the 1 s expiry.
  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(get(*cache, "short", value)) << "Redis drops the key when its expiry passes";

  // Several commands at once share the pool.
  std::vector<bool> hits(20);
  // Sized before the loop because each Get keeps a reference to its element until it completes;
  // growing the vector meanwhile would invalidate them.
  std::vector<Value> values(20);
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(io_, cache->Get(base::Context::background().withTimeout(2s), "dashboard:30", values[i]),
                   [&, i](std::exception_ptr, bool hit) {
                     hits[i] = hit;
                     // The last completion ends the run early. If one never completes, run_for
                     // returns after 5 s and the check on done fails.
                     if (++done == 20) io_.stop();
                   });
  }
  io_.restart();
  io_.run_for(5s);
  EXPECT_EQ(done, 20);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), true), 20);
}

TEST_F(RedisCacheTest, TtlOfZeroOrBelowWritesNothing) {
  testing::RedisServer redis;
  auto cache = build({redis.url(), true, 0s});
  ASSERT_TRUE(cache->usesRedis());
  ASSERT_TRUE(set(*cache, "k", "x", 0s));
  ASSERT_TRUE(set(*cache, "k", "x", -3s));
  Value value;
  EXPECT_FALSE(get(*cache, "k", value));
}

TEST_F(RedisCacheTest, DeleteRemovesTheKeyFromRedis) {
  testing::RedisServer redis;
  auto cache = build({redis.url(), true, 60s});
  ASSERT_TRUE(cache->usesRedis());
  deletesOnlyItsKey(*cache);
  EXPECT_EQ(cache->memoryEntries(), 0u) << "nothing kept in memory beside Redis";
  redis.stop();
  auto failed = remove(*cache, "kept");
  ASSERT_FALSE(failed) << "a Redis that is gone fails the delete";
}

TEST_F(RedisCacheTest, RedisThatStopsGivesMissesAndFailedSets) {
  testing::RedisServer redis;
  auto cache = build({redis.url(), true, 60s});
  ASSERT_TRUE(cache->usesRedis());
  ASSERT_TRUE(set(*cache, "k", "x", 60s));
  redis.stop();
  Value value;
  // Get has no way to report an error, so a lost server looks like a miss, while Set returns the
  // failure to its caller.
  EXPECT_FALSE(get(*cache, "k", value));
  EXPECT_FALSE(set(*cache, "k", "y", 60s));
  EXPECT_TRUE(cache->usesRedis()) << "the back end never changes after start";
  EXPECT_EQ(log_.lines().size(), 1u) << "failures after start are not logged";

  // A Redis that comes back on the same port is used again through new connections.
  testing::RedisServer again("", redis.port());
  ASSERT_TRUE(set(*cache, "k", "z", 60s));
  EXPECT_TRUE(get(*cache, "k", value));
  EXPECT_EQ(value.text, "z");
}

TEST_F(RedisCacheTest, PasswordProtectedRedis) {
  testing::RedisServer redis("s3cret-pw");
  auto cache = build({redis.url(), true, 60s});
  ASSERT_TRUE(cache->usesRedis()) << log_.text();
  ASSERT_TRUE(set(*cache, "k", "x", 60s));
  Value value;
  EXPECT_TRUE(get(*cache, "k", value));

  // One URL without a password and one with a wrong one: the server refuses both, and each build
  // falls back to memory with a warning.
  for (std::string url : {"redis://127.0.0.1:" + std::to_string(redis.port()),
                          "redis://:wrong-pw@127.0.0.1:" + std::to_string(redis.port())}) {
    auto refused = build({url, true, 60s});
    EXPECT_FALSE(refused->usesRedis()) << url;
  }
  auto lines = log_.lines();
  // One line for the successful connection and one warning for each of the two refused builds.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("WARN: redis connection failed, using in-memory cache: "), std::string::npos);
  // The log must not reveal a password from the URL, neither one that worked nor one that was
  // refused.
  EXPECT_EQ(log_.text().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(log_.text().find("wrong-pw"), std::string::npos);
}

}  // namespace
}  // namespace quellhaven::cache

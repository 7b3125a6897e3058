// The response cache: serialized JSON values under text keys, each with an expiry, kept in
// Redis when it is enabled, configured and reachable at start, otherwise in process memory
// (swept of expired entries every 5 minutes). The back end is chosen once, by NewCache.
// Safe from any number of coroutines and threads at once.
#pragma once

#include "redis/redis_client.hpp"
#include "cache/cache_observer.hpp"
#include "base/timeouts.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

namespace quellhaven::cache {

using Duration = std::chrono::nanoseconds;

// Longest wait for one Redis command of Get or Set, connecting included. Redis sits next to
// the service and answers in about a millisecond; a Redis that takes longer than this is
// stalled, and waiting on it would spend the request's whole budget (10 seconds for
// /api/dashboard) before the store is even asked. A stalled read is then a miss.
inline constexpr auto kRedisCommandTimeout = timeouts::kRedisCommand;

struct CacheConfig {
  std::string RedisURL;
  bool EnableRedis = false;
  Duration DefaultTTL{std::chrono::seconds(60)};
};

// Knobs for tests; the defaults are the service's.
struct CacheOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock;  // steady_clock::now when empty
  Duration sweepInterval{timeouts::kCacheSweep};
  Duration pingTimeout{timeouts::kRedisStartPing};
  Duration commandTimeout{kRedisCommandTimeout};
};

class Cache {
 public:
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Decodes the live entry under `key` into `dest` with `decodeJson(text, dest)` (found by
  // argument-dependent lookup). False for a missing or expired entry, a Redis failure or text
  // that does not decode; the caller cannot tell these apart. `dest` must outlive the wait.
  template <class T>
  boost::asio::awaitable<bool> Get(base::Context context, std::string key, T& dest) {
    return getDecoded(context, std::move(key), [&dest](std::string_view text) { return decodeJson(text, dest); });
  }

  // The live entry under `key` as `encodeJson` writes a T, or nullptr where Get would miss.
  // Serving this saves a decode and an encode per hit. An entry in memory was encoded by this
  // process and comes back as stored; one from Redis may have been written by another
  // process, so it is decoded (text that does not decode is a miss) and encoded again.
  template <class T>
  boost::asio::awaitable<std::shared_ptr<const std::string>> GetEncoded(base::Context context, std::string key) {
    auto text = co_await getText(context, std::move(key));
    if (text == nullptr || redis_ == nullptr) co_return text;
    T value;
    if (!decodeJson(*text, value)) co_return nullptr;
    co_return std::make_shared<const std::string>(encodeJson(value));
  }

  // Stores `encodeJson(value)` under `key` for `ttl` (zero: the default TTL). A TTL that is
  // then zero or negative stores nothing: such a value would never be served from memory,
  // and in Redis it would never expire. Fails with the Redis error. `value` is serialized at
  // the call.
  template <class T>
  boost::asio::awaitable<base::Result<void>> Set(base::Context context, std::string key, const T& value,
                                                 Duration ttl) {
    return setText(context, std::move(key), encodeJson(value), ttl);
  }

  // Removes the entry under `key`, from Redis or from memory, so that the next Get misses
  // (for a value that the store's records no longer match). A missing key is no failure; fails
  // with the Redis error, the command ending as Get's does.
  boost::asio::awaitable<base::Result<void>> Delete(base::Context context, std::string key);

  // The raw operations behind Get and Set. getText gives nullptr on a miss; getDecoded hands
  // a hit to `decode` and returns what it says. Redis commands end by the context's deadline
  // or after the command time-out (CacheOptions), whichever comes first.
  boost::asio::awaitable<std::shared_ptr<const std::string>> getText(base::Context context, std::string key);
  boost::asio::awaitable<bool> getDecoded(base::Context context, std::string key,
                                          std::function<bool(std::string_view)> decode);
  boost::asio::awaitable<base::Result<void>> setText(base::Context context, std::string key, std::string json,
                                                     Duration ttl);

  bool usesRedis() const { return redis_ != nullptr; }
  // Who hears of each lookup (null: nobody). Set before the first lookup; the observer must
  // outlive the Cache.
  void setObserver(CacheObserver* observer) { observer_ = observer; }
  // Entries held in memory, expired ones included until swept (for tests).
  std::size_t memoryEntries() const;

 private:
  friend std::unique_ptr<Cache> NewCache(std::vector<boost::asio::any_io_executor>, const CacheConfig&,
                                         base::Logger&, CacheOptions);
  struct Memory;

  Cache(Duration defaultTTL, CacheOptions::Clock clock, Duration commandTimeout);
  void startSweep(boost::asio::any_io_executor executor, Duration interval);

  std::unique_ptr<redis::RedisClient> redis_;
  Duration defaultTTL_;
  Duration commandTimeout_;
  std::shared_ptr<Memory> memory_;
  CacheObserver* observer_ = nullptr;

  void note(CacheLookup result) const {
    if (observer_ != nullptr) observer_->cacheLookup(result);
  }
};

// Builds the cache. With EnableRedis and a RedisURL it parses the URL and PINGs the server
// (blocking for at most `pingTimeout`): on success it logs "INFO: connected to Redis for
// caching" and uses Redis; otherwise it logs "WARN: invalid redis URL, using in-memory cache:
// ..." or "WARN: redis connection failed, using in-memory cache: ..." and uses memory. Without
// them it logs nothing. Redis connections are pooled per executor in `loops` (each command
// uses its caller's loop); in memory mode the sweep task starts on the first. Never fails.
std::unique_ptr<Cache> NewCache(std::vector<boost::asio::any_io_executor> loops, const CacheConfig& config,
                                base::Logger& log, CacheOptions options = {});
inline std::unique_ptr<Cache> NewCache(boost::asio::any_io_executor executor, const CacheConfig& config,
                                       base::Logger& log, CacheOptions options = {}) {
  return NewCache(std::vector<boost::asio::any_io_executor>{std::move(executor)}, config, log, std::move(options));
}

}  // namespace quellhaven::cache

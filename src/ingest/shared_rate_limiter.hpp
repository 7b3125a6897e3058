// SharedRateLimiter: the per-sender allowance of RateLimiter, kept in Redis so that every
// instance behind a load balancer counts against the same windows. While Redis does not
// answer, decisions fall back to the local limiter, which is charged with every decision
// Redis made. Used by the /telemetry handler.
#pragma once

#include "base/context.hpp"
#include "base/timeouts.hpp"
#include "base/logger.hpp"
#include "ingest/rate_limiter.hpp"
#include "redis/redis_pipeline.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quellhaven::ingest {

// Longest wait for one decision in Redis, connecting included. Redis answers in well under a
// millisecond next to the service; past this it is stalled, and a report should not wait on it.
inline constexpr auto kSharedLimitTimeout = timeouts::kSharedLimit;

struct SharedRateLimitOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::int64_t rpm = 60;    // requests per window; 0 or less turns limiting off
  std::int64_t burst = 20;  // cap on the requests of one window
  std::chrono::milliseconds window{60000};
  std::chrono::milliseconds commandTimeout = kSharedLimitTimeout;
  // While Redis is failing, one decision per this period tries it again; the others go
  // straight to the local limiter instead of each waiting out a stalled server.
  std::chrono::milliseconds retryAfter{1000};
  // Redis keys are this prefix and 32 hexadecimal digits (128 bits of SHA-256 of the rate key).
  std::string keyPrefix = "quellhaven:rate:";
  Clock clock;  // steady_clock::now when empty
};

class SharedRateLimiter {
 public:
  // Decides in the Redis behind `redis`, charging `local` with each decision, and, while
  // Redis fails, in `local` (which must outlive this). With `reachable` false the first
  // decisions go to the local limiter until Redis answers (start-up already logged why).
  SharedRateLimiter(std::unique_ptr<redis::RedisPipeline> redis, RateLimiter& local, base::Logger& log,
                    SharedRateLimitOptions options, bool reachable = true);
  ~SharedRateLimiter();
  SharedRateLimiter(const SharedRateLimiter&) = delete;
  SharedRateLimiter& operator=(const SharedRateLimiter&) = delete;

  // True when a request under `key` may go ahead, with RateLimiter::Allow's rules: a fixed
  // window starting at the key's first request, min(burst, rpm) requests in it, refusals not
  // extending it, always true with rpm <= 0. One atomic script run in Redis per decision
  // (increment, and set the window's expiry on its first request), so instances never race.
  // Each decision Redis makes is also charged to the local limiter (RateLimiter::Charge), so
  // when Redis fails or takes longer than commandTimeout (or the context's deadline), the
  // local limiter decides from what this instance has seen in the window, and "WARN: redis
  // rate limit failed, using local rate limits: <cause>" is logged once; "INFO: redis rate
  // limit answering again, using shared rate limits" once it answers again. Never fails.
  // Safe from any number of coroutines and threads.
  boost::asio::awaitable<bool> Allow(base::Context context, std::string_view key);

  // Whether decisions currently go to Redis (for tests).
  bool shared() const;

  // Who hears of each decision Redis makes (null: nobody); while Redis fails, the local
  // limiter decides and tells its own observer. Set before the first decision; the observer
  // must outlive every decision.
  void setObserver(LimiterObserver* observer);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quellhaven::ingest

// What the rate limiters report of each decision, for whoever counts them (the service's
// metrics). Implemented above the ingest room; RateLimiter and SharedRateLimiter call it.
#pragma once

namespace quellhaven::ingest {

// Which limiter decided: this process's windows, or the shared ones in Redis.
enum class LimiterBackend { local, redis };

class LimiterObserver {
 public:
  virtual ~LimiterObserver() = default;
  // One decision. Called from any number of threads at once; must not block.
  virtual void limiterDecision(bool allowed, LimiterBackend backend) = 0;
};

}  // namespace quellhaven::ingest

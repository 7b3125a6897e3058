// RateLimiter: per-key request allowance in fixed 60-second windows, at most maxBuckets keys
// held, with a background sweep that drops buckets long past their window. Used by the
// /telemetry handler.
#pragma once

#include "ingest/limiter_observer.hpp"
#include "base/timeouts.hpp"
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quellhaven::ingest {

struct RateLimiterOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::int64_t rpm = 60;    // requests per window; 0 or less turns limiting off
  std::int64_t burst = 20;  // cap on the requests of one window
  std::chrono::steady_clock::duration window = timeouts::kRateWindow;
  // Period of the sweep; a bucket is dropped once its window ended 2 windows ago.
  std::chrono::steady_clock::duration cleanInt = timeouts::kRateSweep;
  // Keys held at most, about 48 bytes each. A new key arriving when all are taken drops the
  // key whose window started first; that sender starts a fresh window on its next request.
  std::size_t maxBuckets = 1000000;
  Clock clock;  // steady_clock::now when empty
};

class RateLimiter {
 public:
  // Empty map; no sweep runs until startCleanup. Throws std::runtime_error when no random
  // salt for the key digest can be had.
  explicit RateLimiter(RateLimiterOptions options);
  // Stops the sweep task (it ends at its next wake-up on the executor).
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when a request under `key` may go ahead, using up one request of the key's window.
  // A key's window starts with its first request after the previous window ended and allows
  // min(burst, rpm) requests; a refusal changes nothing. With rpm <= 0 always true, without
  // touching the map. The key is kept as a fixed-size digest, whatever its length. One hash
  // look-up under the lock; allocates only now and then for a key not in the map. Safe from
  // any thread.
  bool Allow(std::string_view key);

  // Counts in `key`'s window a decision made elsewhere (by the shared limiter), so that this
  // limiter, should it have to decide alone later in the window, goes on from what was seen
  // instead of from a fresh allowance. An allowed request uses one request of the window but
  // never refuses anything (with several instances this one sees only its share, so its count
  // can only lag behind); when none is left the window stays at none. A refusal means the
  // sender has used its whole allowance: the window is left with none. A key without a running
  // window starts one, as with Allow. Nothing with rpm <= 0. Safe from any thread.
  void Charge(std::string_view key, bool allowed);

  // Drops every bucket whose window ended more than 2 windows before now. Safe from any thread.
  void sweep();

  // Starts the sweep task on `executor`: a sweep every cleanInt, the first one cleanInt from
  // now, for as long as the limiter lives. Call once.
  void startCleanup(boost::asio::any_io_executor executor);

  // Number of buckets held (for tests and metrics). Safe from any thread.
  std::size_t size() const;
  // Bytes allocated for the buckets and their index. Safe from any thread.
  std::size_t bytesHeld() const;

  // Who hears of each decision Allow makes (null: nobody); Charge tells nothing. Set before
  // the first decision; the observer must outlive the limiter.
  void setObserver(LimiterObserver* observer) { observer_ = observer; }

 private:
  struct State;
  bool decide(std::string_view key);

  std::shared_ptr<State> state_;
  LimiterObserver* observer_ = nullptr;
};

// A limiter with the given allowance and the standard window and sweep, its sweep task
// already running on `executor`.
std::unique_ptr<RateLimiter> NewRateLimiter(boost::asio::any_io_executor executor, std::int64_t rpm,
                                            std::int64_t burst);

}  // namespace quellhaven::ingest

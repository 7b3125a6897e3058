// The local rate limiter: allowance per 60-second window, its sweep and its bound on senders.
#include "ingest/rate_limiter.hpp"

#include "ingest/bucket_table.hpp"
#include "ingest/key_digest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

namespace quellhaven::ingest {
namespace {

namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace

struct RateLimiter::State {
  explicit State(RateLimiterOptions o)
      : options(std::move(o)), digest(KeyDigest::random()), buckets(options.maxBuckets) {
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  }

  RateLimiterOptions options;
  const KeyDigest digest;
  std::mutex mu;  // guards buckets; held for one decision or one sweep
  BucketTable buckets;
  // The sweep's timer while it runs; cancelled (on its strand) when the limiter goes.
  std::shared_ptr<asio::steady_timer> sweepTimer;

  void sweep() {
    TimePoint now = options.clock();
    std::lock_guard lock(mu);
    // Windows are chained in start order: only the stale ones at the old end are visited.
    buckets.dropEndedBefore(now - 2 * options.window);
  }
};

RateLimiter::RateLimiter(RateLimiterOptions options) : state_(std::make_shared<State>(std::move(options))) {}

RateLimiter::~RateLimiter() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(state_->mu);
    timer = std::move(state_->sweepTimer);
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

bool RateLimiter::Allow(std::string_view key) {
  const bool allowed = decide(key);
  if (observer_ != nullptr) observer_->limiterDecision(allowed, LimiterBackend::local);
  return allowed;
}

bool RateLimiter::decide(std::string_view key) {
  const auto& options = state_->options;
  if (options.rpm <= 0) return true;
  // Digested before the lock is taken: the key may be long, the lock is shared.
  KeyId id = state_->digest.of(key);
  TimePoint now = options.clock();
  Bucket fresh{std::min(options.burst, options.rpm), now + options.window};
  std::lock_guard lock(state_->mu);
  Bucket& bucket = state_->buckets.current(id, now, fresh);
  if (bucket.tokens <= 0) return false;
  --bucket.tokens;
  return true;
}

void RateLimiter::Charge(std::string_view key, bool allowed) {
  const auto& options = state_->options;
  if (options.rpm <= 0) return;
  KeyId id = state_->digest.of(key);
  TimePoint now = options.clock();
  Bucket fresh{std::min(options.burst, options.rpm), now + options.window};
  std::lock_guard lock(state_->mu);
  Bucket& bucket = state_->buckets.current(id, now, fresh);
  bucket.tokens = allowed ? std::max<std::int64_t>(bucket.tokens - 1, 0) : 0;
}

void RateLimiter::sweep() { state_->sweep(); }

std::size_t RateLimiter::size() const {
  std::lock_guard lock(state_->mu);
  return state_->buckets.size();
}

std::size_t RateLimiter::bytesHeld() const {
  std::lock_guard lock(state_->mu);
  return state_->buckets.bytesHeld();
}

void RateLimiter::startCleanup(boost::asio::any_io_executor executor) {
  // Timer and task share a strand, so the cancel posted by the destructor never races them.
  auto strand = asio::make_strand(std::move(executor));
  auto timer = std::make_shared<asio::steady_timer>(strand);
  {
    std::lock_guard lock(state_->mu);
    state_->sweepTimer = timer;
  }
  // The task holds only a weak reference, so a limiter that is gone is not kept alive.
  std::weak_ptr<State> weak = state_;
  auto loop = [](std::weak_ptr<State> weak, std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
    for (;;) {
      std::chrono::steady_clock::duration interval;
      {
        auto state = weak.lock();
        if (!state) co_return;
        interval = state->options.cleanInt;
      }
      timer->expires_after(interval);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // cancelled: the limiter is gone
      auto state = weak.lock();
      if (!state) co_return;
      state->sweep();
    }
  };
  asio::co_spawn(strand, loop(std::move(weak), std::move(timer)), asio::detached);
}

std::unique_ptr<RateLimiter> NewRateLimiter(boost::asio::any_io_executor executor, std::int64_t rpm,
                                            std::int64_t burst) {
  RateLimiterOptions options;
  options.rpm = rpm;
  options.burst = burst;
  auto limiter = std::make_unique<RateLimiter>(std::move(options));
  limiter->startCleanup(std::move(executor));
  return limiter;
}

}  // namespace quellhaven::ingest

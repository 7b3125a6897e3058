// The rate limit kept in Redis (one script per decision), falling back to the local limiter.
#include "ingest/shared_rate_limiter.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace quellhaven::ingest {
namespace {

namespace asio = boost::asio;
using redis::RedisReply;
using TimePoint = std::chrono::steady_clock::time_point;

// Counts one request in the key's window; the first request of a window sets its expiry, so
// refused requests never extend it. A key found without an expiry when it refuses (written by
// something else) gets one, rather than locking its sender out for good; looking only then
// keeps allowed requests at one INCR. ARGV: the window in ms, the allowance. Returns the
// count, this request included.
constexpr std::string_view kCountScript =
    "local n = redis.call('INCR', KEYS[1])\n"
    "if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1])\n"
    "elseif n > tonumber(ARGV[2]) and redis.call('PTTL', KEYS[1]) < 0 then\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[1])\n"
    "end\n"
    "return n\n";

std::string hexDigest(const EVP_MD* type, std::string_view data, std::size_t bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes);
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes, length); ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace

struct SharedRateLimiter::State {
  State(std::unique_ptr<redis::RedisPipeline> r, RateLimiter& l, base::Logger& g, SharedRateLimitOptions o,
        bool reachable)
      : redis(std::move(r)),
        local(l),
        log(g),
        options(std::move(o)),
        scriptSha(hexDigest(EVP_sha1(), kCountScript, 20)),
        windowMs(std::to_string(options.window.count())),
        allowance(std::to_string(std::min(options.burst, options.rpm))),
        up(reachable) {
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  }

  // Hears of the decisions Redis makes; the local limiter reports its own.
  LimiterObserver* observer = nullptr;

  // Whether this decision goes to Redis: always while it answers; while it fails, only one
  // decision at a time, and not before retryAfter has passed since the last failure.
  bool tryRedis() {
    if (up.load(std::memory_order_relaxed)) return true;
    std::lock_guard lock(mu);
    if (probing || options.clock() < nextTry) return false;
    probing = true;
    return true;
  }

  void failed(const base::Error& cause) {
    bool wasUp;
    {
      std::lock_guard lock(mu);
      wasUp = up.exchange(false);
      probing = false;
      nextTry = options.clock() + options.retryAfter;
    }
    if (wasUp) log.line("WARN: redis rate limit failed, using local rate limits: " + cause.message);
  }

  void answered() {
    if (up.load(std::memory_order_relaxed)) return;
    bool wasUp;
    {
      std::lock_guard lock(mu);
      wasUp = up.exchange(true);
      probing = false;
    }
    if (!wasUp) log.line("INFO: redis rate limit answering again, using shared rate limits");
  }

  // The count of `redisKey`'s window after this request, from Redis.
  asio::awaitable<base::Result<long long>> count(base::Context context, std::string redisKey) {
    std::vector<std::string> evalsha{"EVALSHA", scriptSha, "1", redisKey, windowMs, allowance};
    auto reply = co_await redis->command(context, std::move(evalsha));
    if (reply && reply->kind == RedisReply::Kind::error && reply->text.starts_with("NOSCRIPT")) {
      // A restarted or flushed server has forgotten the script: EVAL sends and caches it.
      std::vector<std::string> eval{"EVAL", std::string(kCountScript), "1", std::move(redisKey), windowMs, allowance};
      reply = co_await redis->command(context, std::move(eval));
    }
    if (!reply) co_return reply.error();
    if (reply->kind == RedisReply::Kind::error) co_return base::Error{"redis rate script failed: " + reply->text, {}};
    if (reply->kind != RedisReply::Kind::integer) co_return base::Error{"redis rate script: unexpected reply", {}};
    co_return reply->integer;
  }

  std::unique_ptr<redis::RedisPipeline> redis;
  RateLimiter& local;
  base::Logger& log;
  SharedRateLimitOptions options;
  const std::string scriptSha;
  const std::string windowMs;
  const std::string allowance;

  std::atomic<bool> up;
  std::mutex mu;  // guards probing and nextTry, and orders the changes of `up` with them
  bool probing = false;
  TimePoint nextTry{};
};

SharedRateLimiter::SharedRateLimiter(std::unique_ptr<redis::RedisPipeline> redis, RateLimiter& local, base::Logger& log,
                                     SharedRateLimitOptions options, bool reachable)
    : state_(std::make_shared<State>(std::move(redis), local, log, std::move(options), reachable)) {
  if (!reachable) {
    std::lock_guard lock(state_->mu);
    state_->nextTry = state_->options.clock() + state_->options.retryAfter;
  }
}

SharedRateLimiter::~SharedRateLimiter() = default;

bool SharedRateLimiter::shared() const { return state_->up.load(); }

void SharedRateLimiter::setObserver(LimiterObserver* observer) { state_->observer = observer; }

asio::awaitable<bool> SharedRateLimiter::Allow(base::Context context, std::string_view key) {
  auto state = state_;  // kept alive while the decision runs
  const auto& options = state->options;
  if (options.rpm <= 0) co_return true;
  const std::int64_t allowance = std::min(options.burst, options.rpm);
  if (allowance <= 0) co_return false;
  if (!state->tryRedis()) co_return state->local.Allow(key);

  std::string redisKey = options.keyPrefix + hexDigest(EVP_sha256(), key, 16);
  base::Result<long long> counted = base::Error{};
  try {
    counted = co_await state->count(context.withTimeout(options.commandTimeout), std::move(redisKey));
  } catch (const boost::system::system_error& e) {
    counted = base::Error{"redis rate limit: " + e.code().message(), e.code()};
  }
  if (!counted) {
    // A caller that went away decided nothing about Redis; anyone else learned it is failing.
    if (counted.error().code != asio::error::operation_aborted) state->failed(counted.error());
    else if (!state->up.load()) {
      std::lock_guard lock(state->mu);
      state->probing = false;
    }
    co_return state->local.Allow(key);
  }
  state->answered();
  const bool allowed = *counted <= allowance;
  if (state->observer != nullptr) state->observer->limiterDecision(allowed, LimiterBackend::redis);
  // Counted locally too: should Redis fail later in this window, this instance goes on from
  // what it has seen of the sender rather than from a fresh allowance.
  state->local.Charge(key, allowed);
  co_return allowed;
}

}  // namespace quellhaven::ingest

// The response cache's two back ends (Redis, memory with its sweep) and the choice between them.
#include "cache/cache.hpp"

#include "redis/redis_start.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace quellhaven::cache {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// SET's EX takes whole seconds; a fraction rounds up so an entry never expires early.
std::int64_t expirySeconds(Duration ttl) {
  // Whole values pass through and fractions go up: 1500 ms becomes 2, 200 ms becomes 1.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(ttl).count();
  // Redis refuses an EX below 1. setText drops TTLs of zero or less before they get here, so this
  // floor only guards other callers.
  return seconds < 1 ? 1 : seconds;
}

asio::awaitable<base::Result<void>> redisSet(redis::RedisClient& client, base::Context context, std::string key,
                                             std::string json, Duration ttl) {
  std::vector<std::string> set{"SET", std::move(key), std::move(json), "EX", std::to_string(expirySeconds(ttl))};
  auto reply = co_await client.command(context, std::move(set));
  if (!reply) co_return reply.error();
  // A command that Redis refuses still arrives as a reply, so it is checked apart from a failed
  // result and turned into an Error carrying the reply's text.
  if (reply->kind == redis::RedisReply::Kind::error) co_return base::Error{"redis SET failed: " + reply->text, {}};
  co_return base::Result<void>{};
}

}  // namespace

// The in-memory back end, held by shared_ptr because the sweep coroutine keeps its own reference
// and may finish after the Cache is gone. The mutex guards only the entries: getText and setText
// call the clock without it, so a supplied clock must bear concurrent calls.
struct Cache::Memory {
  struct Entry {
    // A reader copies this pointer under the lock and uses the text after releasing it, so a
    // sweep, overwrite or Delete meanwhile cannot pull the text away.
    std::shared_ptr<const std::string> data;  // never changed once stored
    steady_clock::time_point expiresAt;
  };

  explicit Memory(CacheOptions::Clock clock) : clock(std::move(clock)) {}

  // Removes every entry that expired before now; holds the lock for the whole sweep.
  void sweep() {
    std::unique_lock lock(mu);
    auto now = clock();
    // Strictly earlier, to agree with getText: an entry expiring exactly now is still served, so
    // it must stay.
    std::erase_if(entries, [now](const auto& item) { return item.second.expiresAt < now; });
  }

  CacheOptions::Clock clock;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry> entries;

  // The sweep task: its timer lives on a strand so the destructor can cancel it safely.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::optional<asio::steady_timer> timer;
  // Cancelling does nothing to a wait that has already completed and is queued to resume with no
  // error; this flag ends the loop in that case.
  std::atomic<bool> stopped{false};
};

Cache::Cache(Duration defaultTTL, CacheOptions::Clock clock, Duration commandTimeout)
    : defaultTTL_(defaultTTL),
      commandTimeout_(commandTimeout),
      memory_(std::make_shared<Memory>(clock ? std::move(clock) : CacheOptions::Clock([] { return steady_clock::now(); }))) {}

// The strand exists only when startSweep ran. The flag is set before the cancel is posted, and the
// posted handler holds the Memory, so the timer is still there when it runs.
Cache::~Cache() {
  if (memory_->strand) {
    memory_->stopped = true;
    asio::post(*memory_->strand, [memory = memory_] { memory->timer->cancel(); });
  }
}

void Cache::startSweep(asio::any_io_executor executor, Duration interval) {
  memory_->strand.emplace(asio::make_strand(std::move(executor)));
  memory_->timer.emplace(*memory_->strand);
  // The Memory and the interval are passed as arguments, not captured: parameters are kept in the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  asio::co_spawn(
      *memory_->strand,
      [](std::shared_ptr<Memory> memory, Duration every) -> asio::awaitable<void> {
        for (;;) {
          // Each period is counted from the end of the previous sweep, so sweeps never overlap.
          memory->timer->expires_after(every);
          auto [ec] = co_await memory->timer->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || memory->stopped) co_return;
          memory->sweep();
        }
      }(memory_, interval),
      asio::detached);
}

std::size_t Cache::memoryEntries() const {
  std::shared_lock lock(memory_->mu);
  return memory_->entries.size();
}

asio::awaitable<std::shared_ptr<const std::string>> Cache::getText(base::Context context, std::string key) {
  if (redis_) {
    std::vector<std::string> get{"GET", std::move(key)};
    auto reply = co_await redis_->command(context.withTimeout(commandTimeout_), std::move(get));
    if (!reply || reply->kind == redis::RedisReply::Kind::error) {
      // The caller gets the same nullptr as for a miss; only the observer learns that Redis
      // failed. Memory is not consulted as a fallback.
      note(CacheLookup::error);
      co_return nullptr;
    }
    // GET answers nil for an absent or expired key, which lands here as a miss.
    if (reply->kind != redis::RedisReply::Kind::string) {
      note(CacheLookup::miss);
      co_return nullptr;
    }
    note(CacheLookup::hit);
    co_return std::make_shared<const std::string>(std::move(reply->text));
  }
  Memory::Entry entry;
  {
    std::shared_lock lock(memory_->mu);
    auto found = memory_->entries.find(key);
    if (found == memory_->entries.end()) {
      note(CacheLookup::miss);
      co_return nullptr;
    }
    entry = found->second;
  }
  // Live up to and including the instant of expiry.
  const bool live = memory_->clock() <= entry.expiresAt;
  note(live ? CacheLookup::hit : CacheLookup::miss);
  // The expired entry is left in place, since erasing needs the exclusive lock; the sweep removes
  // it or setText replaces it.
  if (!live) co_return nullptr;
  co_return std::move(entry.data);
}

asio::awaitable<bool> Cache::getDecoded(base::Context context, std::string key,
                                         std::function<bool(std::string_view)> decode) {
  auto text = co_await getText(context, std::move(key));
  // getText has already reported a hit by now, so text that decode rejects still counts as one for
  // the observer.
  co_return text != nullptr && decode(*text);
}

asio::awaitable<base::Result<void>> Cache::setText(base::Context context, std::string key, std::string json,
                                                   Duration ttl) {
  // The default is applied before the check below, so a zero TTL with a 60 s default stores for 60
  // s, while a zero default stores nothing and still succeeds. An entry already under the key is
  // then left as it was.
  if (ttl == Duration::zero()) ttl = defaultTTL_;
  if (ttl <= Duration::zero()) co_return base::Result<void>{};
  if (redis_) co_return co_await redisSet(*redis_, context.withTimeout(commandTimeout_), std::move(key), std::move(json), ttl);
  // The entry is built before the lock is taken, so readers wait only for the map update.
  Memory::Entry entry{std::make_shared<const std::string>(std::move(json)),
                      memory_->clock() + std::chrono::duration_cast<steady_clock::duration>(ttl)};
  std::unique_lock lock(memory_->mu);
  memory_->entries.insert_or_assign(std::move(key), std::move(entry));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Cache::Delete(base::Context context, std::string key) {
  if (redis_) {
    std::vector<std::string> del{"DEL", std::move(key)};
    auto reply = co_await redis_->command(context.withTimeout(commandTimeout_), std::move(del));
    if (!reply) co_return reply.error();
    // DEL answers with the number of keys removed, so a missing key gives 0, not an error, and
    // counts as success.
    if (reply->kind == redis::RedisReply::Kind::error) co_return base::Error{"redis DEL failed: " + reply->text, {}};
    co_return base::Result<void>{};
  }
  std::unique_lock lock(memory_->mu);
  memory_->entries.erase(key);
  co_return base::Result<void>{};
}

std::unique_ptr<Cache> NewCache(std::vector<asio::any_io_executor> loops, const CacheConfig& config,
                                base::Logger& log, CacheOptions options) {
  // The constructor is private and open to this friend function, but not to std::make_unique.
  std::unique_ptr<Cache> cache(new Cache(config.DefaultTTL, std::move(options.clock),
                                         std::chrono::duration_cast<Duration>(options.commandTimeout)));
  if (config.EnableRedis && !config.RedisURL.empty()) {
    auto started = redis::startRedis(config.RedisURL, options.pingTimeout);
    switch (started.problem) {
      case redis::StartedRedis::Problem::invalidURL:
        log.line("WARN: invalid redis URL, using in-memory cache: " + started.error.message);
        break;
      case redis::StartedRedis::Problem::unreachable:
        log.line("WARN: redis connection failed, using in-memory cache: " + started.error.message);
        break;
      case redis::StartedRedis::Problem::none:
        cache->redis_ = std::make_unique<redis::RedisClient>(loops, std::move(started.endpoint),
                                                             std::move(started.addresses));
        log.line("INFO: connected to Redis for caching");
        break;
    }
  }
  // Both failure cases above leave redis_ null, as does Redis being switched off, so this one test
  // covers every way into memory mode. `loops` must not be empty here.
  if (!cache->redis_) cache->startSweep(loops.front(), options.sweepInterval);
  return cache;
}

}  // namespace quellhaven::cache

// RedisPipeline: per loop, a queue of commands and one pump coroutine that writes whatever is
// queued as one batch and reads the batch's replies in order.
#include "redis/redis_pipeline.hpp"
#include "base/timeouts.hpp"

#include "net/loop_pools.hpp"
#include "net/resend.hpp"
#include "redis/redis_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace quellhaven::redis {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One command from the time it is queued until its caller has its reply.
struct Pending {
  explicit Pending(const asio::any_io_executor& executor) : wake(executor) {}

  std::string packet;
  base::Result<RedisReply> reply = base::Error{};
  std::atomic<bool> done{false};
  asio::steady_timer wake;  // the caller waits on it; on the caller's executor

  // Hands `result` to the caller, from whichever thread the pump runs on.
  static void complete(const std::shared_ptr<Pending>& pending, base::Result<RedisReply> result) {
    pending->reply = std::move(result);
    pending->done.store(true, std::memory_order_release);
    // The timer belongs to the caller's executor: cancel it there.
    asio::post(pending->wake.get_executor(), [pending] { pending->wake.cancel(); });
  }
};

using Batch = std::vector<std::shared_ptr<Pending>>;

// One loop's connection and queue. `mu` guards queue and pumping; the connection is the pump's.
struct Line {
  explicit Line(asio::any_io_executor e) : executor(std::move(e)) {}

  asio::any_io_executor executor;
  std::mutex mu;
  std::deque<std::shared_ptr<Pending>> queue;
  bool pumping = false;
  std::unique_ptr<RedisConnection> connection;
  Clock::time_point lastUsed{};
};

}  // namespace

struct RedisPipeline::Impl {
  Impl(const std::vector<asio::any_io_executor>& loops, RedisEndpoint e, std::vector<tcp::endpoint> addresses,
       PipelineOptions o)
      : endpoint(std::move(e)),
        peer{endpoint.host, static_cast<unsigned short>(endpoint.port), nullptr, std::move(addresses)},
        options(std::move(o)),
        loopIndex(loops, options.connection) {
    for (const auto& executor : loops) lines.push_back(std::make_unique<Line>(executor));
  }

  // Writes `batch` and reads its replies, handing each to its caller. On a failure every
  // command not yet answered fails with it and the connection is closed.
  asio::awaitable<void> send(Line& line, Batch batch) {
    const base::Context context = base::Context::background().withTimeout(options.batchTimeout);
    std::size_t answered = 0;
    for (bool firstAttempt = true;; firstAttempt = false) {
      // A connection that sat unused may have been closed meanwhile; look before using it.
      if (line.connection && Clock::now() - line.lastUsed > timeouts::kRedisIdleProbe &&
          !line.connection->stream.quiet()) {
        line.connection.reset();
      }
      const bool reused = line.connection != nullptr;
      if (!line.connection) {
        auto opened = co_await openConnection(line.executor, endpoint, peer, options.connection, context);
        if (!opened) {
          fail(batch, answered, opened.error());
          co_return;
        }
        line.connection = std::move(*opened);
      }
      RedisConnection& connection = *line.connection;
      std::vector<asio::const_buffer> packets;
      packets.reserve(batch.size() - answered);
      for (std::size_t i = answered; i < batch.size(); ++i) packets.push_back(asio::buffer(batch[i]->packet));
      connection.stream.expiresAt(context.deadline());
      auto [writeError, written] =
          co_await asio::async_write(connection.stream.tcp(), packets, asio::as_tuple(asio::use_awaitable));
      Exchange failed;
      if (writeError) {
        failed.reply = redisIoError("write", writeError);
      } else {
        for (; answered < batch.size(); ++answered) {
          auto got = co_await readReply(connection);
          if (!got.reply) {
            failed = std::move(got);
            break;
          }
          Pending::complete(batch[answered], std::move(got.reply));
        }
      }
      if (answered == batch.size()) {
        // Bytes beyond the replies answer nothing that was asked: the line is out of step.
        if (connection.reader.bufferedBytes() != 0) line.connection.reset();
        line.lastUsed = Clock::now();
        co_return;
      }
      line.connection.reset();
      if (firstAttempt && answered == 0 &&
          net::mayResend({.code = failed.reply.error().code,
                          .reused = reused,
                          .answerStarted = failed.replyStarted,
                          .repeatable = true})) {
        continue;
      }
      fail(batch, answered, failed.reply.error());
      co_return;
    }
  }

  static void fail(const Batch& batch, std::size_t from, const base::Error& error) {
    for (std::size_t i = from; i < batch.size(); ++i) Pending::complete(batch[i], error);
  }

  // Sends batches on `line` for as long as commands are queued there.
  static asio::awaitable<void> pump(std::shared_ptr<Impl> self, Line& line) {
    for (;;) {
      Batch batch;
      {
        std::lock_guard lock(line.mu);
        if (line.queue.empty()) {
          line.pumping = false;
          co_return;
        }
        batch.assign(std::make_move_iterator(line.queue.begin()), std::make_move_iterator(line.queue.end()));
        line.queue.clear();
      }
      try {
        co_await self->send(line, std::move(batch));
      } catch (const boost::system::system_error& e) {
        // The loop is stopping: nobody waits any more.
        std::lock_guard lock(line.mu);
        line.pumping = false;
        co_return;
      }
    }
  }

  asio::awaitable<base::Result<RedisReply>> command(std::shared_ptr<Impl> self, base::Context context,
                                                    std::vector<std::string> args) {
    auto caller = co_await asio::this_coro::executor;
    Line& line = *lines[loopIndex.indexOf(caller)];
    auto pending = std::make_shared<Pending>(caller);
    pending->packet = formatCommand(args);
    bool startPump = false;
    {
      std::lock_guard lock(line.mu);
      if (line.queue.size() >= options.maxQueued) co_return base::Error{"redis pipeline full", {}};
      line.queue.push_back(pending);
      startPump = !std::exchange(line.pumping, true);
    }
    if (startPump) asio::co_spawn(line.executor, pump(self, line), asio::detached);

    pending->wake.expires_at(context.hasDeadline() ? context.deadline() : Clock::time_point::max());
    auto [waitError] = co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (pending->done.load(std::memory_order_acquire)) co_return std::move(pending->reply);
    // The reply has not come: the deadline passed, or the caller was cancelled.
    co_return redisIoError("command", waitError ? waitError : beast::error::timeout);
  }

  RedisEndpoint endpoint;
  const net::Peer peer;  // no lookup: the addresses were resolved at start-up
  const PipelineOptions options;
  net::LoopPools<RedisConnection> loopIndex;  // only for finding a caller's loop
  std::vector<std::unique_ptr<Line>> lines;   // one per loop, in the same order
};

RedisPipeline::RedisPipeline(std::vector<asio::any_io_executor> loops, RedisEndpoint endpoint,
                             std::vector<tcp::endpoint> addresses, PipelineOptions options)
    : impl_(std::make_shared<Impl>(loops, std::move(endpoint), std::move(addresses), std::move(options))) {}

RedisPipeline::~RedisPipeline() = default;

asio::awaitable<base::Result<RedisReply>> RedisPipeline::command(base::Context context, std::vector<std::string> args) {
  auto impl = impl_;  // kept alive while the command waits
  try {
    co_return co_await impl->command(impl, context, std::move(args));
  } catch (const boost::system::system_error& e) {
    co_return redisIoError("command", e.code());
  }
}

}  // namespace quellhaven::redis

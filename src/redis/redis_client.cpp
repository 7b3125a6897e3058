// RedisClient: command encoding and reply reading over connections dialed and pooled by net/.
#include "redis/redis_client.hpp"

#include "net/dial.hpp"
#include "net/idle_pool.hpp"
#include "net/loop_pools.hpp"
#include "net/resend.hpp"
#include "net/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <array>

namespace quellhaven::redis {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}

  net::Stream stream;
  RedisReplyReader reader;
  std::array<char, 16 * 1024> buffer{};
};

base::Error ioError(std::string_view step, error_code ec) {
  return base::Error{fmt::format("redis {}: {}", step, ec.message()), ec};
}

std::string formatCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (length < 0 || formatted == nullptr) throw std::bad_alloc();
  std::string packet(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return packet;
}

// What a failed exchange left behind: whether any reply byte had arrived.
struct Exchange {
  base::Result<RedisReply> reply = base::Error{};
  bool replyStarted = false;
};

asio::awaitable<Exchange> exchange(Connection& connection, const base::Context& context,
                                   const std::vector<std::string>& args) {
  Exchange result;
  std::string packet = formatCommand(args);
  connection.stream.expiresAt(context.deadline());
  auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [writeError, written] = co_await asio::async_write(connection.stream.tcp(), asio::buffer(packet), tuple);
  if (writeError) {
    result.reply = ioError("write", writeError);
    co_return result;
  }
  for (;;) {
    auto next = connection.reader.next();
    if (!next) {
      result.reply = next.error();
      co_return result;
    }
    if (*next) {
      result.reply = std::move(**next);
      co_return result;
    }
    auto [readError, got] = co_await connection.stream.tcp().async_read_some(asio::buffer(connection.buffer), tuple);
    if (readError) {
      result.reply = ioError("read", readError);
      co_return result;
    }
    result.replyStarted = true;
    // The reader keeps at most one capped reply; past the cap next() fails and the exchange
    // ends here, with the rest of the reply unread.
    connection.reader.feed(connection.buffer.data(), got);
  }
}

}  // namespace

struct RedisClient::Impl {
  Impl(const std::vector<asio::any_io_executor>& loops, RedisEndpoint endpoint, std::vector<tcp::endpoint> addresses,
       const net::ConnectionOptions& options)
      : endpoint(std::move(endpoint)),
        peer{this->endpoint.host, static_cast<unsigned short>(this->endpoint.port), nullptr, std::move(addresses)},
        options(options),
        pools(loops, options) {}

  // A new connection on `executor`, signed in and on the right database.
  asio::awaitable<base::Result<std::unique_ptr<Connection>>> open(const asio::any_io_executor& executor,
                                                                  const base::Context& context) {
    auto connection = std::make_unique<Connection>(executor);
    if (auto failed = co_await net::dial(connection->stream, peer, context.deadline(), options)) {
      co_return ioError("connect", failed->code);
    }

    auto setup = [&](std::vector<std::string> args, std::string_view what) -> asio::awaitable<base::Result<void>> {
      auto done = co_await exchange(*connection, context, args);
      if (!done.reply) co_return done.reply.error();
      if (done.reply->kind == RedisReply::Kind::error) {
        co_return base::Error{fmt::format("redis {} failed: {}", what, done.reply->text), {}};
      }
      co_return base::Result<void>{};
    };
    if (!endpoint.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!endpoint.user.empty()) auth.push_back(endpoint.user);
      auth.push_back(endpoint.password);
      if (auto done = co_await setup(std::move(auth), "AUTH"); !done) co_return done.error();
    }
    if (endpoint.database != 0) {
      // (Argument lists are built before the co_await: GCC 12 mishandles braced lists there.)
      std::vector<std::string> select{"SELECT", std::to_string(endpoint.database)};
      if (auto done = co_await setup(std::move(select), "SELECT"); !done) co_return done.error();
    }
    co_return std::move(connection);
  }

  asio::awaitable<base::Result<RedisReply>> command(base::Context context, std::vector<std::string> args) {
    // Connections of the caller's own loop: their completions come back to it.
    auto& loop = pools.forCaller(co_await asio::this_coro::executor);
    for (bool firstAttempt = true;; firstAttempt = false) {
      if (context.expired()) co_return ioError("command", beast::error::timeout);
      std::unique_ptr<Connection> connection = firstAttempt ? loop.idle.take() : nullptr;
      const bool reused = connection != nullptr;
      if (!connection) {
        auto opened = co_await open(loop.executor, context);
        if (!opened) co_return opened.error();
        connection = std::move(*opened);
      }
      auto done = co_await exchange(*connection, context, args);
      if (done.reply) {
        // Bytes beyond the reply belong to nothing that was asked: such a connection is out
        // of step and is closed. So is any connection whose exchange failed (a time-out, an
        // oversize or malformed reply), by falling out of scope below.
        if (connection->reader.bufferedBytes() == 0) loop.idle.put(std::move(connection));
        co_return std::move(done.reply);
      }
      // An idle connection may have been closed by the server (a restart, an idle time-out);
      // GET and SET are safe to send again, once, on a new connection.
      if (net::mayResend({.code = done.reply.error().code,
                          .reused = reused,
                          .answerStarted = done.replyStarted,
                          .repeatable = true})) {
        continue;
      }
      co_return std::move(done.reply);
    }
  }

  RedisEndpoint endpoint;
  const net::Peer peer;  // no lookup: the addresses were resolved at start-up
  const net::ConnectionOptions options;
  net::LoopPools<Connection> pools;
};

net::ConnectionOptions RedisClient::defaultOptions() {
  net::ConnectionOptions options;
  // More may be open while many commands run at once.
  options.maxIdleConnections = 8;
  return options;
}

RedisClient::RedisClient(std::vector<asio::any_io_executor> loops, RedisEndpoint endpoint,
                         std::vector<tcp::endpoint> addresses, const net::ConnectionOptions& options)
    : impl_(std::make_shared<Impl>(loops, std::move(endpoint), std::move(addresses), options)) {}

RedisClient::RedisClient(asio::any_io_executor executor, RedisEndpoint endpoint, std::vector<tcp::endpoint> addresses,
                         const net::ConnectionOptions& options)
    : RedisClient(std::vector<asio::any_io_executor>{std::move(executor)}, std::move(endpoint), std::move(addresses),
                  options) {}

RedisClient::~RedisClient() = default;

base::Result<std::vector<tcp::endpoint>> RedisClient::resolve(const RedisEndpoint& endpoint) {
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
  if (ec) return ioError("resolve", ec);
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  return addresses;
}

asio::awaitable<base::Result<RedisReply>> RedisClient::command(base::Context context, std::vector<std::string> args) {
  auto impl = impl_;  // keeps the pool alive while the command runs
  try {
    co_return co_await impl->command(context, std::move(args));
  } catch (const boost::system::system_error& e) {
    // A coroutine cancelled between two operations learns it from an exception.
    co_return ioError("command", e.code());
  }
}

}  // namespace quellhaven::redis

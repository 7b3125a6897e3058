// RedisClient: command encoding and reply reading over connections dialed and pooled by net/.
#include "redis/redis_client.hpp"

#include "net/idle_pool.hpp"
#include "net/loop_pools.hpp"
#include "net/resend.hpp"
#include "redis/redis_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace quellhaven::redis {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

using Connection = RedisConnection;

struct RedisClient::Impl {
  Impl(const std::vector<asio::any_io_executor>& loops, RedisEndpoint endpoint, std::vector<tcp::endpoint> addresses,
       const net::ConnectionOptions& options)
      : endpoint(std::move(endpoint)),
        peer{this->endpoint.host, static_cast<unsigned short>(this->endpoint.port), nullptr, std::move(addresses)},
        options(options),
        pools(loops, options) {}

  asio::awaitable<base::Result<RedisReply>> command(base::Context context, std::vector<std::string> args) {
    // Connections of the caller's own loop: their completions come back to it.
    auto& loop = pools.forCaller(co_await asio::this_coro::executor);
    for (bool firstAttempt = true;; firstAttempt = false) {
      if (context.expired()) co_return redisIoError("command", beast::error::timeout);
      std::unique_ptr<Connection> connection = firstAttempt ? loop.idle.take() : nullptr;
      const bool reused = connection != nullptr;
      if (!connection) {
        auto opened = co_await openConnection(loop.executor, endpoint, peer, options, context);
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
  if (ec) return redisIoError("resolve", ec);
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
    co_return redisIoError("command", e.code());
  }
}

}  // namespace quellhaven::redis

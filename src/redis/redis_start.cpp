// The start-up check of a Redis URL: parse, resolve and one PING.
#include "redis/redis_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quellhaven::redis {

namespace asio = boost::asio;

namespace {

// PINGs the server on a private event loop, so start-up can wait for the answer.
base::Result<void> ping(const RedisEndpoint& endpoint, std::vector<asio::ip::tcp::endpoint> addresses,
                        std::chrono::nanoseconds timeout) {
  // The work runs on an event loop local to this call, so the calling thread blocks inside run_for
  // below and no loop of the program has to be running yet.
  asio::io_context io;
  RedisClient client(io.get_executor(), endpoint, std::move(addresses));
  // The outcome starts as a time-out and is overwritten only when the coroutine gets its answer.
  // If the loop stops first, this value is what the caller sees.
  base::Result<void> outcome = base::Error{"redis PING: timeout", {}};
  auto context = base::Context::background().withTimeout(timeout);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> ping{"PING"};
        auto reply = co_await client.command(context, std::move(ping));
        if (!reply) {
          // No reply arrived at all; the client's own error is passed on as the cause.
          outcome = reply.error();
        } else if (reply->kind == RedisReply::Kind::error) {
          // An error reply is still a successful exchange for the client, so its kind has to be
          // checked here or a server that refuses the command would count as answering.
          outcome = base::Error{"redis PING failed: " + reply->text, {}};
        } else {
          outcome = base::Result<void>{};
        }
      },
      asio::detached);
  // The loop gets 500 ms more than the command's own deadline, so that the client's error can
  // arrive and replace the general time-out above. With a timeout of 2 s it stops after 2.5 s at
  // the latest, and sooner once the coroutine has ended and no work is left.
  io.run_for(timeout + std::chrono::milliseconds(500));
  return outcome;
}

}  // namespace

StartedRedis startRedis(std::string_view url, std::chrono::nanoseconds pingTimeout) {
  StartedRedis started;
  auto endpoint = parseRedisURL(url);
  if (!endpoint) {
    started.problem = StartedRedis::Problem::invalidURL;
    started.error = endpoint.error();
    return started;
  }
  auto addresses = RedisClient::resolve(*endpoint);
  if (!addresses) {
    started.problem = StartedRedis::Problem::unreachable;
    started.error = addresses.error();
    return started;
  }
  if (auto pinged = ping(*endpoint, *addresses, pingTimeout); !pinged) {
    started.problem = StartedRedis::Problem::unreachable;
    started.error = pinged.error();
  }
  // A failed PING does not return early: endpoint and addresses are filled in beside the problem,
  // so a caller can still use a server that is down only for now.
  started.endpoint = std::move(*endpoint);
  started.addresses = std::move(*addresses);
  return started;
}

}  // namespace quellhaven::redis

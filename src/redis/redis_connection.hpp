// One connection to a Redis server and the steps on it: encoding a command, opening (dial,
// AUTH, SELECT) and one command's exchange. Shared by RedisClient (a pool of connections, one
// command each at a time) and RedisPipeline (one connection per loop, commands written together).
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/connection_options.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"
#include "redis/redis_reply.hpp"
#include "redis/redis_url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::redis {

struct RedisConnection {
  explicit RedisConnection(const boost::asio::any_io_executor& executor) : stream(executor) {}

  net::Stream stream;
  RedisReplyReader reader;
  std::array<char, 16 * 1024> buffer{};
};

// "redis <step>: <cause>", keeping the code.
base::Error redisIoError(std::string_view step, boost::system::error_code ec);

// The command as RESP bytes (hiredis's encoding).
std::string formatCommand(const std::vector<std::string>& args);

// What a failed exchange left behind: whether any reply byte had arrived.
struct Exchange {
  base::Result<RedisReply> reply = base::Error{};
  bool replyStarted = false;
};

// Writes `args` and reads its one reply, by the context's deadline.
boost::asio::awaitable<Exchange> exchange(RedisConnection& connection, const base::Context& context,
                                          const std::vector<std::string>& args);

// The next reply on `connection`, reading as much as it needs; replyStarted tells whether any
// byte was read for it. The stream's deadline must already be set.
boost::asio::awaitable<Exchange> readReply(RedisConnection& connection);

// A new connection on `executor` to `peer`, signed in (AUTH) and on the endpoint's database
// (SELECT), by the context's deadline. Fails with "redis connect: ...", "redis AUTH failed:
// ..." or "redis SELECT failed: ...".
boost::asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>> openConnection(
    const boost::asio::any_io_executor& executor, const RedisEndpoint& endpoint, const net::Peer& peer,
    const net::ConnectionOptions& options, const base::Context& context);

}  // namespace quellhaven::redis

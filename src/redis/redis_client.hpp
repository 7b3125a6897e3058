// RedisClient: sends commands to one Redis server over a small pool of connections, each
// command async on the event loop and bounded by the caller's context. Commands are encoded by
// hiredis, replies read by RedisReplyReader (capped at kMaxRedisReplyBytes); dialing and the
// idle pool are net/'s. A connection is used by one command at a time and dropped after any
// failure (I/O, time-out, an oversize or malformed reply), so the next command reconnects.
// Safe from any number of coroutines and threads at once.
#pragma once

#include "redis/redis_reply.hpp"
#include "redis/redis_url.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/connection_options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quellhaven::redis {

class RedisClient {
 public:
  // The options a client takes unless told otherwise: net's defaults with at most 8 idle
  // connections.
  static net::ConnectionOptions defaultOptions();

  // Connects lazily to `addresses` (the resolved host of `endpoint`), sending AUTH and SELECT
  // on each new connection as the endpoint asks. Idle connections are kept as `options` says,
  // one pool per executor in `loops`: a command runs on connections of its caller's loop (the
  // first loop's when the caller runs on none of them).
  RedisClient(std::vector<boost::asio::any_io_executor> loops, RedisEndpoint endpoint,
              std::vector<boost::asio::ip::tcp::endpoint> addresses,
              const net::ConnectionOptions& options = defaultOptions());
  RedisClient(boost::asio::any_io_executor executor, RedisEndpoint endpoint,
              std::vector<boost::asio::ip::tcp::endpoint> addresses,
              const net::ConnectionOptions& options = defaultOptions());
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Resolves `endpoint.host` (blocking: meant for start-up). Fails with the resolver's error.
  static base::Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve(const RedisEndpoint& endpoint);

  // Sends one command and reads its reply. An error reply from the server is a reply (kind
  // error), not a failure. Failures: "redis <step>: <cause>" with the I/O code kept (timeout
  // when the context's deadline passed, operation_aborted when the caller was cancelled),
  // "redis reply too large: ..." / "redis protocol error: ..." from the reply reader, or
  // "redis AUTH failed: ..." / "redis SELECT failed: ..." on a new connection. An idle
  // connection the server closed is replaced once by a new one (net::mayResend).
  boost::asio::awaitable<base::Result<RedisReply>> command(base::Context context, std::vector<std::string> args);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quellhaven::redis

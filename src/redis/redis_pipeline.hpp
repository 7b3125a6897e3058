// RedisPipeline: small commands to one Redis server over one connection per event loop. The
// commands that arrive while a batch is on the wire are written together as the next batch,
// in one write, and their replies read in order, so many concurrent commands cost a few
// system calls instead of a round trip (and a connection) each. Used by the shared rate limit.
#pragma once

#include "base/context.hpp"
#include "base/timeouts.hpp"
#include "base/error.hpp"
#include "net/connection_options.hpp"
#include "redis/redis_reply.hpp"
#include "redis/redis_url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quellhaven::redis {

struct PipelineOptions {
  net::ConnectionOptions connection;  // dialing; the idle settings are not used
  // Bound of one batch on the wire: connecting, writing it and reading all its replies.
  std::chrono::milliseconds batchTimeout{timeouts::kRedisBatch};
  // Commands waiting for the wire per loop at most; past it a command fails at once.
  std::size_t maxQueued = 10000;
};

class RedisPipeline {
 public:
  // Connects lazily to `addresses` (the resolved host of `endpoint`), with AUTH and SELECT as
  // the endpoint asks; one connection per executor in `loops`, a command going over its
  // caller's (the first loop's when the caller runs on none of them).
  RedisPipeline(std::vector<boost::asio::any_io_executor> loops, RedisEndpoint endpoint,
                std::vector<boost::asio::ip::tcp::endpoint> addresses, PipelineOptions options = {});
  ~RedisPipeline();
  RedisPipeline(const RedisPipeline&) = delete;
  RedisPipeline& operator=(const RedisPipeline&) = delete;

  // Sends one command with the next batch and waits for its reply until the context's
  // deadline. An error reply is a reply, not a failure. Failures: "redis <step>: <cause>"
  // (timeout when the deadline or the batch's bound passed first, operation_aborted when the
  // caller was cancelled), the reply reader's errors, "redis AUTH failed: ...", "redis SELECT
  // failed: ...", or "redis pipeline full". A batch that fails fails every command in it and
  // closes the connection; a batch that failed on a connection the server had closed while it
  // sat unused, before any reply byte, is sent once more on a new one (which may run a
  // command twice). A command whose caller stopped waiting is still sent; its reply is
  // dropped. Safe from any number of coroutines and threads.
  boost::asio::awaitable<base::Result<RedisReply>> command(base::Context context, std::vector<std::string> args);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quellhaven::redis

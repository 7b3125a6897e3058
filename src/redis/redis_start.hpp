// Checking a Redis server named by a URL at start-up: parse, resolve, and one PING to learn
// whether it answers now. Used by the response cache and the shared rate limit.
#pragma once

#include "base/error.hpp"
#include "redis/redis_client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>
#include <vector>

namespace quellhaven::redis {

struct StartedRedis {
  enum class Problem { none, invalidURL, unreachable };

  Problem problem = Problem::none;
  base::Error error;      // the cause, when problem is not none; never holds the URL
  RedisEndpoint endpoint;  // unless the URL was invalid
  // The resolved addresses: empty when the URL was invalid or its host did not resolve, set
  // even when the PING then failed.
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

// Parses `url`, resolves its host and PINGs it, blocking for at most `pingTimeout` (meant for
// start-up, before the event loops run).
StartedRedis startRedis(std::string_view url, std::chrono::nanoseconds pingTimeout);

}  // namespace quellhaven::redis

// Opening a Redis server named by a URL at start-up: parse, resolve, and one PING to learn
// whether it answers now. Used by the response cache and the shared rate limit.
#pragma once

#include "base/error.hpp"
#include "redis/redis_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace quellhaven::redis {

struct StartedRedis {
  enum class Problem { none, invalidURL, unreachable };

  // Built once the URL parsed and its host resolved, even when the PING then failed.
  std::unique_ptr<RedisClient> client;
  Problem problem = Problem::none;
  base::Error error;  // the cause, when problem is not none; never holds the URL
};

// Parses `url`, resolves its host and PINGs it, blocking for at most `pingTimeout` (meant for
// start-up, before the event loops run). The client pools its connections per loop of `loops`.
StartedRedis startRedis(std::string_view url, const std::vector<boost::asio::any_io_executor>& loops,
                        std::chrono::nanoseconds pingTimeout);

}  // namespace quellhaven::redis

// Redis connection settings from a URL: redis://[[user]:password@]host[:port][/db].
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::redis {

struct RedisEndpoint {
  std::string host;
  std::uint16_t port = 6379;
  std::string user;      // AUTH user (empty: the default user)
  std::string password;  // AUTH is sent only when this is not empty
  std::int64_t database = 0;  // SELECT is sent only when this is not 0

  bool operator==(const RedisEndpoint&) const = default;
};

// Parses `url`. The user and password are percent-decoded. Fails for another scheme, a
// missing host, a bad port or a database that is not a non-negative number; the error text
// never repeats the URL (it may hold a password).
base::Result<RedisEndpoint> parseRedisURL(std::string_view url);

}  // namespace quellhaven::redis

// Redis replies and the reader that turns the bytes a server sends into them (hiredis's
// protocol parser). Used by RedisClient, one reader per connection; no I/O.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <string>

struct redisReader;

namespace quellhaven::cache {

struct RedisReply {
  enum class Kind { string, status, integer, nil, error, array };
  Kind kind = Kind::nil;
  std::string text;  // string, status and error replies
  long long integer = 0;
};

// Not thread-safe: one connection's reader, used by one command at a time.
class RedisReplyReader {
 public:
  RedisReplyReader();
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  // Appends bytes read from the server.
  void feed(const char* data, std::size_t size);

  // The next complete reply, or nullopt while more bytes are needed. An array reply gives
  // its kind and length only. Fails with "redis protocol error: <cause>" on bytes that are not
  // the Redis protocol; the reader (and its connection) is of no further use then.
  base::Result<std::optional<RedisReply>> next();

 private:
  redisReader* reader_;
};

}  // namespace quellhaven::cache

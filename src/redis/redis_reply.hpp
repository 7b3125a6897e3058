// Redis replies and the reader that turns the bytes a server sends into them (the RESP2
// protocol), keeping no more than one capped reply. Used by RedisClient, one reader per
// connection; no I/O.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quellhaven::redis {

// The largest reply taken, in bytes on the wire. The cache holds a few kilobytes of
// statistics per key; a reply a thousand times that is a broken or hostile server, and is
// refused before it is read to its end.
inline constexpr std::size_t kMaxRedisReplyBytes = std::size_t{4} << 20;

struct RedisReply {
  enum class Kind { string, status, integer, nil, error, array };
  Kind kind = Kind::nil;
  std::string text;  // string, status and error replies
  long long integer = 0;  // integer replies; an array's element count
};

// Not thread-safe: one connection's reader, used by one command at a time.
class RedisReplyReader {
 public:
  explicit RedisReplyReader(std::size_t maxReplyBytes = kMaxRedisReplyBytes);

  // Appends bytes read from the server. Bytes beyond the current reply's cap are dropped (the
  // next call to next() then fails), so the reader never holds much more than the cap.
  void feed(const char* data, std::size_t size);

  // The next complete reply, or nullopt while more bytes are needed. An array reply gives
  // its kind and element count only; its elements (nested arrays included) are checked and
  // skipped without being kept. Fails with "redis reply too large: more than <cap> bytes" as
  // soon as a header announces, or the bytes show, a reply over the cap, and with "redis
  // protocol error: <cause>" on bytes that are not the protocol; the reader (and its
  // connection) is of no further use after either.
  base::Result<std::optional<RedisReply>> next();

  // Bytes held and not yet handed out as a reply: a reply still incomplete, or bytes that
  // came after the last reply (a connection holding any is not reused).
  std::size_t bufferedBytes() const { return buffer_.size(); }

 private:
  enum class Step { done, needMore, failed };
  // One item (a reply or an array element) at pos_: on done, `item` holds it (its text only
  // with `keepText`) and pos_ is past it.
  Step parseItem(RedisReply& item, bool keepText);
  Step fail(base::Error error);
  Step tooLarge();

  const std::size_t maxReplyBytes_;
  std::string buffer_;       // the current reply from its first byte, and what came after
  std::size_t pos_ = 0;      // parsed up to here, always at an item boundary
  std::size_t scanned_ = 0;  // no line end begins before this (for the line searched now)
  std::optional<RedisReply> array_;  // the current reply, once it is known to be an array
  std::uint64_t pending_ = 0;        // its elements still to skip
  std::optional<base::Error> failure_;
};

}  // namespace quellhaven::redis

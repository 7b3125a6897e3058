/*
 * Wraps hiredis's incremental parser: feed adds raw bytes to its buffer, and next takes out one
 * reply at a time as an owned RedisReply. Since one feed may complete several replies or none,
 * next can be called repeatedly until it gives nullopt.
 */
#include "cache/redis_reply.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <new>

namespace quellhaven::cache {

namespace {

RedisReply convert(const redisReply& raw) {
  RedisReply reply;
  switch (raw.type) {
    case REDIS_REPLY_STRING: reply.kind = RedisReply::Kind::string; break;
    case REDIS_REPLY_STATUS: reply.kind = RedisReply::Kind::status; break;
    case REDIS_REPLY_ERROR: reply.kind = RedisReply::Kind::error; break;
    case REDIS_REPLY_INTEGER: reply.kind = RedisReply::Kind::integer; break;
    case REDIS_REPLY_ARRAY: reply.kind = RedisReply::Kind::array; break;
    default: reply.kind = RedisReply::Kind::nil; break;
  }
  // Copying by length keeps zero bytes inside a value. The pointer is null for replies without
  // text, such as integers and arrays.
  if (raw.str != nullptr) reply.text.assign(raw.str, raw.len);
  reply.integer = raw.integer;
  return reply;
}

}  // namespace

RedisReplyReader::RedisReplyReader() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

RedisReplyReader::~RedisReplyReader() { redisReaderFree(reader_); }

void RedisReplyReader::feed(const char* data, std::size_t size) { redisReaderFeed(reader_, data, size); }

base::Result<std::optional<RedisReply>> RedisReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return base::Error{fmt::format("redis protocol error: {}", reader_->errstr), {}};
  }
  // Success with a null pointer means the buffered bytes do not yet form a whole reply; they stay
  // in the reader for the next call.
  if (raw == nullptr) return std::optional<RedisReply>{};
  RedisReply reply = convert(*static_cast<const redisReply*>(raw));
  // Freeing is possible here because convert has copied everything it needs.
  freeReplyObject(raw);
  return std::optional<RedisReply>{std::move(reply)};
}

}  // namespace quellhaven::cache

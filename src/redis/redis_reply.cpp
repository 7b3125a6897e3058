// The RESP2 reader: bytes from a Redis server into capped replies.
#include "redis/redis_reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace quellhaven::redis {

namespace {

// Every element takes at least three bytes on the wire ("+\r\n").
constexpr std::size_t kMinElementBytes = 3;
// A buffer that once held a large reply gives its memory back before the connection idles.
constexpr std::size_t kKeptCapacity = 64 * 1024;

std::optional<long long> parseInteger(std::string_view text) {
  long long value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RedisReplyReader::RedisReplyReader(std::size_t maxReplyBytes) : maxReplyBytes_(maxReplyBytes) {}

void RedisReplyReader::feed(const char* data, std::size_t size) {
  if (failure_) return;
  // One byte over the cap is enough to know the reply is too large.
  const std::size_t room = maxReplyBytes_ + 1 - std::min(buffer_.size(), maxReplyBytes_ + 1);
  size = std::min(size, room);
  if (buffer_.size() + size > buffer_.capacity()) {
    // Grow as append would, but never past what the cap lets the buffer hold.
    buffer_.reserve(std::min(std::max(buffer_.size() + size, 2 * buffer_.capacity()), maxReplyBytes_ + 1));
  }
  buffer_.append(data, size);
}

RedisReplyReader::Step RedisReplyReader::fail(base::Error error) {
  failure_ = std::move(error);
  return Step::failed;
}

RedisReplyReader::Step RedisReplyReader::tooLarge() {
  return fail(base::Error{fmt::format("redis reply too large: more than {} bytes", maxReplyBytes_), {}});
}

RedisReplyReader::Step RedisReplyReader::parseItem(RedisReply& item, bool keepText) {
  if (pos_ >= buffer_.size()) return Step::needMore;
  const std::size_t lineEnd = buffer_.find("\r\n", std::max(scanned_, pos_ + 1));
  if (lineEnd == std::string::npos) {
    // The last byte may be the CR of a line end still on its way.
    scanned_ = std::max(pos_ + 1, buffer_.size() - 1);
    return Step::needMore;
  }
  const char type = buffer_[pos_];
  const std::string_view line(buffer_.data() + pos_ + 1, lineEnd - pos_ - 1);
  const std::size_t afterLine = lineEnd + 2;
  item = RedisReply{};
  switch (type) {
    case '+':
    case '-':
      item.kind = type == '+' ? RedisReply::Kind::status : RedisReply::Kind::error;
      if (keepText) item.text.assign(line);
      pos_ = afterLine;
      return Step::done;
    case ':': {
      auto value = parseInteger(line);
      if (!value) return fail(base::Error{"redis protocol error: bad integer", {}});
      item.kind = RedisReply::Kind::integer;
      item.integer = *value;
      pos_ = afterLine;
      return Step::done;
    }
    case '$': {
      auto length = parseInteger(line);
      if (!length || *length < -1) return fail(base::Error{"redis protocol error: bad bulk length", {}});
      if (*length == -1) {
        item.kind = RedisReply::Kind::nil;
        pos_ = afterLine;
        return Step::done;
      }
      // Refused on the header alone: nothing is reserved for what it announces.
      const auto size = static_cast<std::uint64_t>(*length);
      if (size > maxReplyBytes_ || afterLine + size + 2 > maxReplyBytes_) return tooLarge();
      if (buffer_.size() - afterLine < size + 2) return Step::needMore;
      if (buffer_.compare(afterLine + size, 2, "\r\n") != 0) {
        return fail(base::Error{"redis protocol error: bulk string without its line end", {}});
      }
      item.kind = RedisReply::Kind::string;
      if (keepText) item.text.assign(buffer_, afterLine, size);
      pos_ = afterLine + size + 2;
      return Step::done;
    }
    case '*': {
      auto count = parseInteger(line);
      if (!count || *count < -1) return fail(base::Error{"redis protocol error: bad array length", {}});
      item.kind = *count == -1 ? RedisReply::Kind::nil : RedisReply::Kind::array;
      item.integer = *count == -1 ? 0 : *count;
      pos_ = afterLine;
      return Step::done;
    }
    default:
      return fail(base::Error{
          fmt::format("redis protocol error: unknown reply type byte 0x{:02x}", static_cast<unsigned char>(type)), {}});
  }
}

base::Result<std::optional<RedisReply>> RedisReplyReader::next() {
  for (;;) {
    if (failure_) return *failure_;
    RedisReply item;
    const Step step = parseItem(item, !array_);
    if (step == Step::failed) return *failure_;
    if (step == Step::needMore) {
      if (buffer_.size() > maxReplyBytes_) {
        tooLarge();
        return *failure_;
      }
      return std::optional<RedisReply>{};
    }
    if (array_) --pending_;
    if (item.kind == RedisReply::Kind::array && item.integer > 0) {
      // Its elements are owed too; a count the rest of the cap cannot hold is refused at once.
      const auto count = static_cast<std::uint64_t>(item.integer);
      const std::size_t room = (maxReplyBytes_ - std::min(maxReplyBytes_, pos_)) / kMinElementBytes;
      if (count > room || pending_ + count > room) {
        tooLarge();
        return *failure_;
      }
      pending_ += count;
      if (!array_) {
        array_ = std::move(item);
        continue;
      }
    }
    if (array_ && pending_ > 0) continue;
    // A whole reply: hand it out and forget its bytes.
    RedisReply reply = array_ ? std::move(*array_) : std::move(item);
    array_.reset();
    buffer_.erase(0, pos_);
    pos_ = scanned_ = 0;
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity) buffer_.shrink_to_fit();
    return std::optional<RedisReply>{std::move(reply)};
  }
}

}  // namespace quellhaven::redis

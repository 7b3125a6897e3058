// Bytes from a Redis server through the reply reader, fed in pieces the way reads deliver
// them: the first input byte picks the piece size. A reader with a small cap checks the
// whole-reply cap: no reply handed out took more bytes than the cap, and the reader never
// holds more than one byte past it.
#include "fuzz_support.hpp"

#include "redis/redis_reply.hpp"

#include <algorithm>

using namespace quellhaven;

namespace {

constexpr std::size_t kSmallCap = 64;

void readAll(std::string_view bytes, std::size_t piece, std::size_t cap) {
  redis::RedisReplyReader reader(cap);
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = std::min(piece, bytes.size() - at);
    reader.feed(bytes.data() + at, n);
    at += n;
    fuzz::require(reader.bufferedBytes() <= cap + 1, "the reader holds more than the cap");
    for (;;) {
      const std::size_t before = reader.bufferedBytes();
      auto next = reader.next();
      if (!next) {
        const auto& message = next.error().message;
        fuzz::require(message.starts_with("redis protocol error: ") || message.starts_with("redis reply too large: "),
                      "an unprefixed reader error");
        return;
      }
      if (!*next) break;
      fuzz::require(before - reader.bufferedBytes() <= cap, "a reply over the cap was handed out");
      fuzz::require((*next)->text.size() <= cap, "a reply text over the cap");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % 32 + 1;
  std::string_view bytes = fuzz::asText(data + 1, size - 1);
  readAll(bytes, piece, redis::kMaxRedisReplyBytes);
  readAll(bytes, piece, kSmallCap);
  return 0;
}

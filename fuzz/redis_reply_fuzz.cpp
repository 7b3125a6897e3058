// Bytes from a Redis server through the reply reader, fed in pieces the way reads deliver
// them: the first input byte picks the piece size.
#include "fuzz_support.hpp"

#include "cache/redis_reply.hpp"

#include <algorithm>

using namespace quellhaven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % 32 + 1;
  std::string_view bytes = fuzz::asText(data + 1, size - 1);
  cache::RedisReplyReader reader;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = std::min(piece, bytes.size() - at);
    reader.feed(bytes.data() + at, n);
    at += n;
    for (;;) {
      auto next = reader.next();
      if (!next) {
        fuzz::require(next.error().message.starts_with("redis protocol error: "), "an unprefixed protocol error");
        return 0;
      }
      if (!*next) break;
    }
  }
  return 0;
}

#include "redis/redis_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quellhaven::redis {
namespace {

// Replies split across reads come out whole, in order, and only once complete.
TEST(RedisReplyReaderTest, RepliesArriveInPieces) {
  RedisReplyReader reader;
  std::string_view bytes = "+OK\r\n$5\r\nhello\r\n:-42\r\n$-1\r\n-ERR no\r\n*2\r\n";
  std::vector<RedisReply> replies;
  for (char c : bytes) {
    reader.feed(&c, 1);
    auto next = reader.next();
    ASSERT_TRUE(next) << next.error().message;
    if (*next) replies.push_back(**next);
  }
  ASSERT_EQ(replies.size(), 5u);  // the array still waits for its elements
  EXPECT_EQ(replies[0].kind, RedisReply::Kind::status);
  EXPECT_EQ(replies[0].text, "OK");
  EXPECT_EQ(replies[1].kind, RedisReply::Kind::string);
  EXPECT_EQ(replies[1].text, "hello");
  EXPECT_EQ(replies[2].kind, RedisReply::Kind::integer);
  EXPECT_EQ(replies[2].integer, -42);
  EXPECT_EQ(replies[3].kind, RedisReply::Kind::nil);
  EXPECT_EQ(replies[4].kind, RedisReply::Kind::error);
  EXPECT_EQ(replies[4].text, "ERR no");
}

TEST(RedisReplyReaderTest, BytesOutsideTheProtocolFail) {
  RedisReplyReader reader;
  reader.feed("?what\r\n", 7);
  auto next = reader.next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().message.starts_with("redis protocol error: ")) << next.error().message;
}

// What a hostile server may send: headers announcing more than the cap, and replies that
// simply keep coming. Each fails once it is known to be too large, fed in read-sized pieces.
TEST(RedisReplyReaderTest, RepliesPastTheCapFail) {
  struct Case {
    const char* name;
    std::string header;
    char filler;  // streamed after the header
  };
  const Case cases[] = {
      {"bulk announcing 1.5 GB", "$1500000000\r\n", 'v'},
      {"bulk just over the cap", "$" + std::to_string(kMaxRedisReplyBytes + 1) + "\r\n", 'v'},
      {"array announcing 4 billion elements", "*4000000000\r\n", ':'},
      {"array announcing 100 million elements", "*100000000\r\n", '+'},
      {"array of more small elements than the cap holds", "*1300000\r\n", ':'},
      {"status line without an end", "+", 'x'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisReplyReader reader;
    reader.feed(c.header.data(), c.header.size());
    // ":1\r\n" and "+\r\n" are whole elements; other fillers are one long value.
    std::string piece;
    while (piece.size() < 64 * 1024) piece += c.filler == ':' ? ":1\r\n" : c.filler == '+' ? "+\r\n" : "x";
    std::string failure;
    std::size_t fed = c.header.size();
    for (; fed <= 2 * kMaxRedisReplyBytes; fed += piece.size()) {
      auto next = reader.next();
      if (!next) {
        failure = next.error().message;
        break;
      }
      ASSERT_FALSE(*next) << "a reply came out";
      reader.feed(piece.data(), piece.size());
    }
    EXPECT_TRUE(failure.starts_with("redis reply too large: ")) << failure;
    EXPECT_LE(fed, kMaxRedisReplyBytes + piece.size() + c.header.size()) << "read past the cap";
  }
}

}  // namespace
}  // namespace quellhaven::redis

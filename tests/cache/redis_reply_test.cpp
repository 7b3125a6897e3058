/*
 * Feeds bytes to the Redis reply reader and checks which replies come out, and that an unknown
 * leading byte is reported as a protocol error.
 */
#include "cache/redis_reply.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quellhaven::cache {
namespace {

// Replies split across reads come out whole, in order, and only once complete.
TEST(RedisReplyReaderTest, RepliesArriveInPieces) {
  RedisReplyReader reader;
  std::string_view bytes = "+OK\r\n$5\r\nhello\r\n:-42\r\n$-1\r\n-ERR no\r\n*2\r\n";
  std::vector<RedisReply> replies;
  for (char c : bytes) {
    reader.feed(&c, 1);
    // The result has two layers: the outer one fails on a protocol error, the inner one is empty
    // while a reply is incomplete. Most single bytes therefore yield success with nothing inside,
    // and only a reply's last byte adds to the list.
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

}  // namespace
}  // namespace quellhaven::cache

#include "redis/redis_url.hpp"

#include <gtest/gtest.h>

namespace quellhaven::redis {
namespace {

TEST(RedisURLTest, Forms) {
  struct Case {
    const char* url;
    RedisEndpoint expected;
  } cases[] = {
      {"redis://localhost", {"localhost", 6379, "", "", 0}},
      {"redis://127.0.0.1:6380/2", {"127.0.0.1", 6380, "", "", 2}},
      {"redis://:s3cret@host:1/0", {"host", 1, "", "s3cret", 0}},
      {"redis://user:p%40ss@host/", {"host", 6379, "user", "p@ss", 0}},
      {"redis://[::1]:7000", {"::1", 7000, "", "", 0}},
  };
  for (const auto& c : cases) {
    auto parsed = parseRedisURL(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.url;
  }
}

TEST(RedisURLTest, RefusedWithoutRepeatingTheURL) {
  for (const char* url : {"", "localhost:6379", "http://host", "redis://", "redis://host:0", "redis://host:99999",
                          "redis://host/x", "redis://host/-1", "redis://:hunter2@host:abc"}) {
    auto parsed = parseRedisURL(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error().message.find("hunter2"), std::string::npos);
    EXPECT_EQ(parsed.error().message.rfind("invalid redis URL: ", 0), 0u) << parsed.error().message;
  }
}

}  // namespace
}  // namespace quellhaven::redis

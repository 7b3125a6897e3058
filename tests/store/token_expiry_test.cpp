/*
 * Runs tokenExpiry over a table of well-formed and malformed tokens. A readable, non-negative
 * "exp" must come back as a system_clock time; anything else must give an empty result, not an
 * error.
 */
#include "store/token_expiry.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quellhaven::store {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// "eyJhbGciOiJIUzI1NiJ9" is {"alg":"HS256"}; payloads below are base64url of the JSON shown.
TEST(TokenExpiryTest, ReadsExpFromTheJwtPayload) {
  struct Case {
    const char* name;
    const char* token;
    std::optional<std::int64_t> exp;
  };
  // The accepted rows show that only the middle part matters: a header of just "a" passes, and so
  // does an empty signature. In "impossible length" the payload has 5 characters; the fifth
  // carries 6 bits, too few for a byte.
  const Case cases[] = {
      // {"exp":1700000000,"id":"a"}
      {"integer", "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE3MDAwMDAwMDAsImlkIjoiYSJ9.c2ln", 1700000000},
      // {"exp":1700000000.75}
      {"fraction", "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE3MDAwMDAwMDAuNzV9.x", 1700000000},
      // padded payload of {"exp":12}
      {"padding", "a.eyJleHAiOjEyfQ==.b", 12},
      {"empty signature", "a.eyJleHAiOjEyfQ.", 12},
      // {"exp":"1700000000"}
      {"exp as text", "a.eyJleHAiOiIxNzAwMDAwMDAwIn0.b", std::nullopt},
      // {"id":"a"}
      {"no exp", "a.eyJpZCI6ImEifQ.b", std::nullopt},
      // {"exp":-5}
      {"negative", "a.eyJleHAiOi01fQ.b", std::nullopt},
      // {"exp":1e300}
      {"out of range", "a.eyJleHAiOjFlMzAwfQ.b", std::nullopt},
      // [1]
      {"payload not an object", "a.WzFd.b", std::nullopt},
      {"payload not JSON", "a.bm90IGpzb24.b", std::nullopt},
      {"not base64url", "a.eyJleHAiOjEyfQ+/.b", std::nullopt},
      {"impossible length", "a.eyJle.b", std::nullopt},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjEyfQ", std::nullopt},
      {"four parts", "a.eyJleHAiOjEyfQ.b.c", std::nullopt},
      {"opaque", "tok-1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto exp = tokenExpiry(c.token);
    if (c.exp) {
      // Stops here when the result is empty, since the next line dereferences it.
      ASSERT_TRUE(exp) << c.name;
      // Equality is exact, so 1700000000.75 must lose its fraction and give 1700000000.
      EXPECT_EQ(*exp, system_clock::time_point(seconds(*c.exp))) << c.name;
    } else {
      EXPECT_FALSE(exp) << c.name;
    }
  }
}

}  // namespace
}  // namespace quellhaven::store

// KeyDigest: the fixed-size identity under which the rate limiter keeps a sender's key, so a
// bucket costs the same whatever the key's length. Used by RateLimiter and its BucketTable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quellhaven::ingest {

// 128 bits of a salted SHA-256. Two different keys get the same KeyId with a chance of about
// 2^-128 per pair, and since the salt is secret, nobody outside can pick keys that do, nor
// keys that crowd one place of the limiter's index.
struct KeyId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  friend bool operator==(const KeyId&, const KeyId&) = default;
};

class KeyDigest {
 public:
  static constexpr std::size_t kSaltBytes = 16;
  using Salt = std::array<unsigned char, kSaltBytes>;

  explicit KeyDigest(const Salt& salt) : salt_(salt) {}

  // A digest with a salt from OpenSSL's random generator. Throws std::runtime_error when the
  // generator cannot give one (called once, at start-up).
  static KeyDigest random();

  // The first 128 bits of SHA-256(salt, key). No allocation; safe from any thread.
  KeyId of(std::string_view key) const;

 private:
  Salt salt_;
};

}  // namespace quellhaven::ingest

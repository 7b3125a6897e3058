// Sign-in tokens: HS256-signed JWTs that carry the account, its collection and the expiry,
// so clients (PocketBase's JS SDK among them) can read when a token runs out. Also the
// constant-time comparison used for passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellhaven::devstore {

struct TokenClaims {
  std::string accountId;
  std::string collectionId;
  std::int64_t expiresUnix = 0;  // seconds since the epoch
};

// Signs and checks tokens with one key. Immutable after construction; safe from any thread.
class TokenSigner {
 public:
  // `key` is raw key material, at least 16 bytes.
  explicit TokenSigner(std::string key);

  std::string issue(const TokenClaims& claims) const;

  // The claims of a token this signer issued that has not expired at `nowUnix`; nullopt for
  // anything else (malformed, other key, other algorithm, expired). Never throws.
  std::optional<TokenClaims> verify(std::string_view token, std::int64_t nowUnix) const;

 private:
  std::string key_;
};

// `count` bytes from OpenSSL's random generator; throws if it fails.
std::string randomBytes(std::size_t count);

// HMAC-SHA256 of `message` under `key`, raw 32 bytes.
std::string hmacSha256(std::string_view key, std::string_view message);

// Equal texts, compared in time that depends only on their lengths' digests, not on where
// they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Seconds since the epoch for `time`.
std::int64_t unixSeconds(std::chrono::system_clock::time_point time);

}  // namespace quellhaven::devstore

// The SHA-256 digest a rate-limit key is kept under (OpenSSL's low-level calls).
#include "ingest/key_digest.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace quellhaven::ingest {

KeyDigest KeyDigest::random() {
  Salt salt;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("cannot draw the rate limiter's key salt");
  }
  return KeyDigest(salt);
}

KeyId KeyDigest::of(std::string_view key) const {
  // The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, but EVP
  // allocates a context per digest and costs about three times as much (measured: 270 ns
  // against 80 ns for an address-sized key); this runs on every report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, salt_.data(), salt_.size());
  SHA256_Update(&context, key.data(), key.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
  KeyId id;
  std::memcpy(&id.hi, digest, sizeof id.hi);
  std::memcpy(&id.lo, digest + sizeof id.hi, sizeof id.lo);
  return id;
}

}  // namespace quellhaven::ingest

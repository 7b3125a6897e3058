#include "ingest/key_digest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace quellhaven::ingest {
namespace {

// SHA-256 of salt and key through EVP, a path of OpenSSL's own that KeyDigest does not use.
KeyId referenceOf(const KeyDigest::Salt& salt, const std::string& key) {
  std::string input(reinterpret_cast<const char*>(salt.data()), salt.size());
  input += key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr), 1);
  KeyId id;
  std::memcpy(&id.hi, digest, 8);
  std::memcpy(&id.lo, digest + 8, 8);
  return id;
}

TEST(KeyDigestTest, IsTheSaltedSha256OfTheKey) {
  KeyDigest::Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i * 37 + 1);
  KeyDigest digest(salt);
  // Lengths around SHA-256's 64-byte block with the 16-byte salt in front, and a long key.
  for (std::size_t length : {0, 1, 15, 39, 47, 48, 55, 56, 64, 65536}) {
    std::string key(length, 'k');
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<char>('a' + i % 26);
    KeyId id = digest.of(key);
    EXPECT_EQ(id, referenceOf(salt, key)) << length << " bytes";
    EXPECT_EQ(id, digest.of(key)) << "same key, same id";
  }
}

TEST(KeyDigestTest, SaltsDiffer) {
  KeyDigest a = KeyDigest::random();
  KeyDigest b = KeyDigest::random();
  EXPECT_NE(a.of("10.0.0.1"), b.of("10.0.0.1")) << "each limiter draws a salt of its own";
}

}  // namespace
}  // namespace quellhaven::ingest

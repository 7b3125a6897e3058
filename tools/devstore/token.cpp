// HS256 token signing and verification, random bytes and constant-time comparison.
#include "token.hpp"

#include "base/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace quellhaven::devstore {
namespace {
namespace json = boost::json;

// Issues and checks JSON Web Tokens: header, claims and signature in base64url, joined by dots.
// Issuing encodes the first two parts and signs that text with HMAC-SHA256. Verifying computes the
// signature again over the received text and decodes and parses the JSON only once it matches.
// Both use the key the signer was built with. A token that does not pass gives nullopt, whereas a
// failing crypto call throws.
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Three bytes become four characters, and a remainder of one or two bytes becomes two or three,
// without "=" padding. "Ma" is 0x4D 0x61, which splits into 19, 22 and 4 and gives "TWE".
std::string base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    out += kBase64Url[(v >> 6) & 63];
    out += kBase64Url[v & 63];
  }
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    out += kBase64Url[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte, so no encoding has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto index = kBase64Url.find(c);
    if (index == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(index);
    bits += 6;
    // Up to 6 bits wait between characters, so at most 12 matter here; older ones may shift out of
    // the unsigned buffer without effect. "TWE" brings 18 bits, which give two bytes and leave two
    // bits that are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

}  // namespace

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  // Failure throws, because the buffer starts as zeros and must not be returned as if it were
  // random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  // Sized for the largest digest OpenSSL has; the call sets the real length, 32 for SHA-256. The
  // result is raw bytes, not hex, and may contain zeros.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), mac.data(), &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// CRYPTO_memcmp needs two buffers of equal length. Hashing first gives 32 bytes on each side
// whatever the input lengths, and the comparison takes the same time wherever the digests differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  auto da = sha256(a);
  auto db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

TokenSigner::TokenSigner(std::string key) : key_(std::move(key)) {
  // Tests the member, since the parameter has already been moved from.
  if (key_.size() < 16) throw std::invalid_argument("token key is shorter than 16 bytes");
}

std::string TokenSigner::issue(const TokenClaims& claims) const {
  base::JsonWriter payload;
  payload.beginObject()
      .member("collectionId", claims.collectionId)
      .member("exp", claims.expiresUnix)
      .member("id", claims.accountId)
      .member("refreshable", true)
      .member("type", "auth")
      .endObject();
  // The signature covers the encoded text rather than the JSON, so verification never has to
  // rebuild the same JSON.
  std::string signingInput = base64UrlEncode(kHeader) + "." + base64UrlEncode(payload.text());
  return signingInput + "." + base64UrlEncode(hmacSha256(key_, signingInput));
}

std::optional<TokenClaims> TokenSigner::verify(std::string_view token, std::int64_t nowUnix) const {
  std::size_t first = token.find('.');
  // Without a first dot the search must not go on: npos + 1 wraps to 0 and would start again at
  // the beginning. Exactly two dots are accepted.
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;

  auto signature = base64UrlDecode(token.substr(second + 1));
  std::string expected = hmacSha256(key_, token.substr(0, second));
  // The sizes must match before the comparison, which reads expected.size() bytes from both
  // buffers.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto header = base64UrlDecode(token.substr(0, first));
  auto payload = base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!header || !payload) return std::nullopt;

  boost::system::error_code ec;
  json::value head = json::parse(*header, ec);
  if (ec || !head.is_object()) return std::nullopt;
  const json::value* alg = head.get_object().if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") return std::nullopt;

  json::value body = json::parse(*payload, ec);
  if (ec || !body.is_object()) return std::nullopt;
  const json::object& claims = body.get_object();
  const json::value* id = claims.if_contains("id");
  const json::value* collection = claims.if_contains("collectionId");
  const json::value* type = claims.if_contains("type");
  const json::value* exp = claims.if_contains("exp");
  // The expiry must be a JSON integer; 1700000000.0 parses as a double and is refused.
  if (!id || !id->is_string() || !collection || !collection->is_string() || !type || !type->is_string() ||
      type->get_string() != "auth" || !exp || !exp->is_int64()) {
    return std::nullopt;
  }
  // The expiry second itself no longer counts: a token with exp 1000 passes at 999 and fails at
  // 1000.
  if (exp->get_int64() <= nowUnix) return std::nullopt;
  return TokenClaims{std::string(id->get_string()), std::string(collection->get_string()), exp->get_int64()};
}

}  // namespace quellhaven::devstore

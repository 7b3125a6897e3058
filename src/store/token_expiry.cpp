// JWT "exp" reading: base64url decoding of the payload and one JSON member.
#include "store/token_expiry.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <string>

namespace quellhaven::store {

namespace {

// A payload bigger than this is no token of the store's.
constexpr std::size_t kMaxPayloadBytes = 8192;
// Beyond this many seconds from the epoch (year 2286) an expiry is not a time we can hold.
constexpr double kMaxExpSeconds = 1e10;

int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url (trailing "=" tolerated); nothing for any other character.
std::optional<std::string> base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = base64UrlValue(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> tokenExpiry(std::string_view token) {
  auto first = token.find('.');
  if (first == token.npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == token.npos || token.find('.', second + 1) != token.npos) return std::nullopt;
  std::string_view encoded = token.substr(first + 1, second - first - 1);
  if (encoded.size() > kMaxPayloadBytes) return std::nullopt;
  auto payload = base64UrlDecode(encoded);
  if (!payload) return std::nullopt;

  boost::system::error_code ec;
  boost::json::value claims = boost::json::parse(*payload, ec);
  if (ec || !claims.is_object()) return std::nullopt;
  const boost::json::value* exp = claims.get_object().if_contains("exp");
  if (exp == nullptr || !exp->is_number()) return std::nullopt;
  // NumericDate may carry a fraction; whole seconds are enough here.
  double seconds = exp->to_number<double>(ec);
  if (ec || !std::isfinite(seconds) || seconds < 0 || seconds > kMaxExpSeconds) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace quellhaven::store

// Parsing redis:// URLs into connection settings.
#include "redis/redis_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

namespace quellhaven::redis {

namespace {

// Callers pass a fixed reason and never a piece of the input, which keeps a password in the URL
// out of the error text.
base::Error invalid(std::string_view why) { return base::Error{"invalid redis URL: " + std::string(why), {}}; }

}  // namespace

base::Result<RedisEndpoint> parseRedisURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return invalid("not a URL");
  const boost::urls::url_view& uri = *parsed;
  if (uri.scheme() != "redis") return invalid("scheme must be redis");

  RedisEndpoint endpoint;
  // For an IPv6 literal this gives the address without its brackets: [::1] becomes ::1.
  endpoint.host = uri.host_address();
  if (endpoint.host.empty()) return invalid("missing host");
  if (uri.has_port()) {
    std::string_view port = uri.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses anything left after the digits, and an empty port (host:) fails in
    // from_chars. The range check must come before the cast below, which would otherwise turn
    // 65537 into 1.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid("bad port");
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  if (uri.has_userinfo()) {
    endpoint.user = uri.user();
    endpoint.password = uri.password();
  }
  std::string_view path = uri.encoded_path();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), endpoint.database);
    // /2 selects database 2; /2/ and /2x stop before the end of the path, and /-1 parses but is
    // negative, so all three are refused.
    if (ec != std::errc{} || end != path.data() + path.size() || endpoint.database < 0) {
      return invalid("database must be a number");
    }
  }
  return endpoint;
}

}  // namespace quellhaven::redis

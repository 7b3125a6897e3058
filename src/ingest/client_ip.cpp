// The rate key of a request: the peer, or the X-Forwarded-For address trusted proxies vouch for.
#include "ingest/client_ip.hpp"

#include "base/sender_network.hpp"
#include "base/utf8.hpp"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

namespace quellhaven::ingest {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kForwardedFor = "X-Forwarded-For";
// More elements than any real chain of proxies has; a chain longer than that is not believed.
constexpr int kMaxForwardedElements = 32;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool samePrefix(const unsigned char* a, const unsigned char* b, unsigned prefix) {
  unsigned full = prefix / 8;
  for (unsigned i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  unsigned rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::optional<unsigned> parsePrefix(std::string_view text, unsigned maxBits) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > maxBits) return std::nullopt;
  }
  return value;
}

std::optional<ProxyTrust::Network> parseCIDR(std::string_view entry) {
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  std::string_view host = entry.substr(0, slash);
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  ip::address address = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  ProxyTrust::Network net;
  net.v6 = address.is_v6();
  auto prefix = parsePrefix(entry.substr(slash + 1), net.v6 ? 128 : 32);
  if (!prefix) return std::nullopt;
  net.prefix = *prefix;
  // A network within ::ffff:0:0/96 names IPv4 addresses (::ffff:127.0.0.0/104 is 127.0.0.0/8),
  // and peers are matched in IPv4 form, so it is kept as the IPv4 network.
  if (net.v6 && address.to_v6().is_v4_mapped() && net.prefix >= 96) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    net.v6 = false;
    net.prefix -= 96;
  }
  if (net.v6) {
    auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), net.bytes.begin());
  } else {
    auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), net.bytes.begin());
  }
  // Clear the host bits.
  for (unsigned bit = net.prefix; bit < (net.v6 ? 128u : 32u); ++bit) {
    net.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  }
  return net;
}

}  // namespace

bool ProxyTrust::isTrusted(const ip::address& address) const {
  ip::address peer = unmapped(address);
  for (const auto& net : nets_) {
    if (net.v6 != peer.is_v6()) continue;
    if (net.v6) {
      auto bytes = peer.to_v6().to_bytes();
      if (samePrefix(bytes.data(), net.bytes.data(), net.prefix)) return true;
    } else {
      auto bytes = peer.to_v4().to_bytes();
      if (samePrefix(bytes.data(), net.bytes.data(), net.prefix)) return true;
    }
  }
  return false;
}

base::Result<ProxyTrust> NewProxyTrust(const std::vector<std::string>& entries) {
  std::vector<ProxyTrust::Network> nets;
  nets.reserve(entries.size());
  for (const auto& raw : entries) {
    std::string_view entry = base::trimUnicodeSpace(raw);
    auto net = parseCIDR(entry);
    if (!net) return base::Error{fmt::format("invalid CIDR address: {}", entry), {}};
    nets.push_back(*net);
  }
  return ProxyTrust(std::move(nets));
}

std::optional<ip::address> parseIP(std::string_view text) {
  // Zones ("fe80::1%eth0") name an interface of this host, not a client.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

std::optional<ip::address> getClientIP(const http::Request& request, const ProxyTrust* trust) {
  const ip::address& peerAddress = request.peer.address();
  // A peer the socket could not tell (endpoint left unset) or one with a zone is unusable.
  if (request.peer.port() == 0 && peerAddress.is_unspecified()) return std::nullopt;
  if (peerAddress.is_v6() && peerAddress.to_v6().scope_id() != 0) return std::nullopt;
  ip::address peer = unmapped(peerAddress);
  if (trust == nullptr || !trust->isTrusted(peer)) return peer;

  // Each trusted proxy appends the address it saw, so the chain is only as good as its
  // right-hand part: walk it from the right past trusted proxies, and the first address that
  // is not one is the client. Whatever stands left of it the client may have written itself.
  // Header lines combine in order, as one list.
  // Beast's range runs from the first line of the name to the last, other fields included.
  auto [first, last] = request.headers.equal_range(kForwardedFor);
  std::optional<ip::address> leftMost;
  int examined = 0;
  for (auto line = last; line != first;) {
    --line;
    if (!boost::beast::iequals(line->name_string(), kForwardedFor)) continue;
    std::string_view rest = line->value();
    for (;;) {
      std::size_t comma = rest.rfind(',');
      std::string_view element = base::trimUnicodeSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (++examined > kMaxForwardedElements) return peer;
      // Empty list elements are ignored (RFC 9110, 5.6.1).
      if (!element.empty()) {
        auto address = parseIP(element);
        // Not an address where a proxy's should stand: nothing left of it can be believed,
        // and moving on would hand the key to whoever wrote it.
        if (!address) return peer;
        if (!trust->isTrusted(*address)) return address;
        leftMost = address;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Every element a trusted proxy: the left-most is the nearest thing to a client.
  return leftMost ? *leftMost : peer;
}

std::string canonicalText(const ip::address& address) {
  ip::address plain = unmapped(address);
  if (plain.is_v4()) return plain.to_v4().to_string();
  auto bytes = plain.to_v6().to_bytes();
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  if (bestLength < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

namespace {

// The dotted-quad text of an IPv4 address, as address_v4::to_string writes it, without its
// trip through inet_ntop and sprintf: this runs on every report.
std::string dottedQuad(const std::array<unsigned char, 4>& bytes) {
  char text[16];
  char* end = text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *end++ = '.';
    end = std::to_chars(end, end + 3, bytes[i]).ptr;  // a byte is at most 3 digits
  }
  return std::string(text, end);
}

}  // namespace

std::string rateKeyText(const ip::address& address) {
  const ip::address sender = base::senderNetwork(address);
  if (sender.is_v4()) return dottedQuad(sender.to_v4().to_bytes());
  return fmt::format("{}/{}", canonicalText(sender), base::kSenderV6Prefix);
}

}  // namespace quellhaven::ingest

// The client address of a request, used as its rate key: the TCP peer, or, when the peer is a
// trusted reverse proxy (ProxyTrust), the address the chain of trusted proxies in
// "X-Forwarded-For" vouches for.
#pragma once

#include "base/error.hpp"
#include "http/message.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::ingest {

// The trusted reverse proxies: IP networks in configuration order. Read-only once built, so
// safe from any thread.
class ProxyTrust {
 public:
  struct Network {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  // network address, host bits cleared (IPv4: first 4)
    unsigned prefix = 0;
  };

  explicit ProxyTrust(std::vector<Network> nets) : nets_(std::move(nets)) {}

  // True when `address` lies in one of the networks. An IPv4-mapped IPv6 address counts as
  // the IPv4 address it carries; a network written in IPv4-mapped form (::ffff:10.0.0.0/104)
  // is the IPv4 network it names.
  bool isTrusted(const boost::asio::ip::address& address) const;

  const std::vector<Network>& nets() const { return nets_; }

 private:
  std::vector<Network> nets_;
};

// Parses each entry, trimmed, as a CIDR block: an IPv4 or IPv6 address (host bits allowed:
// 10.1.2.3/8 is 10.0.0.0/8), "/" and a prefix length. Fails on the first entry that is not
// one (a bare address included) with "invalid CIDR address: <entry>". An empty list gives an
// empty set that trusts no peer.
base::Result<ProxyTrust> NewProxyTrust(const std::vector<std::string>& entries);

// An IPv4 address in dotted decimal or an IPv6 address without a zone; nullopt otherwise.
// IPv4-mapped IPv6 addresses come back as IPv4.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);

// The request's client address: the TCP peer, unless `trust` exists and holds the peer. Then
// the "X-Forwarded-For" lines, joined in order into one list, are walked from the right past
// trusted addresses (empty elements skipped): the first untrusted address is the client; if
// all are trusted, the left-most. An element that is not an IP address, or a walk past 32
// elements, ends it with the peer, so a client never picks its own key. nullopt when the
// peer itself is unusable.
std::optional<boost::asio::ip::address> getClientIP(const http::Request& request, const ProxyTrust* trust);

// Dotted decimal for IPv4 (IPv4-mapped IPv6 included), RFC 5952 text for IPv6.
std::string canonicalText(const boost::asio::ip::address& address);

// The sender a client address stands for (base::senderNetwork), as the rate key: an IPv4
// address in dotted decimal (IPv4-mapped IPv6 and the NAT64 form 64:ff9b::a.b.c.d included);
// any other IPv6 address as its /64, the network's RFC 5952 text and "/64"
// ("2001:db8:1:2::/64").
std::string rateKeyText(const boost::asio::ip::address& address);

}  // namespace quellhaven::ingest

// The sender a client address stands for: the unit by which the rate limiter keys its buckets
// (ingest/) and the HTTP frame counts each peer's share of the connections (http/).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <iterator>

namespace quellhaven::base {

// The prefix length that makes one IPv6 sender.
inline constexpr unsigned kSenderV6Prefix = 64;

// An IPv4 address as itself, whichever form it arrives in (IPv4-mapped IPv6, and the NAT64
// form 64:ff9b::a.b.c.d, which a translator in front of the service gives every IPv4 client);
// any other IPv6 address as its /64 network (the last 64 bits cleared, the zone dropped), since
// a /64 is the least an IPv6 client is given and it may send from any address inside it. Pure;
// on every report's path, hence inline.
inline boost::asio::ip::address senderNetwork(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v4()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  // The NAT64 well-known prefix, 64:ff9b::/96 (RFC 6052): the last 32 bits are an IPv4 host.
  constexpr unsigned char kNat64Prefix[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::equal(std::begin(kNat64Prefix), std::end(kNat64Prefix), bytes.begin())) {
    return ip::address_v4(ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  std::fill(bytes.begin() + kSenderV6Prefix / 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

}  // namespace quellhaven::base

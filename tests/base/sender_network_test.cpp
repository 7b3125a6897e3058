#include "base/sender_network.hpp"

#include <gtest/gtest.h>

namespace quellhaven::base {
namespace {

namespace ip = boost::asio::ip;

TEST(SenderNetwork, AnIPv4AddressInAnyFormOrAnIPv6Slash64) {
  const struct {
    const char* address;
    const char* network;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},   // IPv4-mapped
      {"64:ff9b::cb00:7107", "203.0.113.7"},   // NAT64 well-known prefix
      {"::203.0.113.7", "::"},                 // the IPv4-compatible form is plain IPv6
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"64:ff9b:1::1", "64:ff9b:1::"},          // the NAT64 local-use prefix is not the well-known one
      {"fe80::1%1", "fe80::"},                  // the zone is not part of the sender
      {"::1", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(senderNetwork(ip::make_address(c.address)), ip::make_address(c.network)) << c.address;
  }
}

}  // namespace
}  // namespace quellhaven::base

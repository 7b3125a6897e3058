#include "ingest/client_ip.hpp"

#include <gtest/gtest.h>

namespace quellhaven::ingest {
namespace {

namespace ip = boost::asio::ip;

http::Request requestFrom(const std::string& peer, unsigned short port, const std::vector<std::string>& forwarded = {}) {
  http::Request request;
  request.peer = ip::tcp::endpoint(ip::make_address(peer), port);
  for (const auto& value : forwarded) request.headers.insert("X-Forwarded-For", value);
  return request;
}

std::string clientText(const http::Request& request, const ProxyTrust* trust) {
  auto address = getClientIP(request, trust);
  return address ? canonicalText(*address) : "none";
}

TEST(ClientIPTest, PeerOrLeftMostForwardedElementFromTrustedPeers) {
  auto trust = NewProxyTrust({"10.0.0.0/8"});
  ASSERT_TRUE(trust);
  const struct {
    const char* name;
    std::string peer;
    std::vector<std::string> forwarded;
    bool useTrust;
    std::string want;
  } cases[] = {
      {"no trusted set", "203.0.113.7", {"198.51.100.1"}, false, "203.0.113.7"},
      {"trusted peer", "10.0.0.5", {"198.51.100.1 , 10.0.0.9"}, true, "198.51.100.1"},
      {"first element not an address", "10.0.0.5", {"unknown, 198.51.100.1"}, true, "10.0.0.5"},
      {"header absent", "10.0.0.5", {}, true, "10.0.0.5"},
      {"header empty", "10.0.0.5", {""}, true, "10.0.0.5"},
      {"only the first header counts", "10.0.0.5", {"bogus", "198.51.100.1"}, true, "10.0.0.5"},
      {"untrusted peer", "192.0.2.1", {"198.51.100.1"}, true, "192.0.2.1"},
      {"trusted IPv4-mapped peer", "::ffff:10.1.2.3", {"2001:db8::1"}, true, "2001:db8::1"},
      {"forwarded IPv4-mapped shown dotted", "10.0.0.5", {"::ffff:198.51.100.1"}, true, "198.51.100.1"},
      {"forwarded with a zone is ignored", "10.0.0.5", {"fe80::1%eth0"}, true, "10.0.0.5"},
      {"IPv6 loopback", "::1", {}, false, "::1"},
      {"IPv4-mapped peer", "::ffff:192.0.2.1", {}, false, "192.0.2.1"},
      {"RFC 5952: longest zero run", "2001:db8:0:0:1:0:0:1", {}, false, "2001:db8::1:0:0:1"},
      {"RFC 5952: lower case, no leading zeros", "2001:0DB8:0000:0000:0000:0000:0002:0001", {}, false, "2001:db8::2:1"},
      {"RFC 5952: a single zero group stays", "2001:db8:0:1:1:1:1:1", {}, false, "2001:db8:0:1:1:1:1:1"},
      {"IPv4-compatible form is plain IPv6", "::102:304", {}, false, "::102:304"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientText(requestFrom(c.peer, 4000, c.forwarded), c.useTrust ? &*trust : nullptr), c.want) << c.name;
  }
}

TEST(ClientIPTest, UnusablePeerGivesNone) {
  http::Request unset;  // the socket could not tell its peer
  EXPECT_FALSE(getClientIP(unset, nullptr));
  http::Request zoned;
  auto linkLocal = ip::make_address_v6("fe80::1");
  linkLocal.scope_id(2);
  zoned.peer = ip::tcp::endpoint(linkLocal, 4000);
  EXPECT_FALSE(getClientIP(zoned, nullptr));
}

TEST(ProxyTrustTest, ParsesBlocksAndNamesTheBadEntry) {
  auto trust = NewProxyTrust({"10.1.2.3/8", " fd00::/8 ", "192.0.2.0/24", "0.0.0.0/0"});
  ASSERT_TRUE(trust) << trust.error().message;
  EXPECT_EQ(trust->nets().size(), 4u);

  auto some = NewProxyTrust({"10.1.2.3/8", "fd00::/8"});
  ASSERT_TRUE(some);
  for (const char* inside : {"10.0.0.0", "10.255.255.255", "::ffff:10.9.9.9", "fd12::1"}) {
    EXPECT_TRUE(some->isTrusted(ip::make_address(inside))) << inside;
  }
  for (const char* outside : {"11.0.0.0", "9.255.255.255", "fe00::1", "::a00:1"}) {
    EXPECT_FALSE(some->isTrusted(ip::make_address(outside))) << outside;
  }
  auto none = NewProxyTrust({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->isTrusted(ip::make_address("127.0.0.1")));

  for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x",
                          "bogus", "10.0.0/8", "fe80::%eth0/64", "010.0.0.0/8"}) {
    auto result = NewProxyTrust({"10.0.0.0/8", bad});
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, std::string("invalid CIDR address: ") + bad);
  }
}

}  // namespace
}  // namespace quellhaven::ingest

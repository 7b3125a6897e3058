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

TEST(ClientIPTest, PeerOrForwardedClientFromTrustedPeers) {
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
      // The proxy appended 198.51.100.1; what stands left of it is the client's own text.
      {"left-most element not an address", "10.0.0.5", {"unknown, 198.51.100.1"}, true, "198.51.100.1"},
      {"header absent", "10.0.0.5", {}, true, "10.0.0.5"},
      {"header empty", "10.0.0.5", {""}, true, "10.0.0.5"},
      {"header lines combine in order", "10.0.0.5", {"bogus", "198.51.100.1"}, true, "198.51.100.1"},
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

// The chain is walked from the right: each trusted proxy vouches only for the element it
// appended, so the first untrusted address from the right is the client, whatever the client
// wrote to the left of it.
TEST(ClientIPTest, ForwardedChainIsWalkedFromTheRight) {
  auto trust = NewProxyTrust({"10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(trust);
  std::string trustedChain;  // more trusted hops than any real chain has
  for (int i = 0; i < 40; ++i) trustedChain += "10.0.0.7, ";
  const struct {
    const char* name;
    std::string peer;
    std::vector<std::string> forwarded;  // one entry per header line
    std::string want;
  } cases[] = {
      {"one proxy", "10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},
      {"one proxy, spoofed left-most", "10.0.0.5", {"203.0.113.66, 198.51.100.1"}, "198.51.100.1"},
      {"one proxy, spoofed trusted left-most", "10.0.0.5", {"10.1.1.1, 198.51.100.1"}, "198.51.100.1"},
      {"two proxies", "10.0.0.5", {"198.51.100.1, 10.0.0.9"}, "198.51.100.1"},
      {"two proxies, spoofed left-most", "10.0.0.5", {"203.0.113.66,198.51.100.1,10.0.0.9"}, "198.51.100.1"},
      {"two proxies, IPv6", "fd00::5", {"2001:db8::66, 2001:db8::1, fd00::9"}, "2001:db8::1"},
      {"IPv4-mapped hop is the IPv4 proxy", "10.0.0.5", {"198.51.100.1, ::ffff:10.0.0.9"}, "198.51.100.1"},
      {"every element trusted: the left-most", "10.0.0.5", {"10.0.0.7, 10.0.0.9"}, "10.0.0.7"},
      // Something that is not an address where a proxy's element should be: the chain cannot
      // be believed past it, so the connection's peer is the key.
      {"right-most not an address", "10.0.0.5", {"198.51.100.1, unknown"}, "10.0.0.5"},
      {"not an address behind a trusted hop", "10.0.0.5", {"198.51.100.1, bogus, 10.0.0.9"}, "10.0.0.5"},
      {"address with a port", "10.0.0.5", {"198.51.100.1:4000"}, "10.0.0.5"},
      {"address with a zone", "10.0.0.5", {"fe80::1%eth0"}, "10.0.0.5"},
      // Empty list elements are ignored (RFC 9110, 5.6.1).
      {"empty elements", "10.0.0.5", {" , 198.51.100.1 ,, "}, "198.51.100.1"},
      {"only empty elements", "10.0.0.5", {" , ,"}, "10.0.0.5"},
      // A proxy may append to the last line or add a line of its own; lines combine in order.
      {"proxy added a line", "10.0.0.5", {"198.51.100.1", "10.0.0.9"}, "198.51.100.1"},
      {"spoofed line before the proxy's", "10.0.0.5", {"203.0.113.66", "198.51.100.1"}, "198.51.100.1"},
      {"spoofed elements over two lines", "10.0.0.5", {"203.0.113.66, 198.51.100.1", "10.0.0.9"}, "198.51.100.1"},
      {"empty last line", "10.0.0.5", {"198.51.100.1", ""}, "198.51.100.1"},
      // The walk is bounded; a chain that stays trusted that long is not believed.
      {"overlong trusted chain", "10.0.0.5", {trustedChain + "10.0.0.9"}, "10.0.0.5"},
      {"overlong chain, client on the right", "10.0.0.5", {trustedChain + "198.51.100.1"}, "198.51.100.1"},
      {"untrusted peer: the header is not read", "192.0.2.1", {"198.51.100.1, 10.0.0.9"}, "192.0.2.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientText(requestFrom(c.peer, 4000, c.forwarded), &*trust), c.want) << c.name;
  }
}

TEST(ClientIPTest, OtherFieldsBetweenForwardedLinesAreNotRead) {
  auto trust = NewProxyTrust({"10.0.0.0/8"});
  ASSERT_TRUE(trust);
  http::Request request = requestFrom("10.0.0.5", 4000);
  request.headers.insert("X-Forwarded-For", "198.51.100.1");
  request.headers.insert("Via", "203.0.113.66");
  request.headers.insert("X-Forwarded-For", "10.0.0.9");
  EXPECT_EQ(clientText(request, &*trust), "198.51.100.1");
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

// An IPv6 client is given at least a /64 and may send from any address in it, so the /64 is
// the sender; an IPv4 address is a sender of its own, in whichever form it arrives.
TEST(RateKeyTest, OneKeyPerIPv4AddressAndPerIPv6Slash64) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:a:b:c:d", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},      // the neighbouring /64
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"fe80::1", "fe80::2", true},
      {"::1", "::2", true},
      {"198.51.100.7", "198.51.100.8", false},            // IPv4: one key per address
      {"198.51.100.7", "::ffff:198.51.100.7", true},      // IPv4-mapped is the IPv4 address
      {"::ffff:198.51.100.7", "::ffff:198.51.100.8", false},
      {"198.51.100.7", "64:ff9b::198.51.100.7", true},    // NAT64 well-known prefix (RFC 6052)
      {"64:ff9b::198.51.100.7", "64:ff9b::198.51.100.8", false},
      {"198.51.100.7", "::198.51.100.7", false},          // IPv4-compatible form is plain IPv6
      {"::ffff:198.51.100.7", "::ffff:198.51.101.7", false},
  };
  for (const auto& p : pairs) {
    std::string a = rateKeyText(ip::make_address(p.a));
    std::string b = rateKeyText(ip::make_address(p.b));
    EXPECT_EQ(a == b, p.same) << p.a << " -> " << a << ", " << p.b << " -> " << b;
  }
  // The key's text: the IPv4 address in dotted decimal, or the /64 network in RFC 5952 form.
  const struct {
    const char* address;
    const char* key;
  } texts[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:0DB8:0000:0000:ffff::1", "2001:db8::/64"},
      {"2001:db8:0:1::9", "2001:db8:0:1::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"64:ff9b::c000:201", "192.0.2.1"},
      {"203.0.113.7", "203.0.113.7"},
  };
  for (const auto& t : texts) EXPECT_EQ(rateKeyText(ip::make_address(t.address)), t.key) << t.address;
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
  // Networks written in IPv4-mapped form hold the IPv4 addresses they name, in either form.
  const struct {
    const char* net;
    const char* address;
    bool trusted;
  } mapped[] = {
      {"::ffff:127.0.0.0/104", "127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.0/104", "127.255.255.255", true},
      {"::ffff:127.0.0.0/104", "128.0.0.1", false},
      {"::ffff:127.0.0.0/104", "::7f00:1", false},  // IPv4-compatible form: plain IPv6
      {"::ffff:127.1.2.3/104", "127.0.0.1", true},  // host bits cleared as for IPv4
      {"::ffff:192.0.2.1/128", "192.0.2.1", true},
      {"::ffff:192.0.2.1/128", "192.0.2.2", false},
      {"::ffff:0.0.0.0/96", "198.51.100.1", true},
      {"::ffff:0:0/96", "::1", false},
      // A network that is not all IPv4-mapped stays IPv6 and names no IPv4 peer.
      {"::/0", "127.0.0.1", false},
      {"::/0", "::1", true},
  };
  for (const auto& c : mapped) {
    auto set = NewProxyTrust({c.net});
    ASSERT_TRUE(set) << c.net;
    EXPECT_EQ(set->isTrusted(ip::make_address(c.address)), c.trusted) << c.net << " holds " << c.address;
  }
  auto loopback = NewProxyTrust({"::ffff:127.0.0.0/104"});
  ASSERT_TRUE(loopback);
  EXPECT_EQ(clientText(requestFrom("127.0.0.1", 4000, {"198.51.100.1"}), &*loopback), "198.51.100.1");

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

/*
 * Checks the rules applied to a request head before it is served: splitting and decoding the
 * target, handling a refused version, framing, Host, and the date text for answers. Most tests run
 * a table of inputs against one function. The helper judge chains the pieces instead: it parses
 * the text, retries once if the version was patched, then lets checkHead decide and turns the
 * outcome into a short string. That string lets the last table show which refusal comes first when
 * several things are wrong at once.
 */
#include "http/request_checks.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::http {
namespace {

using namespace std::literals;

// The target is cut at the first question mark, and percent escapes are decoded once, in the path
// part alone. "/a%4?q" shows the order: the path "/a%4" ends in half an escape, so the target is
// refused although a "q" follows the cut.
TEST(RequestChecks, ParseTargetSplitsAndDecodesThePath) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;  // nothing: refused
    std::string_view query;
  };
  // The "/a\0b"s case needs the string suffix, since a plain literal would end at the zero byte
  // and the test would then expect "/a".
  const Case cases[] = {
      {"/a%20b/c?x=%20y&z", "/a b/c", "x=%20y&z"},  // the query stays raw
      {"/plain", "/plain", ""},
      {"/", "/", ""},
      {"/p?", "/p", ""},
      {"/?a?b", "/", "a?b"},
      {"/a+b", "/a+b", ""},  // "+" is a blank in queries only
      {"//double", "//double", ""},
      {"/a/../b/./c", "/a/../b/./c", ""},  // dot segments are the router's business
      {"/%2e%2e/x", "/../x", ""},
      {"/a%2Fb", "/a/b", ""},
      {"/a%00b", "/a\0b"s, ""},
      {"/%zz", std::nullopt, ""},
      {"/a%", std::nullopt, ""},
      {"/a%4", std::nullopt, ""},
      {"/a%4?q", std::nullopt, ""},
      {"/ok?bad=%zz", "/ok", "bad=%zz"},  // broken query escapes are the reader's business
      // Absolute form: the authority is dropped.
      {"http://example.com/p/q?z=1", "/p/q", "z=1"},
      {"HTTP://Example.com:8080/x%41", "/xA", ""},
      {"http://example.com", "", ""},
      {"http://example.com/%zz", std::nullopt, ""},
      {"http://example.com/p#frag", std::nullopt, ""},
      // Neither form.
      {"", std::nullopt, ""},
      {"*", std::nullopt, ""},
      {"no-slash", std::nullopt, ""},
      // The authority form reads as scheme "example.com" with path "443".
      {"example.com:443", "443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto target = parseTarget(c.target);
    // This has to be an ASSERT: if only one side held a value, the code below would dereference an
    // empty optional.
    ASSERT_EQ(target.has_value(), c.path.has_value());
    if (!target) continue;
    EXPECT_EQ(target->path, *c.path);
    EXPECT_EQ(target->query, c.query);
  }
}

TEST(RequestChecks, RefusedVersionIsPatchedTo11OrJudged) {
  struct Case {
    std::string head;
    VersionCheck want;
    std::string after;  // the buffer afterwards
  };
  // The patch swaps a single digit, "HTTP/1.2" to "HTTP/1.1", so the length and all that follows
  // the line stay put. A patchable version needs a blank before "HTTP/", one digit on each side of
  // the dot and a full CRLF after it. "HTTP/12.0" is therefore malformed and not an unsupported
  // major version.
  const Case cases[] = {
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", VersionCheck::patchedToHttp11, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET / HTTP/1.9\r\n", VersionCheck::patchedToHttp11, "GET / HTTP/1.1\r\n"},
      {" HTTP/1.5\r\n", VersionCheck::patchedToHttp11, " HTTP/1.1\r\n"},
      {"GET / HTTP/2.0\r\n", VersionCheck::unsupportedMajor, "GET / HTTP/2.0\r\n"},
      {"GET / HTTP/0.9\r\n", VersionCheck::unsupportedMajor, "GET / HTTP/0.9\r\n"},
      {"GET / HTTP/3.1\r\nHost: x\r\n\r\n", VersionCheck::unsupportedMajor, "GET / HTTP/3.1\r\nHost: x\r\n\r\n"},
      {"GET / HTTP/1.0\r\n", VersionCheck::malformed, "GET / HTTP/1.0\r\n"},  // the parser knows 1.0 and 1.1
      {"GET / HTTP/1.1", VersionCheck::malformed, "GET / HTTP/1.1"},          // no line end yet
      {"GET / HTTP/1.2\n", VersionCheck::malformed, "GET / HTTP/1.2\n"},      // bare line feed
      {"GET / HTTP/1.x\r\n", VersionCheck::malformed, "GET / HTTP/1.x\r\n"},
      {"GET / HTTP/x.2\r\n", VersionCheck::malformed, "GET / HTTP/x.2\r\n"},
      {"GET / HTTP/1,2\r\n", VersionCheck::malformed, "GET / HTTP/1,2\r\n"},
      {"GET / HTTP/12.0\r\n", VersionCheck::malformed, "GET / HTTP/12.0\r\n"},
      {"GET / HTTPS/1.2\r\n", VersionCheck::malformed, "GET / HTTPS/1.2\r\n"},
      {"GET /HTTP/1.2\r\n", VersionCheck::malformed, "GET /HTTP/1.2\r\n"},
      {"HTTP/1.2\r\n", VersionCheck::malformed, "HTTP/1.2\r\n"},
      {"", VersionCheck::malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // A copy, because the function changes its argument and the table is const.
    std::string buffer = c.head;
    EXPECT_EQ(checkRefusedVersion(buffer), c.want);
    EXPECT_EQ(buffer, c.after);
  }
}

// The codings of all Transfer-Encoding fields form one list, judged by its end. A lone chunked is
// accepted, a final chunked with other codings before it is unsupported, and a list that ends
// otherwise or names chunked twice is invalid.
TEST(RequestChecks, FramingNeedsOneFinalChunked) {
  struct Case {
    std::vector<std::string_view> fields;  // the Transfer-Encoding fields
    Framing want;
  };
  // Case, parameters and empty list elements do not count: " , ,\tchunked\t," boils down to the
  // single coding chunked. A field that is present but holds no coding, such as "" or " , ", is
  // invalid and not plain, so presence alone already matters.
  const Case cases[] = {
      {{}, Framing::plain},
      {{"chunked"}, Framing::chunked},
      {{"Chunked"}, Framing::chunked},
      {{"CHUNKED;ext=1"}, Framing::chunked},
      {{" , ,\tchunked\t,"}, Framing::chunked},
      {{"gzip, chunked"}, Framing::unsupportedCoding},
      {{"gzip;q=1,deflate, chunked"}, Framing::unsupportedCoding},
      {{"gzip", "chunked"}, Framing::unsupportedCoding},  // several fields are one list
      {{"gzip"}, Framing::invalid},
      {{"identity"}, Framing::invalid},
      {{"chunked, gzip"}, Framing::invalid},
      {{"chunked", "gzip"}, Framing::invalid},
      {{"chunked, chunked"}, Framing::invalid},
      {{"chunked", "chunked"}, Framing::invalid},
      {{""}, Framing::invalid},
      {{" , "}, Framing::invalid},
      {{"chunkedx"}, Framing::invalid},
  };
  for (const auto& c : cases) {
    beast_http::request_header<> header;
    // insert keeps earlier fields of the same name. With set, {"gzip", "chunked"} would shrink to
    // "chunked" and the case would test nothing about joined fields.
    for (std::string_view value : c.fields) header.insert(beast_http::field::transfer_encoding, value);
    EXPECT_EQ(framingOf(header), c.want) << (c.fields.empty() ? "(none)" : c.fields.front());
  }
}

// The number of Host fields is judged before their content, so two equal hosts are still too many.
// Version 1.0 excuses a missing Host but neither a second nor a malformed one.
TEST(RequestChecks, HostMustBeOneAuthorityWithoutUserInfo) {
  struct Case {
    unsigned version;
    std::vector<std::string_view> hosts;
    std::string_view refusal;
  };
  // An empty Host and an empty port ("host:") are both accepted. An empty refusal text stands for
  // acceptance.
  const Case cases[] = {
      {11, {"test"}, ""},
      {11, {"example.com:8080"}, ""},
      {11, {"127.0.0.1"}, ""},
      {11, {"[::1]:80"}, ""},
      {11, {"host:"}, ""},
      {11, {""}, ""},
      {10, {}, ""},  // HTTP/1.0 had no Host
      {10, {"test"}, ""},
      {11, {}, "missing required Host header"},
      {11, {"a", "b"}, "too many Host headers"},
      {11, {"a", "a"}, "too many Host headers"},
      {10, {"a", "b"}, "too many Host headers"},
      {11, {"a b"}, "malformed Host header"},
      {10, {"a b"}, "malformed Host header"},
      {11, {"[::1"}, "malformed Host header"},
      {11, {"user@host"}, "malformed Host header"},
      {11, {"host:port"}, "malformed Host header"},
      {11, {"host/path"}, "malformed Host header"},
  };
  for (const auto& c : cases) {
    beast_http::request_header<> header;
    // Beast writes versions as major times ten plus minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
    header.version(c.version);
    for (std::string_view host : c.hosts) header.insert(beast_http::field::host, host);
    EXPECT_EQ(hostRefusal(header), c.refusal) << "HTTP/" << c.version << " " << c.hosts.size() << " Host "
                                              << (c.hosts.empty() ? "" : c.hosts.front());
    // validHost looks at one value without knowing the version or the field count, so it can be
    // compared with hostRefusal only where there is exactly one Host.
    if (c.hosts.size() == 1) {
      EXPECT_EQ(validHost(c.hosts.front()), c.refusal.empty()) << c.hosts.front();
    }
  }
}

// What the connection makes of a request header: the parser (as the connection sets it up,
// with the version retry), then checkHead. "400", "400: <detail>", "501", "505", or
// "serve <path> ?<query>" with the version served and " chunked" / " server-wide" as marked.
std::string judge(std::string text) {
  using RequestParser = beast_http::request_parser<beast_http::string_body>;
  // Held in an optional so that a retry can build a new parser in place; one that has already
  // reported an error cannot be fed again.
  std::optional<RequestParser> parser;
  // Reads `text` by reference, so a second call sees the version digit that checkRefusedVersion
  // has patched. The body limit is lifted to keep Beast's default from refusing a declared
  // Content-Length here.
  auto parse = [&] {
    parser.emplace();
    parser->body_limit(boost::none);
    boost::system::error_code ec;
    parser->put(boost::asio::buffer(text), ec);
    return ec;
  };
  auto ec = parse();
  if (ec == beast_http::error::bad_version) {
    // For a malformed version `ec` stays bad_version and falls through to the syntax check below,
    // which has to turn it into a plain "400".
    switch (checkRefusedVersion(text)) {
      case VersionCheck::patchedToHttp11:
        ec = parse();
        break;
      case VersionCheck::unsupportedMajor:
        return "505";
      case VersionCheck::malformed:
        break;
    }
  }
  // The connection reads on until the header is whole; a case here must hold all of it.
  if (ec == beast_http::error::need_more) return "incomplete";
  // An error that is not about syntax gets a text no case expects, so it shows up as a failure
  // with its message.
  if (ec) return isSyntaxError(ec) ? "400" : "unanswered: " + ec.message();
  HeadCheck check = checkHead(parser->get().base());
  switch (check.verdict) {
    case HeadVerdict::badRequest:
      return check.refusal.empty() ? "400" : "400: " + std::string(check.refusal);
    case HeadVerdict::notImplemented:
      return "501";
    case HeadVerdict::serve:
      break;
  }
  // The version comes from the parser after a possible retry, which is why a request sent as 1.2
  // is reported as 11.
  std::string served = "serve " + check.head.target.path + " ?" + check.head.target.query + " " +
                       std::to_string(parser->get().version());
  if (!check.head.plainFraming) served += " chunked";
  if (check.head.serverWide) served += " server-wide";
  return served;
}

// Follows the whole path of a request head. "GET / HTTP/1.9" without Host shows why the order
// matters: it is patched to 1.1 first, and as a 1.1 request it then fails for the missing Host,
// while "GET /old HTTP/1.0" without one is served.
TEST(RequestChecks, HeadersAreJudgedInOrder) {
  struct Case {
    std::string request;
    std::string_view want;
  };
  // Several cases carry two faults to pin the order. "POST /%zz" with "gzip, chunked" gives 501
  // and not 400, because the framing is judged before the target. The expected text with a zero
  // byte uses the sv suffix, as a plain literal would stop there.
  const Case cases[] = {
      {"GET /a%20b?x=1 HTTP/1.1\r\nHost: test\r\n\r\n", "serve /a b ?x=1 11"},
      {"GET http://example.com/p?z=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", "serve /p ?z=1 11"},
      {"GET /old HTTP/1.0\r\n\r\n", "serve /old ? 10"},
      {"GET / HTTP/1.2\r\nHost: test\r\n\r\n", "serve / ? 11"},
      {"GET / HTTP/1.9\r\n\r\n", "400: missing required Host header"},  // served as 1.1
      {"GET / HTTP/2.0\r\nHost: test\r\n\r\n", "505"},
      {"GET / HTTP/0.9\r\nHost: test\r\n\r\n", "505"},
      {"GET / HTTP/1.x\r\nHost: test\r\n\r\n", "400"},
      {"OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n", "serve * ? 11 server-wide"},
      {"OPTIONS * HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n", "serve * ? 11 chunked server-wide"},
      {"GET * HTTP/1.1\r\nHost: test\r\n\r\n", "400"},
      {"GET /%zz HTTP/1.1\r\nHost: test\r\n\r\n", "400"},
      {"GET /%00 HTTP/1.1\r\nHost: test\r\n\r\n", "serve /\0 ? 11"sv},
      {"GET no-slash HTTP/1.1\r\nHost: test\r\n\r\n", "400"},
      {"GARBAGE\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: test\r\nNo colon here\r\n\r\n", "400"},
      // Host comes first, then the framing, then the target.
      {"GET / HTTP/1.1\r\n\r\n", "400: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: user@host\r\n\r\n", "400: malformed Host header"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "400: missing required Host header"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", "400: invalid Transfer-Encoding"},
      {"POST /%zz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "serve /up ? 11 chunked"},
      {"POST /up HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "serve /up ? 10 chunked"},
      // Content-Length is the parser's: one decimal value (repeats of it agree), never beside
      // chunked.
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n", "serve / ? 11"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: ten\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", "serve / ? 11"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 5\r\n\r\n", "serve / ? 11"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 6\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "400"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.request), c.want) << c.request;
}

TEST(RequestChecks, HttpDateIsImfFixdateInUtc) {
  using std::chrono::system_clock;
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  // The values sit on edges of the calendar: the epoch, a leap day in a century year, the last
  // second of a year, and 2147483648, one more than a signed 32-bit count can hold.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
  };
  for (const auto& c : cases) {
    // Adding 999 ms must not change the text; a conversion that rounded to the nearest second
    // would print the next one.
    auto when = system_clock::time_point(std::chrono::seconds(c.seconds));
    EXPECT_EQ(httpDate(when), c.text);
    EXPECT_EQ(httpDate(when + std::chrono::milliseconds(999)), c.text);  // fractions are dropped
  }
}

// The cached text must hold for the whole second it was made for and for no other, whichever way
// the clock moves.
TEST(RequestChecks, DateCacheFormatsOncePerSecond) {
  using std::chrono::system_clock;
  const auto second = system_clock::time_point(std::chrono::seconds(784111777));
  DateCache cache;
  // Copied into its own string, so that the later comparisons do not depend on what the cache
  // holds by then.
  const std::string first(cache.at(second));
  EXPECT_EQ(first, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.at(second + std::chrono::milliseconds(999)), first);
  EXPECT_EQ(cache.at(second + std::chrono::seconds(1)), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(cache.at(second), first);  // a clock stepping back is followed too
}

}  // namespace
}  // namespace quellhaven::http

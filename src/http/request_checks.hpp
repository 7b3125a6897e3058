// The frame's pure judgements of a request header, with no sockets: target and path, the
// HTTP version the parser refused, parse errors, body framing, Host, and the Date text of
// answers. The connection (http/connection.cpp) calls them once per request.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellhaven::http {

namespace beast_http = boost::beast::http;

struct Target {
  std::string path;   // percent-decoded
  std::string query;  // raw, without "?"
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") request target and
// percent-decodes its path. Returns nothing for any other form, or when the path holds a "%"
// not followed by two hexadecimal digits. Dot segments and "%00" are kept as they are.
std::optional<Target> parseTarget(std::string_view target);

// What the request line's "HTTP/x.y" says when the parser refused the version.
enum class VersionCheck { malformed, unsupportedMajor, patchedToHttp11 };

// Judges the buffered start of a request (`head`, holding at least the request line) whose
// version the parser refused; the parser knows only HTTP/1.0 and 1.1. A later 1.x is served
// as 1.1 (a client must understand the answer of any lower minor version): its minor digit
// is changed to '1' in place, so the buffer can be parsed again. Another major version is
// unsupportedMajor; a missing line end or anything but " HTTP/d.d" before it is malformed.
VersionCheck checkRefusedVersion(std::span<char> head);

// True when the parser's error `ec` is a fault of the request itself (answered 400), as
// opposed to the connection ending or timing out before the header was complete.
bool isSyntaxError(const boost::system::error_code& ec);

// How a request's body is framed, judged from all its Transfer-Encoding fields (codings are
// comma-separated, compared without case, their parameters ignored): plain without any;
// chunked for "chunked" alone; unsupportedCoding when other codings come before one final
// "chunked"; invalid without a final "chunked" or with "chunked" twice.
enum class Framing { plain, chunked, unsupportedCoding, invalid };
Framing framingOf(const beast_http::request_header<>& header);

// True when a Host value is "host[:port]" with nothing else (no user info); an empty value
// is allowed.
bool validHost(std::string_view value);

// Why the request's Host fields are refused, or "" when they are fine: more than one, none
// in an HTTP/1.1 request, or a value validHost refuses. The text has static storage.
std::string_view hostRefusal(const beast_http::request_header<>& header);

// A request header that passed the checks.
struct Head {
  Target target;
  bool serverWide = false;   // "OPTIONS *": a question about the server itself, answered there
  bool plainFraming = true;  // no Transfer-Encoding
};

enum class HeadVerdict {
  serve,           // `head` holds the request's target and framing
  badRequest,      // answered 400, with `refusal` after "400 Bad Request: " when not empty
  notImplemented,  // answered 501: a transfer coding the server cannot undo
};

struct HeadCheck {
  HeadVerdict verdict = HeadVerdict::serve;
  std::string_view refusal;  // static storage
  Head head;
};

// Judges a header the parser accepted, in this order: Host (hostRefusal), an invalid
// Transfer-Encoding (400), an unsupported coding (501), "OPTIONS *" (served by the server
// itself), then the target (parseTarget; refused with no detail).
HeadCheck checkHead(const beast_http::request_header<>& header);

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 7231 IMF-fixdate) in UTC, independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point when);

// The Date header's text, formatted once per second. Not thread-safe: one per connection.
class DateCache {
 public:
  // httpDate(when), reusing the last text while `when` falls in the same second. The view
  // stays valid until the next call.
  std::string_view at(std::chrono::system_clock::time_point when);
  std::string_view now() { return at(std::chrono::system_clock::now()); }

 private:
  std::chrono::sys_seconds second_{};
  std::string text_;
};

}  // namespace quellhaven::http

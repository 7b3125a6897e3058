// The frame's pure request checks; see request_checks.hpp. Called per request, so they work
// on views of the parsed header and allocate only the decoded target.
#include "http/request_checks.hpp"

#include "base/percent.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace quellhaven::http {

// Judges a request from its header before it is served, and splits its target into a decoded path
// and a raw query. checkHead joins the checks: Host first, then transfer framing, then the target,
// and the first refusal wins. checkRefusedVersion stands apart, working on the raw bytes of a head
// and possibly changing one of them. The only state kept between calls with different results is
// in DateCache, which reuses httpDate's text within a second.
std::optional<Target> parseTarget(std::string_view target) {
  std::string_view rawPath;
  std::string_view rawQuery;
  if (!target.empty() && target.front() == '/') {
    std::size_t question = target.find('?');
    rawPath = target.substr(0, question);
    if (question != std::string_view::npos) rawQuery = target.substr(question + 1);
  } else {
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    rawPath = url->encoded_path();
    rawQuery = url->encoded_query();
  }
  // Decoding follows the split, so an escaped question mark stays in the path: "/a%3Fb?c=1" gives
  // path "/a?b" and query "c=1".
  auto path = base::percentDecode(rawPath);
  if (!path) return std::nullopt;
  return Target{std::move(*path), std::string(rawQuery)};
}

VersionCheck checkRefusedVersion(std::span<char> head) {
  char* text = head.data();
  std::string_view view(text, head.size());
  std::size_t eol = view.find("\r\n");
  constexpr std::size_t kVersionSize = 8;  // "HTTP/x.y"
  // The extra byte is the blank before the version; without it version[-1] could fall before the
  // buffer.
  if (eol == std::string_view::npos || eol < kVersionSize + 1) return VersionCheck::malformed;
  char* version = text + eol - kVersionSize;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version[-1] != ' ' || std::string_view(version, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return VersionCheck::malformed;
  }
  if (version[5] != '1') return VersionCheck::unsupportedMajor;
  if (version[7] < '2') return VersionCheck::malformed;
  // Overwrites the caller's buffer in place, so the length stays the same: "HTTP/1.7" becomes
  // "HTTP/1.1". Minor versions 0 and 1 never get here.
  version[7] = '1';
  return VersionCheck::patchedToHttp11;
}

// Repeated fields are read as one list, in order. "chunked" alone is chunked, "gzip, chunked" is
// unsupportedCoding, and "chunked, gzip" is invalid. A field that is present but lists nothing is
// invalid, not plain.
Framing framingOf(const beast_http::request_header<>& header) {
  auto [first, last] = header.equal_range(beast_http::field::transfer_encoding);
  if (first == last) return Framing::plain;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      item = item.substr(0, item.find(';'));  // coding parameters play no part
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  auto isChunked = [](std::string_view coding) { return boost::beast::iequals(coding, "chunked"); };
  // Without a final chunked the body's end cannot be known; chunked twice is not allowed.
  if (codings.empty() || !isChunked(codings.back())) return Framing::invalid;
  if (std::count_if(codings.begin(), codings.end(), isChunked) > 1) return Framing::invalid;
  return codings.size() == 1 ? Framing::chunked : Framing::unsupportedCoding;
}

bool isSyntaxError(const boost::system::error_code& ec) {
  static const auto& httpCategory = beast_http::make_error_code(beast_http::error::bad_target).category();
  // These two share the parser's category but mean that the stream ended, not that its bytes were
  // wrong.
  return ec.category() == httpCategory && ec != beast_http::error::end_of_stream &&
         ec != beast_http::error::partial_message;
}

bool validHost(std::string_view value) {
  if (value.empty()) return true;
  auto authority = boost::urls::parse_authority(value);
  // An authority may carry "user@" before the host, which a Host value must not.
  return authority && !authority->has_userinfo();
}

// The result views string literals, so it outlives the header; empty means accepted.
std::string_view hostRefusal(const beast_http::request_header<>& header) {
  std::size_t hosts = header.count(beast_http::field::host);
  if (hosts > 1) return "too many Host headers";
  // HTTP/1.0 had no Host header.
  if (hosts == 0 && header.version() != 10) return "missing required Host header";
  if (hosts == 1 && !validHost(header[beast_http::field::host])) return "malformed Host header";
  return {};
}

HeadCheck checkHead(const beast_http::request_header<>& header) {
  HeadCheck check;
  Framing framing = framingOf(header);
  if (std::string_view refusal = hostRefusal(header); !refusal.empty()) {
    check.verdict = HeadVerdict::badRequest;
    check.refusal = refusal;
  } else if (framing == Framing::invalid) {
    check.verdict = HeadVerdict::badRequest;
    check.refusal = "invalid Transfer-Encoding";
  } else if (framing == Framing::unsupportedCoding) {
    check.verdict = HeadVerdict::notImplemented;
  } else if (header.target() == "*" && header.method() == beast_http::verb::options) {
    // "*" is accepted for OPTIONS only; with another method parseTarget rejects it, as it is
    // neither a path nor an absolute URI.
    check.head = Head{Target{"*", ""}, true, framing == Framing::plain};
  } else if (auto target = parseTarget(header.target())) {
    check.head = Head{std::move(*target), false, framing == Framing::plain};
  } else {
    check.verdict = HeadVerdict::badRequest;
  }
  return check;
}

// The fixed English names keep the process locale out of the header. The epoch gives "Thu, 01 Jan
// 1970 00:00:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The view points into text_, so a later call in another second invalidates it. Nothing here
// locks, so concurrent calls on one cache need outside synchronisation.
std::string_view DateCache::at(std::chrono::system_clock::time_point when) {
  auto second = std::chrono::time_point_cast<std::chrono::seconds>(when);
  if (second != second_) {
    second_ = second;
    text_ = httpDate(when);
  }
  return text_;
}

}  // namespace quellhaven::http

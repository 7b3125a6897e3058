// The route table: exact-path lookup with "/" as the catch-all, and the clean-path redirect
// for paths holding empty, "." or ".." segments.
#include "http/router.hpp"

#include "http/responses.hpp"

#include <vector>

namespace quellhaven::http {
namespace {

// Characters kept as they are in a redirect's path; everything else is percent-encoded,
// so the Location header is always a valid URL path.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Lexical clean-up of a rooted path: collapses repeated slashes, drops "." segments and
// resolves ".." against the segment before it (".." at the root stays at the root).
std::string cleanRooted(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (std::string_view segment : segments) out.append("/").append(segment);
  if (out.empty()) out.push_back('/');  // (assigning a literal trips a GCC 12 false warning)
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string cleaned = cleanRooted(path);
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

void Router::add(std::string pattern, Handler handler) { routes_[std::move(pattern)] = std::move(handler); }

namespace {

// An answer known at once, in the form a handler gives it back.
boost::asio::awaitable<Response> answerNow(Response response) { co_return response; }

}  // namespace

// Not a coroutine itself: a matched handler's awaitable is handed on as it is, so a request
// waiting in its handler holds no frame of the router's.
boost::asio::awaitable<Response> Router::handle(Request& request) const {
  // CONNECT targets are authorities, not paths: they are never redirected.
  if (request.method != beast_http::verb::connect) {
    std::string cleaned = cleanPath(request.path);
    if (cleaned != request.path) {
      std::string location = escapePath(cleaned);
      if (!request.query.empty()) location.append("?").append(request.query);
      return answerNow(redirect(beast_http::status::moved_permanently, location, request.method));
    }
  }
  auto route = routes_.find(request.path);
  if (route == routes_.end()) route = routes_.find("/");
  if (route == routes_.end()) return answerNow(textError(beast_http::status::not_found, "404 page not found"));
  return route->second(request);
}

Handler Router::asHandler() const {
  return [this](Request& request) { return handle(request); };
}

}  // namespace quellhaven::http

// The route table: exact-path patterns, "/" as the catch-all, and 301 redirects of paths that
// are not in clean form. Routes are added at start-up only; afterwards handle() is safe from
// any number of threads.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace quellhaven::http {

class Router {
 public:
  // `pattern` is an exact path such as "/healthz"; "/" also receives every unmatched path.
  void add(std::string pattern, Handler handler);

  // Routes one request. Unclean paths get a 301 to the cleaned path with the query kept;
  // with no "/" route, unmatched paths get 404 "404 page not found".
  boost::asio::awaitable<Response> handle(Request& request) const;

  // A Handler that calls handle(); the Router must outlive it.
  Handler asHandler() const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

// The cleaned form of a URL path: leading "/" added, repeated slashes, "." and ".." segments
// resolved; a trailing slash is kept when the path had one (and is not just "/").
std::string cleanPath(std::string_view path);

}  // namespace quellhaven::http

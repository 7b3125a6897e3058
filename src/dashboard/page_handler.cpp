// The dashboard page, its redirect and its chart library, all served from the program's own
// bytes (src/dashboard/assets.hpp).
#include "dashboard/page_handler.hpp"

#include "dashboard/assets.hpp"
#include "http/responses.hpp"

#include <string>

namespace quellhaven::dashboard {

using http::beast_http::status;

http::Handler pageHandler() {
  return [](http::Request& request) -> boost::asio::awaitable<http::Response> {
    // The route table hands every unclaimed path to "/"; only "/" itself is the page.
    if (request.path != "/") co_return http::textError(status::not_found, "404 page not found");
    http::Response response;
    response.headers.set(http::beast_http::field::content_type, "text/html; charset=utf-8");
    response.headers.set(http::beast_http::field::cache_control, kPageCacheControl);
    response.body = std::string(dashboardPage());
    co_return response;
  };
}

http::Handler dashboardRedirectHandler() {
  return [](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return http::redirect(status::moved_permanently, "/", request.method);
  };
}

http::Handler chartLibraryHandler() {
  return [](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response response;
    response.headers.set(http::beast_http::field::content_type, "text/javascript; charset=utf-8");
    response.headers.set(http::beast_http::field::cache_control, kChartCacheControl);
    response.body = std::string(chartLibrary());
    co_return response;
  };
}

}  // namespace quellhaven::dashboard

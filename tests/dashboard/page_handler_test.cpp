/*
 * Checks the page routes by calling the handler chain directly, with no socket. The fixture
 * registers the page, the redirect and the chart library in a router and wraps that router in the
 * security headers; get() then sends a hand-built request through the wrapped handler. Since the
 * wrapper sits outside the router, its headers are expected on the router's own 404 answers as
 * well. A last test, which needs no fixture, reads the page text itself.
 */
#include "dashboard/page_handler.hpp"

#include "dashboard/assets.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "support/coro.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quellhaven::dashboard {
namespace {

using http::beast_http::status;
using http::beast_http::verb;

// The three routes as start-up registers them, behind the security headers.
class PageRoutes : public ::testing::Test {
 protected:
  PageRoutes() {
    router_.add("/", pageHandler());
    router_.add("/dashboard", dashboardRedirectHandler());
    router_.add(std::string(chartLibraryPath()), chartLibraryHandler());
    handler_ = http::securityHeaders(router_.asHandler());
  }

  // Runs the handler coroutine to its end on a private io_context. If no response comes, the
  // failure is recorded and an empty response returned, so the caller's checks go on without
  // reading a missing value.
  http::Response get(std::string path, verb method = verb::get) {
    http::Request request;
    request.method = method;
    request.methodText = std::string(http::beast_http::to_string(method));
    request.path = path;
    request.target = path;
    boost::asio::io_context io;
    auto response = testing::runFor(io, handler_(request));
    EXPECT_TRUE(response);
    return response.value_or(http::Response{});
  }

  // Declared before handler_, so it is destroyed after the handler that was built from it.
  http::Router router_;
  http::Handler handler_;
};

void expectSecurityHeaders(const http::Response& response) {
  EXPECT_EQ(response.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(response.headers["X-Frame-Options"], "DENY");
  EXPECT_EQ(response.headers["Referrer-Policy"], "no-referrer");
}

TEST_F(PageRoutes, RootServesThePageToEveryMethod) {
  for (verb method : {verb::get, verb::post, verb::put}) {
    SCOPED_TRACE(http::beast_http::to_string(method));
    http::Response response = get("/", method);
    EXPECT_EQ(response.status, status::ok);
    EXPECT_EQ(response.headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(response.headers["Cache-Control"], "no-cache, no-store, must-revalidate");
    EXPECT_EQ(response.body, dashboardPage());
    expectSecurityHeaders(response);
  }
}

TEST_F(PageRoutes, UnclaimedPathsAreNotFound) {
  // These show that "/" matches just itself and is no prefix for the rest. The last path is the
  // library's name without its hash part, which is not served.
  for (const char* path : {"/favicon.ico", "/telemetry/", "/api/records/1", "/index.html", "/assets/chart.min.js"}) {
    SCOPED_TRACE(path);
    http::Response response = get(path);
    EXPECT_EQ(response.status, status::not_found);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.headers["Content-Type"], "text/plain; charset=utf-8");
    expectSecurityHeaders(response);
  }
}

TEST_F(PageRoutes, DashboardRedirectsToRoot) {
  struct Case {
    verb method;
    bool hasBody;
  };
  for (Case c : {Case{verb::get, true}, Case{verb::head, false}, Case{verb::post, false}}) {
    SCOPED_TRACE(http::beast_http::to_string(c.method));
    http::Response response = get("/dashboard", c.method);
    EXPECT_EQ(response.status, status::moved_permanently);
    EXPECT_EQ(response.headers["Location"], "/");
    // Compares two booleans, so the link must be present for GET and absent for HEAD and POST.
    EXPECT_EQ(response.body.find("href=\"/\"") != std::string::npos, c.hasBody) << response.body;
    expectSecurityHeaders(response);
  }
}

TEST_F(PageRoutes, ChartLibraryIsServedFromTheBinaryWithALongCacheLifetime) {
  EXPECT_TRUE(std::regex_match(std::string(chartLibraryPath()), std::regex(R"(/assets/chart-[0-9a-f]{16}\.min\.js)")))
      << chartLibraryPath();
  http::Response response = get(std::string(chartLibraryPath()));
  EXPECT_EQ(response.status, status::ok);
  EXPECT_EQ(response.headers["Content-Type"], "text/javascript; charset=utf-8");
  // The lifetime is 365 days and immutable tells browsers not to revalidate, so changed library
  // content reaches them only under a changed path.
  EXPECT_EQ(response.headers["Cache-Control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(response.body, chartLibrary());
  // The comparison above would also hold if both sides were empty; this proves that real library
  // text is embedded.
  EXPECT_NE(response.body.find("Chart.js v3"), std::string::npos);
  expectSecurityHeaders(response);
}

TEST(DashboardPage, LoadsItsScriptsOnlyFromTheService) {
  const std::string page(dashboardPage());
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<script src=\"" + std::string(chartLibraryPath()) + "\"></script>"), std::string::npos);
  // Every script element is either the embedded library or inline.
  std::regex scriptSrc(R"re(<script[^>]*\bsrc=)re");
  // Exactly one script element has a src, and the check above found the library's tag, so no other
  // script is loaded by address.
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), scriptSrc), std::sregex_iterator()), 1);
  EXPECT_EQ(page.find("@CHART_JS_PATH@"), std::string::npos);
}

}  // namespace
}  // namespace quellhaven::dashboard

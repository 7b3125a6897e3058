/*
 * Checks how a request path is cleaned, matched to a handler or answered by the router itself.
 * Handlers made by named answer with their own name, so the response body tells which route was
 * taken, and an optional list records the calls. Requests are built by requestFor and run to the
 * end by route, each on an io_context of its own.
 */
#include "http/router.hpp"

#include "http/responses.hpp"
#include "support/coro.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellhaven::http {
namespace {

using beast_http::status;

// A handler that answers its own name, so tests see which route took the request.
Handler named(std::string name, std::vector<std::string>* calls = nullptr) {
  // The name is copied into the handler, but `calls` stays a pointer, so the vector must outlive
  // the router; the tests declare it first.
  return [name, calls](Request&) -> boost::asio::awaitable<Response> {
    if (calls) calls->push_back(name);
    co_return plainText(status::ok, name);
  };
}

Request requestFor(std::string path, std::string query = {}, beast_http::verb method = beast_http::verb::get) {
  Request request;
  request.method = method;
  request.methodText = std::string(beast_http::to_string(method));
  request.path = std::move(path);
  request.query = std::move(query);
  // The question mark is added only for a non-empty query. The path goes in unescaped, since it
  // stands for the decoded form.
  request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
  return request;
}

// Taking the request by value keeps it alive for the whole coroutine, which refers to it. If no
// response comes back, the unknown status makes the caller's comparison fail.
Response route(const Router& router, Request request) {
  boost::asio::io_context io;
  auto response = testing::runFor(io, router.handle(request));
  return response.value_or(Response{status::unknown});
}

TEST(CleanPath, ResolvesSegmentsAndKeepsTrailingSlash) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A trailing slash survives cleaning, but a final ".." leaves none: "/a/b/.." becomes "/a".
  // Going up from the root stays at the root, and names that merely start with dots, like "..c",
  // are ordinary segments.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/api/records", "/api/records"},
      {"/api//records", "/api/records"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/", "/a/b/"},
      {"/a//", "/a/"},
      {"/a/./", "/a/"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/telemetry/", "/telemetry/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "path " << c.in;
}

TEST(Router, ExactPathsWinAndSlashCatchesTheRest) {
  std::vector<std::string> calls;
  Router router;
  router.add("/", named("root", &calls));
  router.add("/healthz", named("health", &calls));
  router.add("/api/records", named("records", &calls));

  struct Case {
    std::string path;
    std::string query;
    beast_http::verb method;
    std::string_view handler;
  };
  // Matching is exact and case-sensitive, so "/healthz/" and "/HEALTHZ" miss their route and fall
  // to "/", which takes what no other route matches.
  const Case cases[] = {
      {"/healthz", "", beast_http::verb::get, "health"},
      {"/healthz", "verbose=1", beast_http::verb::get, "health"},  // the query plays no part
      {"/healthz", "", beast_http::verb::post, "health"},          // nor does the method
      {"/api/records", "page=2", beast_http::verb::get, "records"},
      {"/", "", beast_http::verb::get, "root"},
      {"/telemetry/", "", beast_http::verb::get, "root"},
      {"/api/records/x", "", beast_http::verb::get, "root"},
      {"/healthz/", "", beast_http::verb::get, "root"},
      {"/HEALTHZ", "", beast_http::verb::get, "root"},
  };
  for (const auto& c : cases) {
    Response response = route(router, requestFor(c.path, c.query, c.method));
    EXPECT_EQ(response.status, status::ok) << c.path;
    EXPECT_EQ(response.body, c.handler) << c.path << "?" << c.query;
  }
}

// With no "/" route registered, the router has to write the 404 itself.
TEST(Router, UnmatchedPathWithoutCatchAllIsNotFound) {
  Router router;
  router.add("/healthz", named("health"));
  Response response = route(router, requestFor("/missing"));
  EXPECT_EQ(response.status, status::not_found);
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_EQ(response.headers["Content-Type"], "text/plain; charset=utf-8");
}

TEST(Router, UncleanPathsAreRedirectedWithTheQueryKept) {
  std::vector<std::string> calls;
  Router router;
  router.add("/", named("root", &calls));
  router.add("/api/records", named("records", &calls));

  struct Case {
    std::string path;
    std::string query;
    std::string_view location;
  };
  // The query is appended exactly as received, "q=%20" included. The path is escaped again, so a
  // decoded "?" becomes "%3F"; left bare, it would start a query in the new location.
  const Case cases[] = {
      {"/api//records", "", "/api/records"},
      {"/api/./records", "", "/api/records"},
      {"/api/x/../records", "", "/api/records"},
      {"/api//records", "days=7&page=2", "/api/records?days=7&page=2"},
      {"//", "", "/"},
      {"/a//b/", "", "/a/b/"},
      {"/../api/records", "q=%20", "/api/records?q=%20"},
      {"", "", "/"},
      {"/a b//c?", "", "/a%20b/c%3F"},  // the decoded path is escaped again
  };
  for (const auto& c : cases) {
    Response response = route(router, requestFor(c.path, c.query));
    EXPECT_EQ(response.status, status::moved_permanently) << c.path;
    EXPECT_EQ(response.headers["Location"], c.location) << c.path;
  }
  // A redirect comes from the router alone, so no handler may have run, not even the "/" route
  // that matches everything else.
  EXPECT_TRUE(calls.empty());

  Response get = route(router, requestFor("/api//records"));
  EXPECT_EQ(get.body, "<a href=\"/api/records\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.headers["Content-Type"], "text/html; charset=utf-8");
}

TEST(Router, AsHandlerRoutesLikeHandle) {
  Router router;
  router.add("/healthz", named("health"));
  Handler handler = router.asHandler();
  boost::asio::io_context io;
  Request request = requestFor("/healthz");
  auto response = testing::runFor(io, handler(request));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "health");
}

}  // namespace
}  // namespace quellhaven::http

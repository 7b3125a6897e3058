/*
 * Checks the helpers that build answers and the layer that adds the common security headers around
 * a handler. The helpers are called directly and their status, body and fields compared. The layer
 * has to be driven as a coroutine: the wrapped handler runs on a local io_context, and its
 * response is inspected after the layer has changed it.
 */
#include "http/responses.hpp"

#include "support/coro.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quellhaven::http {
namespace {

using beast_http::status;

// Unlike plainText, which keeps its body untouched, textError appends a line feed: "rate limited"
// leaves as "rate limited\n".
TEST(Responses, TextErrorAddsNewlineTypeAndNosniff) {
  Response response = textError(status::too_many_requests, "rate limited");
  EXPECT_EQ(response.status, status::too_many_requests);
  EXPECT_EQ(response.body, "rate limited\n");
  EXPECT_EQ(response.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_FALSE(response.closeConnection);
}

TEST(Responses, PlainTextAndJsonKeepTheBodyAsGiven) {
  Response text = plainText(status::accepted, "accepted");
  EXPECT_EQ(text.status, status::accepted);
  EXPECT_EQ(text.body, "accepted");
  EXPECT_EQ(text.headers["Content-Type"], "text/plain; charset=utf-8");

  Response json = jsonResponse(status::service_unavailable, "{\"status\":\"degraded\"}\n");
  EXPECT_EQ(json.status, status::service_unavailable);
  EXPECT_EQ(json.body, "{\"status\":\"degraded\"}\n");
  EXPECT_EQ(json.headers["Content-Type"], "application/json");
}

TEST(Responses, RedirectBodyAndTypeDependOnMethod) {
  struct Case {
    beast_http::verb method;
    std::string_view contentType;
    std::string_view body;
  };
  // The location is escaped for HTML inside the link, so "&" becomes "&amp;" there, while the
  // Location field carries it as given. HEAD keeps the content type but has no body; POST has
  // neither.
  const Case cases[] = {
      {beast_http::verb::get, "text/html; charset=utf-8", "<a href=\"/api/records?a=1&amp;b=%22\">Moved Permanently</a>.\n\n"},
      {beast_http::verb::head, "text/html; charset=utf-8", ""},
      {beast_http::verb::post, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(beast_http::to_string(c.method));
    Response response = redirect(status::moved_permanently, "/api/records?a=1&b=%22", c.method);
    EXPECT_EQ(response.status, status::moved_permanently);
    EXPECT_EQ(response.headers["Location"], "/api/records?a=1&b=%22");
    EXPECT_EQ(response.headers["Content-Type"], c.contentType);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(Responses, SecurityHeaderLayerReplacesEarlierValuesAndKeepsTheRest) {
  Handler inner = [](Request&) -> boost::asio::awaitable<Response> {
    Response response = plainText(status::method_not_allowed, "no");
    response.headers.set("X-Frame-Options", "SAMEORIGIN");
    // insert leaves room for a second field of the same name, so the count of one further down
    // proves that the layer replaces the value and does not add its own beside it.
    response.headers.insert("Referrer-Policy", "origin");
    response.headers.set("X-Custom", "kept");
    co_return response;
  };
  Handler wrapped = securityHeaders(std::move(inner));
  boost::asio::io_context io;
  // The handler takes the request by reference, so it must stay alive until runFor has finished
  // the coroutine.
  Request request;
  auto response = testing::runFor(io, wrapped(request));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, status::method_not_allowed);
  EXPECT_EQ(response->body, "no");
  EXPECT_EQ(response->headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(response->headers["X-Frame-Options"], "DENY");
  EXPECT_EQ(response->headers.count("Referrer-Policy"), 1u);
  EXPECT_EQ(response->headers["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(response->headers["X-Custom"], "kept");
}

}  // namespace
}  // namespace quellhaven::http

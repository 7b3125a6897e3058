/*
 * Drives the HTTP server over real loopback sockets and checks what a client gets back, when
 * connections are kept or closed, and how time-outs, size limits and connection caps act. A
 * typical test builds a TestServer from a handler and options, then runs a client coroutine
 * through runClient and compares the answers, the server's stats or its log. The server runs on
 * its own threads, so state that handlers share with a test is atomic or behind a mutex, and
 * effects on the server's side are polled for with eventually. State a handler captures by
 * reference is declared before the server, so that it outlives it. The last sections drive
 * Server::listen, Server::adopt and the connection registry directly.
 */
#include "http/server.hpp"

#include "http/connection_registry.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "support/coro.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quellhaven::http {
namespace {

namespace asio = boost::asio;
using beast_http::status;
using testing::exchange;
using testing::RawClient;
using testing::RawResponse;
using testing::requestText;
using testing::TestServer;
using namespace std::chrono_literals;

// ASSERT_* cannot leave a coroutine; this fails the test and ends the coroutine instead.
#define CO_REQUIRE(condition)                          \
  if (!(condition)) {                                  \
    ADD_FAILURE() << "requirement failed: " #condition; \
    co_return;                                         \
  }

// Runs one client coroutine on a fresh io_context; the server runs on its own threads.
void runClient(const std::function<asio::awaitable<void>()>& body, std::chrono::milliseconds limit = 10s) {
  // `body` belongs to the caller and lives until this function returns. That keeps a lambda's
  // captures alive for the whole run of the coroutine it makes.
  asio::io_context io;
  testing::runFor(io, body(), limit);
}

// Waits on the executor of the coroutine that calls it, so only that coroutine is suspended and
// its loop goes on serving others. Handlers use it as well as clients.
asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `condition` until it holds or `limit` passes.
asio::awaitable<bool> eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  // `condition` is a reference, often to a temporary made from a lambda, so the call has to be
  // awaited in the same expression that makes it. A condition that already holds returns without
  // sleeping, and false is returned only after one more failed look past the deadline.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleepFor(5ms);
  }
  co_return true;
}

// A field that is absent reads as an empty string, so tests compare with "" to show that the
// server did not send it.
std::string header(const RawResponse& response, std::string_view name) { return std::string(response[name]); }

// The server's own refusals are expected to carry these fields even where the test's handler is
// not wrapped in securityHeaders. A handler's own answers have them only when it is wrapped.
void expectSecurityHeaders(const RawResponse& response) {
  EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(response, "X-Frame-Options"), "DENY");
  EXPECT_EQ(header(response, "Referrer-Policy"), "no-referrer");
}

// Sends `request` on a new connection and checks the answer the server gives before closing:
// the status, the body, "Connection: close", the security headers, then the end of the
// connection with nothing after the answer.
asio::awaitable<void> expectClosingAnswer(asio::ip::tcp::endpoint endpoint, std::string request, status expected,
                                          std::string body) {
  // The arguments are taken by value because this coroutine starts late: callers return it from a
  // lambda, and temporaries made in that lambda, such as a std::string built from a view, are gone
  // before the first line here runs.
  auto client = co_await RawClient::connect(endpoint);
  CO_REQUIRE(client);
  CO_REQUIRE(co_await client->send(request));
  auto response = co_await client->readResponse();
  CO_REQUIRE(response);
  EXPECT_EQ(response->result(), expected);
  EXPECT_EQ(response->body(), body);
  EXPECT_EQ(header(*response, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(*response, "Connection"), "close");
  expectSecurityHeaders(*response);
  // An empty rest proves that no second answer followed, for instance to bytes left over from the
  // refused request. If the server does not close in time, the read fails and CO_REQUIRE reports
  // it.
  auto rest = co_await client->readUntilClosed();
  CO_REQUIRE(rest);
  EXPECT_EQ(*rest, "");
}

// "Sun, 06 Nov 1994 08:49:37 GMT" and nothing else.
bool isHttpDate(const std::string& text) {
  // strptime alone is too lenient: it also takes a day of one digit, as in "Sun, 6 Nov 1994
  // 08:49:37 GMT", which is 28 characters long. The length check rejects that, and the check of
  // `end` rejects trailing text. `end` is tested for null before it is read.
  std::tm parsed{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  return text.size() == 29 && end != nullptr && *end == '\0';
}

// Short enough that tests can outwait the header time-out: one idles for 700 ms, past it, and
// another expects a half-sent header to be dropped after it.
ServerOptions quickOptions() {
  ServerOptions options;
  options.headerTimeout = 300ms;
  return options;
}

// ---- the service's shape: route table behind the security-header layer ----------------

class ServiceShape : public ::testing::Test {
 protected:
  // "/" also receives paths that no other route matches, so its handler has to tell the root
  // itself from the rest and answer 404. That is how "/telemetry/" and "/api/records/1" end up as
  // "404 page not found".
  ServiceShape() {
    router_.add("/", [](Request& request) -> asio::awaitable<Response> {
      if (request.path != "/") co_return textError(status::not_found, "404 page not found");
      co_return plainText(status::ok, "root");
    });
    router_.add("/healthz", [](Request&) -> asio::awaitable<Response> {
      co_return jsonResponse(status::ok, "{\"status\":\"ok\"}\n");
    });
    router_.add("/telemetry", [](Request& request) -> asio::awaitable<Response> {
      if (request.method != beast_http::verb::post) co_return textError(status::method_not_allowed, "method not allowed");
      co_return plainText(status::accepted, "accepted");
    });
  }

  // Must stay above server_, whose initializer uses it, and so it is also destroyed after the
  // server. The handler is taken before the constructor body adds the routes, so requests may be
  // sent only once the fixture is built.
  Router router_;
  TestServer server_{securityHeaders(router_.asHandler())};
};

// The cases cover a route's own answer, the fallback 404, the router's redirect and a refused
// method, so that a header missing from one path through the layers shows up.
TEST_F(ServiceShape, EveryKindOfAnswerCarriesTheCommonHeaders) {
  struct Case {
    std::string request;
    status code;
    std::string_view body;
    std::string_view location;
  };
  // textError ends its body with a newline and plainText does not, hence "method not allowed\n"
  // beside "accepted". The doubled slash in "/api//records?days=7" is answered with a 301 to the
  // cleaned path, and the query string is kept in both the Location and the link.
  const Case cases[] = {
      {requestText("GET", "/healthz"), status::ok, "{\"status\":\"ok\"}\n", ""},
      {requestText("POST", "/healthz", {}, "ignored"), status::ok, "{\"status\":\"ok\"}\n", ""},
      {requestText("GET", "/telemetry/"), status::not_found, "404 page not found\n", ""},
      {requestText("GET", "/api/records/1"), status::not_found, "404 page not found\n", ""},
      {requestText("GET", "/api//records?days=7"), status::moved_permanently,
       "<a href=\"/api/records?days=7\">Moved Permanently</a>.\n\n", "/api/records?days=7"},
      {requestText("GET", "/telemetry"), status::method_not_allowed, "method not allowed\n", ""},
      {requestText("POST", "/telemetry", {}, "{}"), status::accepted, "accepted", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    runClient([&]() -> asio::awaitable<void> {
      auto response = co_await exchange(server_.endpoint(), c.request);
      CO_REQUIRE(response);
      EXPECT_EQ(response->result(), c.code);
      EXPECT_EQ(response->body(), c.body);
      EXPECT_EQ(header(*response, "Location"), c.location);
      // Compared with the length of the expected body, so "accepted" must be announced as 8.
      EXPECT_EQ(header(*response, "Content-Length"), std::to_string(c.body.size()));
      EXPECT_TRUE(isHttpDate(header(*response, "Date"))) << header(*response, "Date");
      EXPECT_EQ(response->version(), 11u);
      expectSecurityHeaders(*response);
    });
  }
}

// ---- what a handler sees ---------------------------------------------------------------

TEST(Server, RequestCarriesMethodTargetDecodedPathRawQueryHeadersAndPeer) {
  // The handler joins what it sees with "|", which makes an empty part visible as two bars in a
  // row.
  TestServer server([](Request& request) -> asio::awaitable<Response> {
    co_return plainText(status::ok, request.methodText + "|" + request.target + "|" + request.path + "|" +
                                        request.query + "|" + std::string(request.headers["X-Probe"]) + "|" +
                                        request.peer.address().to_string());
  });
  struct Case {
    std::string request;
    std::string_view echoed;
  };
  // In the first case the path is decoded to "/a b/c" while the query keeps its "%20". In the
  // second the target is a whole URL: it is passed on as sent, but path and query are cut out of
  // it. The last has neither query nor X-Probe, so three bars stand between the path and the peer.
  const Case cases[] = {
      {requestText("GET", "/a%20b/c?x=%20y&z", {{"X-Probe", "1"}}), "GET|/a%20b/c?x=%20y&z|/a b/c|x=%20y&z|1|127.0.0.1"},
      {requestText("PATCH", "http://example.com/p/q?z=1"), "PATCH|http://example.com/p/q?z=1|/p/q|z=1||127.0.0.1"},
      {requestText("PURGE", "/plain"), "PURGE|/plain|/plain|||127.0.0.1"},
  };
  for (const auto& c : cases) {
    runClient([&]() -> asio::awaitable<void> {
      auto response = co_await exchange(server.endpoint(), c.request);
      CO_REQUIRE(response);
      EXPECT_EQ(response->body(), c.echoed);
    });
  }
}

// ---- connection reuse ------------------------------------------------------------------

Handler echoPath() {
  // The answer names the request it belongs to, which lets tests check order on a shared
  // connection. It leaves the request body unread, and the tests of unread bodies depend on that.
  return [](Request& request) -> asio::awaitable<Response> { co_return plainText(status::ok, request.path); };
}

// Sends `request` on `client` and returns the answer's body, or a marker saying what failed.
asio::awaitable<std::string> bodyOf(RawClient& client, std::string request) {
  // The markers start with "<", so they cannot be mistaken for an echoed path, and a failed
  // comparison prints the reason. Only one answer is read; further ones stay for the next read on
  // `client`.
  if (!co_await client.send(request)) co_return "<send failed>";
  auto response = co_await client.readResponse();
  if (!response) co_return "<no answer: " + response.error().message + ">";
  co_return response->body();
}

TEST(Server, KeepAliveServesSeveralRequestsAndIdlingLongerThanTheHeaderTimeoutIsFine) {
  // The header time-out of 300 ms is shorter than the 700 ms pause below, so a server that counted
  // idle time against the next header would drop the connection.
  TestServer server(echoPath(), quickOptions());
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(client);
    EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/one")), "/one");
    EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/two")), "/two");
    // Idle for longer than the header time-out: the connection stays usable.
    co_await sleepFor(700ms);
    EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/three")), "/three");
    // Two pipelined requests in one write are answered in order.
    EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/four") + requestText("GET", "/five")), "/four");
    // Both requests left in one write, and bodyOf took only the first answer. The second is read
    // here without sending anything more.
    auto fifth = co_await client->readResponse();
    CO_REQUIRE(fifth);
    EXPECT_EQ(fifth->body(), "/five");
  });
}

// Whether a connection is kept depends on the protocol version, the request's Connection field and
// the handler's closeConnection flag. The cases vary one of these at a time.
TEST(Server, ClosesWhenTheRequestOrTheHandlerAsksTo) {
  TestServer server([](Request& request) -> asio::awaitable<Response> {
    Response response = plainText(status::ok, "bye");
    response.closeConnection = request.path == "/last";
    co_return response;
  });
  struct Case {
    std::string request;
    bool closes;
    std::string_view connection;
  };
  // HTTP/1.0 closes by default, so a kept 1.0 connection has to be confirmed with "keep-alive".
  // HTTP/1.1 stays open by default, so there the field is left out and only a close is announced.
  const Case cases[] = {
      {requestText("GET", "/", {{"Connection", "close"}}), true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {requestText("GET", "/last"), true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {requestText("GET", "/"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    runClient([&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      CO_REQUIRE(co_await client->send(c.request));
      auto response = co_await client->readResponse();
      CO_REQUIRE(response);
      EXPECT_EQ(response->body(), "bye");
      EXPECT_EQ(header(*response, "Connection"), c.connection);
      // The header is only a promise. The close is proved by reading to the end of the stream, and
      // a kept connection by a second request on the same socket.
      if (c.closes) {
        auto rest = co_await client->readUntilClosed();
        CO_REQUIRE(rest);
        EXPECT_EQ(*rest, "");
      } else {
        CO_REQUIRE(co_await client->send(requestText("GET", "/again")));
        auto again = co_await client->readResponse();
        CO_REQUIRE(again);
        EXPECT_EQ(again->body(), "bye");
      }
    });
  }
}

// The length announced must be that of the body a GET would get: "hello world" is 11 bytes.
TEST(Server, HeadGetsTheLengthButNoBody) {
  TestServer server([](Request&) -> asio::awaitable<Response> { co_return plainText(status::ok, "hello world"); });
  const std::string head = requestText("HEAD", "/page", {{"Connection", "close"}});
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(client);
    CO_REQUIRE(co_await client->send(head));
    // The client has to be told that this answers a HEAD, or it would wait for the 11 bytes that
    // Content-Length announces.
    auto response = co_await client->readResponse(/*headRequest=*/true);
    CO_REQUIRE(response);
    EXPECT_EQ(response->result(), status::ok);
    EXPECT_EQ(header(*response, "Content-Length"), "11");
    // Any body bytes would arrive before the close.
    auto rest = co_await client->readUntilClosed();
    CO_REQUIRE(rest);
    EXPECT_EQ(*rest, "");
  });
}

// The answer's bytes as they leave: status line, the handler's fields in order (framing
// fields it set are the server's to write), Date, Content-Length, Connection, body.
TEST(Server, AnswersGoOnTheWireInOnePieceAndInFieldOrder) {
  TestServer server([](Request& request) -> asio::awaitable<Response> {
    Response response;
    // A 204 has no body, so the expected bytes below hold no Content-Length at all rather than a
    // zero.
    if (request.path == "/empty") {
      response.status = status::no_content;
      co_return response;
    }
    response = plainText(status::ok, "hi");
    response.headers.set("X-First", "1");
    // Deliberately wrong framing: the body "hi" is 2 bytes, and the requests ask for a close. The
    // expected text shows the server's values, 2 and "close", and neither of these two.
    response.headers.set(beast_http::field::content_length, "99");
    response.headers.set(beast_http::field::connection, "keep-alive");
    response.headers.set("X-Last", "2");
    co_return response;
  });
  // The date changes from run to run, so the expected answers are regular expressions and only
  // this line is loose.
  const std::string date = "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n";
  struct Case {
    std::string request;
    std::string expected;  // a regular expression
  };
  const Case cases[] = {
      {requestText("GET", "/", {{"Connection", "close"}}),
       "HTTP/1\\.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-First: 1\r\nX-Last: 2\r\n" + date +
           "Content-Length: 2\r\nConnection: close\r\n\r\nhi"},
      {requestText("HEAD", "/", {{"Connection", "close"}}),
       "HTTP/1\\.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-First: 1\r\nX-Last: 2\r\n" + date +
           "Content-Length: 2\r\nConnection: close\r\n\r\n"},
      {requestText("GET", "/empty", {{"Connection", "close"}}),
       "HTTP/1\\.1 204 No Content\r\n" + date + "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    runClient([&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      CO_REQUIRE(co_await client->send(c.request));
      // The raw bytes are compared, not a parsed response, because parsing would hide the order of
      // fields. Each request asks for a close, which is what ends this read.
      auto bytes = co_await client->readUntilClosed();
      CO_REQUIRE(bytes);
      EXPECT_TRUE(std::regex_match(*bytes, std::regex(c.expected))) << *bytes;
    });
  }
}

// Each connection lives on the loop that accepted it; the loops share the connections.
TEST(Server, ConnectionsStayOnTheirLoopAndEveryLoopServes) {
  // Two loops run the handler on two threads, so the map needs the lock.
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threadsByPeer;
  TestServer server(
      [&](Request& request) -> asio::awaitable<Response> {
        {
          // The lock is held in its own block and released before the coroutine finishes, so it is
          // not carried across a suspension. Address and port together name one client connection.
          std::lock_guard lock(mu);
          threadsByPeer[fmt::format("{}:{}", request.peer.address().to_string(), request.peer.port())].insert(
              std::this_thread::get_id());
        }
        co_return plainText(status::ok, "ok");
      },
      {}, /*loops=*/2);
  runClient([&]() -> asio::awaitable<void> {
    for (int connection = 0; connection < 24; ++connection) {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      for (int i = 0; i < 3; ++i) {
        CO_REQUIRE(co_await client->send(requestText("GET", "/")));
        auto response = co_await client->readResponse();
        CO_REQUIRE(response);
        EXPECT_EQ(response->result(), status::ok);
      }
    }
  });
  std::set<std::thread::id> loops;
  // One entry per connection, each filled by three requests. A single thread id in an entry means
  // that all three were handled on the same loop.
  ASSERT_EQ(threadsByPeer.size(), 24u);
  for (const auto& [peer, threads] : threadsByPeer) {
    EXPECT_EQ(threads.size(), 1u) << peer;
    loops.insert(threads.begin(), threads.end());
  }
  // 24 connections all on one of two loops would be a 1 in 8 million chance.
  EXPECT_EQ(loops.size(), 2u);
}

// ---- header time-out -------------------------------------------------------------------

TEST(Server, IncompleteHeaderIsDroppedWithoutAnswerAfterTheTimeout) {
  // Only complete requests reach the handler. Of the two cases only the second sends one, before
  // its half header, so the count must end at 1.
  std::atomic<int> handled{0};
  TestServer server(
      [&handled](Request&) -> asio::awaitable<Response> {
        ++handled;
        co_return plainText(status::ok, "ok");
      },
      quickOptions());
  struct Case {
    const char* name;
    bool afterFirstRequest;
  };
  // The time-out has to hold both for a connection's first header and for a later one on a kept
  // connection, which the server reaches by another route through its read loop.
  for (const Case c : {Case{"first request", false}, Case{"keep-alive request", true}}) {
    SCOPED_TRACE(c.name);
    runClient([&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      if (c.afterFirstRequest) {
        CO_REQUIRE(co_await client->send(requestText("GET", "/")));
        CO_REQUIRE(co_await client->readResponse());
      }
      // Taken before the half header is sent, so the measured time covers the whole time-out. The
      // floor of 250 ms leaves 50 ms of slack under the 300 ms set in quickOptions.
      auto started = std::chrono::steady_clock::now();
      CO_REQUIRE(co_await client->send("GET /slow HTTP/1.1\r\nHost: test\r\nX-Half: "));
      auto rest = co_await client->readUntilClosed(3s);
      CO_REQUIRE(rest);
      // The stalled client gets no error answer, only the close.
      EXPECT_EQ(*rest, "");
      EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    });
  }
  EXPECT_EQ(handled.load(), 1);
}

// ---- request bodies --------------------------------------------------------------------

// Reads the body with a 16-byte cap and reports what happened.
Handler cappedReader() {
  // Both failures answer 400, and the text tells them apart: "too large" when the cap was passed,
  // "error" for whatever else made the read fail, such as broken chunk framing. A request without
  // a body reads as an empty string and gives "got:".
  return [](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.readBody(16);
    if (body) co_return plainText(status::ok, "got:" + *body);
    if (body.error().code == bodyTooLargeError()) co_return textError(status::bad_request, "too large");
    co_return textError(status::bad_request, "error");
  };
}

// Writes each piece as its length in hexadecimal, then its bytes: 500 bytes are announced as
// "1f4". The pieces must not be empty, since a chunk of size 0 ends the body and what follows
// would be taken for something else.
std::string chunked(std::initializer_list<std::string_view> chunks) {
  std::string text = "POST /upload HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (auto chunk : chunks) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    text.append(size).append("\r\n").append(chunk).append("\r\n");
  }
  return text + "0\r\n\r\n";
}

TEST(Server, BodyReaderEnforcesItsLimit) {
  TestServer server(cappedReader());
  struct Case {
    std::string request;
    status code;
    std::string_view body;
    bool closes;
  };
  // The cap is inclusive: 16 bytes pass and 17 do not. The request that declares 1000000000 bytes
  // sends none of them, so it must be refused from its declared length alone. Chunked bodies
  // declare no total, so there the sum counts: 5 + 5 passes, 10 + 10 does not.
  const Case cases[] = {
      {requestText("GET", "/"), status::ok, "got:", false},
      {requestText("POST", "/upload", {}, "0123456789abcdef"), status::ok, "got:0123456789abcdef", false},
      {requestText("POST", "/upload", {}, "0123456789abcdefg"), status::bad_request, "too large\n", true},
      {"POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000000\r\n\r\n", status::bad_request, "too large\n",
       true},
      {chunked({"01234", "56789"}), status::ok, "got:0123456789", false},
      {chunked({"0123456789", "0123456789"}), status::bad_request, "too large\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    runClient([&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      CO_REQUIRE(co_await client->send(c.request));
      auto response = co_await client->readResponse();
      CO_REQUIRE(response);
      EXPECT_EQ(response->result(), c.code);
      EXPECT_EQ(response->body(), c.body);
      // A body that was refused is not read to its end, so the connection cannot carry another
      // request and the answer says so.
      EXPECT_EQ(header(*response, "Connection"), c.closes ? "close" : "");
    });
  }
}

// The client holds its five bytes back until the interim 100 answer arrives. The handler asks for
// the body at once, so that answer must come without any body byte having been sent.
TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  TestServer server(cappedReader());
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(client);
    CO_REQUIRE(co_await client->send("POST /upload HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 5\r\n\r\n"));
    // The interim answer is read as a response of its own; the real one comes only after "hello"
    // has gone out.
    auto interim = co_await client->readResponse();
    CO_REQUIRE(interim);
    EXPECT_EQ(interim->result(), status::continue_);
    CO_REQUIRE(co_await client->send("hello"));
    auto response = co_await client->readResponse();
    CO_REQUIRE(response);
    EXPECT_EQ(response->body(), "got:hello");
  });
}

TEST(Server, UnreadBodyIsDrainedUpToTheLimitElseTheConnectionCloses) {
  ServerOptions options;
  // The bodies below are sized around this: 1000 bytes, whole or as 500 + 500, are read away,
  // while 3000 bytes or 800 + 800 are too many.
  options.maxDrainBytes = 1024;
  TestServer server(echoPath(), options);
  struct Case {
    std::string request;
    bool keeps;
    std::string_view connectionHeader;  // of the answer, written before the body is read away
  };
  const Case cases[] = {
      {requestText("POST", "/small", {}, std::string(1000, 'x')), true, ""},
      {chunked({std::string(500, 'x'), std::string(500, 'y')}), true, ""},
      // Declared too large: the answer says it closes.
      {requestText("POST", "/large", {}, std::string(3000, 'x')), false, "close"},
      // Chunked: too large only once read, after the answer.
      {chunked({std::string(800, 'x'), std::string(800, 'y')}), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    runClient([&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      // The next request follows the unread body in the same write. If the server skipped too few
      // or too many bytes, "/next" would not be parsed where it starts.
      CO_REQUIRE(co_await client->send(c.request + requestText("GET", "/next")));
      auto first = co_await client->readResponse();
      CO_REQUIRE(first);
      EXPECT_EQ(first->result(), status::ok);
      EXPECT_EQ(header(*first, "Connection"), c.connectionHeader);
      if (c.keeps) {
        auto next = co_await client->readResponse();
        CO_REQUIRE(next);
        EXPECT_EQ(next->body(), "/next");
      } else {
        // "/next" was already sent, so an empty rest shows that the server closed without
        // answering it.
        auto rest = co_await client->readUntilClosed();
        CO_REQUIRE(rest);
        EXPECT_EQ(*rest, "");
      }
    });
  }
}

// A handler that does not read the body answers at once; a body that then does not come
// within its short bound costs the connection, not the answer's time.
TEST(Server, UnreadSlowBodyDoesNotDelayTheAnswerAndThenClosesTheConnection) {
  // This bound is larger than the 300 ms allowed for the answer below. An answer held back until
  // the bound ran out would therefore come too late.
  ServerOptions options;
  options.unreadBodyTimeout = 400ms;
  TestServer server(echoPath(), options);
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(client);
    // One byte of 262144 is sent. At ten bytes a second, as below, the body could not be complete
    // within this test.
    CO_REQUIRE(co_await client->send("GET /healthz HTTP/1.1\r\nHost: test\r\nContent-Length: 262144\r\n\r\nx"));
    const auto sent = std::chrono::steady_clock::now();
    auto answer = co_await client->readResponse(false, 300ms);
    CO_REQUIRE(answer);
    EXPECT_EQ(answer->body(), "/healthz");
    // The client trickles on; the connection is gone well before the body could arrive.
    bool closed = false;
    // Sending to a closed peer may succeed at first and fail only once the reset has come back, so
    // one send proves nothing. The loop keeps trying for up to 20 rounds.
    for (int i = 0; i < 20 && !closed; ++i) {
      co_await sleepFor(100ms);
      closed = !co_await client->send("y", 100ms);
    }
    // If no send has failed by then, the end of the stream is looked for instead.
    if (!closed) closed = static_cast<bool>(co_await client->readUntilClosed(1s));
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  });
  // The client seeing a close is not enough: the server must also have given the connection back
  // in its own count.
  runClient([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return server.stats().connections == 0; }));
  });
}

// ---- requests the server refuses itself --------------------------------------------------

TEST(Server, OversizedHeaderIsAnswered431AndClosed) {
  // Counts handler calls; it must stay at 0, since the header is refused before there is a request
  // to hand over.
  std::atomic<int> handled{0};
  ServerOptions options;
  options.maxHeaderBytes = 4096;
  TestServer server(
      [&handled](Request&) -> asio::awaitable<Response> {
        ++handled;
        co_return plainText(status::ok, "ok");
      },
      options);
  // One field of 8000 bytes, well past the limit of 4096.
  const std::string big = requestText("GET", "/", {{"X-Big", std::string(8000, 'a')}});
  runClient([&] {
    return expectClosingAnswer(server.endpoint(), big, status::request_header_fields_too_large,
                               "431 Request Header Fields Too Large");
  });
  EXPECT_EQ(handled.load(), 0);
}

// The bodies have no final newline, unlike those made by textError, since the server writes these
// refusals itself.
TEST(Server, MalformedRequestsAreAnswered400AndClosed) {
  std::atomic<int> handled{0};
  TestServer server([&handled](Request&) -> asio::awaitable<Response> {
    ++handled;
    co_return plainText(status::ok, "ok");
  });
  struct Case {
    std::string request;
    std::string_view body;
  };
  // Lines that cannot be parsed, bad escapes and bad targets share the plain "400 Bad Request",
  // while problems with Host are named. HTTP/1.1 requires exactly one Host field, so both none and
  // two are refused. "*" is refused here because the method is GET; with OPTIONS it is answered,
  // as a later test shows.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: test\r\nNo colon here\r\n\r\n", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"GET no-slash HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"GET * HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: test\r\nContent-Length: ten\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: user@host\r\n\r\n", "400 Bad Request: malformed Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    runClient([&] { return expectClosingAnswer(server.endpoint(), c.request, status::bad_request, std::string(c.body)); });
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(Server, HandlerExceptionIsLoggedAnswered500AndTheServerCarriesOn) {
  // An exception thrown in a handler must cost only its own request: the client gets a 500 and
  // later requests are served as before.
  TestServer server([](Request& request) -> asio::awaitable<Response> {
    if (request.path == "/boom") throw std::runtime_error("kaboom");
    co_return plainText(status::ok, "fine");
  });
  runClient([&]() -> asio::awaitable<void> {
    // The body is the standard's reason phrase for 500, taken from Beast's table.
    co_await expectClosingAnswer(server.endpoint(), requestText("GET", "/boom"), status::internal_server_error,
                                 std::string(boost::beast::http::obsolete_reason(status::internal_server_error)) + "\n");
    auto next = co_await exchange(server.endpoint(), requestText("GET", "/ok"));
    CO_REQUIRE(next);
    EXPECT_EQ(next->body(), "fine");
  });
  // The path and the exception's text have to be in the log. The exact body checked above keeps
  // "kaboom" out of the answer.
  std::string log = server.log().text();
  EXPECT_NE(log.find("GET /boom"), std::string::npos) << log;
  EXPECT_NE(log.find("kaboom"), std::string::npos) << log;
}

// ---- the client going away ---------------------------------------------------------------

TEST(Server, ClientResettingCancelsTheHandler) {
  // `started` tells the client when the handler is waiting, so that the reset comes during its
  // work and not before it. `finished` tells when the wait has ended.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<boost::system::error_code> outcomes;
  TestServer server([&](Request& request) -> asio::awaitable<Response> {
    // The POST case reads its body first, so the departure must be noticed after a body read as
    // well as on a request without a body.
    if (request.method == beast_http::verb::post) {
      auto body = co_await request.readBody(1024);
      if (!body) co_return textError(status::bad_request, "invalid body");
    }
    ++started;
    // Stands for a slow call to another service. At 30 s it outlasts the client's limit of 10 s,
    // so the test passes only if the wait is cancelled.
    asio::steady_timer upstream(co_await asio::this_coro::executor, 30s);
    // as_tuple hands over the error code as a value. With plain use_awaitable the cancellation
    // would throw, and nothing would be recorded.
    auto [ec] = co_await upstream.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mu);
      outcomes.push_back(ec);
    }
    ++finished;
    co_return plainText(status::ok, "late");
  });
  const std::string requests[] = {requestText("GET", "/slow"), requestText("POST", "/slow", {}, "{\"a\":1}")};
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    // The requests run one after the other, so both counters are equal here, and a higher
    // `started` can only mean this round's request.
    int before = finished.load();
    runClient([&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      CO_REQUIRE(co_await client->send(request));
      CO_REQUIRE(co_await eventually([&] { return started.load() > before; }));
      // Drops the connection while the handler waits, in contrast to endSending in the next test,
      // which closes only one direction.
      client->reset();
      CO_REQUIRE(co_await eventually([&] { return finished.load() > before; }));
    });
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& ec : outcomes) EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
}

// A client may end its sending side right after the request and wait for the answer: that
// is not leaving, and the handler's work goes on.
TEST(Server, HalfClosedClientIsAnsweredAndItsHandlerRunsToTheEnd) {
  // Counts waits that ended early. It must stay 0, since a client that has only stopped sending is
  // still there to read.
  std::atomic<int> cancelled{0};
  TestServer server([&](Request& request) -> asio::awaitable<Response> {
    std::string body;
    if (request.method == beast_http::verb::post) {
      auto read = co_await request.readBody(1024);
      if (!read) co_return textError(status::bad_request, "invalid body");
      body = *read;
    }
    // Long enough for the end of the client's stream to reach the server while the handler is
    // still waiting.
    asio::steady_timer upstream(co_await asio::this_coro::executor, 300ms);
    auto [ec] = co_await upstream.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) ++cancelled;
    co_return plainText(status::accepted, "stored:" + body);
  });
  const std::string requests[] = {requestText("GET", "/report"), requestText("POST", "/report", {}, "{\"a\":1}")};
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    runClient([&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      CO_REQUIRE(co_await client->send(request));
      // Ends only the sending direction; the answer is still read on the same socket.
      CO_REQUIRE(client->endSending());
      auto response = co_await client->readResponse();
      CO_REQUIRE(response);
      EXPECT_EQ(response->result(), status::accepted);
      // No further request can arrive on this connection, so the server announces the close
      // although the request did not ask for one.
      EXPECT_EQ(header(*response, "Connection"), "close");
      auto rest = co_await client->readUntilClosed();
      CO_REQUIRE(rest);
      EXPECT_EQ(*rest, "");
    });
  }
  EXPECT_EQ(cancelled.load(), 0);
}

// Bytes that arrive while a handler runs belong to the next request. They must neither be lost nor
// be mistaken for the client leaving.
TEST(Server, PipelinedRequestWhileTheHandlerRunsIsKeptForLater) {
  std::atomic<int> started{0};
  TestServer server([&started](Request& request) -> asio::awaitable<Response> {
    if (request.path == "/wait") {
      ++started;
      co_await sleepFor(200ms);
    }
    co_return plainText(status::ok, request.path);
  });
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(client);
    CO_REQUIRE(co_await client->send(requestText("GET", "/wait")));
    // Without this wait both requests might reach the server before the handler starts, and the
    // test would only repeat ordinary pipelining.
    CO_REQUIRE(co_await eventually([&] { return started.load() > 0; }));
    CO_REQUIRE(co_await client->send(requestText("GET", "/after")));
    // The answers must come in the order of the requests, although the second was waiting while
    // the first was still being handled.
    for (std::string_view path : {"/wait", "/after"}) {
      auto response = co_await client->readResponse();
      CO_REQUIRE(response);
      EXPECT_EQ(response->body(), path);
    }
  });
}

// A later 1.x minor version is served as HTTP/1.1 on a kept connection, and "OPTIONS *" (a
// question about the server, not a resource) gets a plain answer without a handler.
asio::awaitable<void> expectNewerMinorAndOptionsServed(asio::ip::tcp::endpoint endpoint) {
  // The three requests share one connection, so the last one also proves that neither the newer
  // version nor "OPTIONS *" made the server close it.
  auto client = co_await RawClient::connect(endpoint);
  CO_REQUIRE(client);
  CO_REQUIRE(co_await client->send("GET /newer HTTP/1.2\r\nHost: test\r\n\r\n"));
  auto newer = co_await client->readResponse();
  CO_REQUIRE(newer);
  // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1: the server answers
  // with its own version, not the 1.2 it was sent.
  EXPECT_EQ(newer->version(), 11u);
  EXPECT_EQ(newer->body(), "/newer");
  CO_REQUIRE(co_await client->send("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto options = co_await client->readResponse();
  CO_REQUIRE(options);
  EXPECT_EQ(options->result(), status::ok);
  EXPECT_EQ(options->body(), "");
  EXPECT_EQ(header(*options, "Content-Length"), "0");
  // The handler in this test is not wrapped in securityHeaders, so the fields must come from the
  // server's own answer.
  expectSecurityHeaders(*options);
  EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/after")), "/after");
}

TEST(Server, VersionsAndServerWideOptions) {
  std::atomic<int> handled{0};
  TestServer server([&handled](Request& request) -> asio::awaitable<Response> {
    ++handled;
    co_return plainText(status::ok, request.path);
  });
  runClient([&] { return expectNewerMinorAndOptionsServed(server.endpoint()); });
  // Other major versions are refused, higher and lower alike, whereas a higher minor version under
  // 1 is served.
  for (std::string version : {"HTTP/2.0", "HTTP/0.9", "HTTP/3.1"}) {
    std::string request = "GET / " + version + "\r\nHost: test\r\n\r\n";
    runClient([&] {
      return expectClosingAnswer(server.endpoint(), request, status::http_version_not_supported,
                                 "505 HTTP Version Not Supported");
    });
  }
  // "/newer" and "/after" are the two. "OPTIONS *" and the three refused versions do not reach the
  // handler.
  EXPECT_EQ(handled.load(), 2);
}

// ---- hostile clients ---------------------------------------------------------------------

// Reads the body with a 16-byte cap behind the security headers, so refusals can be checked
// with expectClosingAnswer.
Handler guardedReader() { return securityHeaders(cappedReader()); }

// Only the head, so that tests can write chunk framing of their own, broken or endless, behind it.
// chunked() can produce only well-formed bodies.
std::string chunkedHead() { return "POST /upload HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"; }

TEST(Server, FieldsOf64KiBOrMoreAreRefusedAndTheServerCarriesOn) {
  TestServer server(guardedReader());
  // 65536 is one more than the largest 16-bit number, 65535.
  const std::string pad(65536, 'a');
  runClient([&]() -> asio::awaitable<void> {
    // Beast cannot store a field this long; its parser used to throw out of the event loop.
    co_await expectClosingAnswer(server.endpoint(), "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n",
                                 status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    // The same length in a trailer, after the last chunk. The header was fine, so the handler is
    // already running and its body read fails; the answer is therefore the handler's 400 "error"
    // instead of a 431.
    co_await expectClosingAnswer(server.endpoint(), chunkedHead() + "3\r\nabc\r\n0\r\nX-Pad: " + pad + "\r\n\r\n",
                                 status::bad_request, "error\n");
    auto next = co_await exchange(server.endpoint(), requestText("POST", "/upload", {}, "still here"));
    CO_REQUIRE(next);
    EXPECT_EQ(next->body(), "got:still here");
  });
}

// Chunk extensions and trailers are not part of the body, so a cap on the body does not count
// them. The stats show whether they pile up in the read buffer instead.
TEST(Server, ChunkFramingCannotGrowTheReadBuffer) {
  TestServer server(guardedReader());
  // Each trailer line is 53 bytes, 11 for the name, 40 for the value and 2 for the line end, and
  // lines are added until there are 48 KiB. Each field is small, so only their sum can be refused.
  std::string trailers;
  while (trailers.size() < 48 * 1024) trailers += "X-Trailer: " + std::string(40, 't') + "\r\n";
  const std::string cases[] = {
      // A chunk-size line whose extension never ends.
      chunkedHead() + "1;" + std::string(256 * 1024, 'e'),
      // A trailer section that never ends.
      chunkedHead() + "1\r\na\r\n0\r\n" + trailers,
  };
  for (const auto& request : cases) {
    runClient([&] { return expectClosingAnswer(server.endpoint(), request, status::bad_request, "error\n"); });
  }
  // The high-water mark over both requests; the first of them sent 256 KiB within one chunk-size
  // line.
  EXPECT_LT(server.stats().largestReadBuffer, 64u * 1024);
  // A large body in many chunks still passes through a small buffer.
  TestServer roomy([](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.readBody(1 << 20);
    co_return plainText(status::ok, body ? std::to_string(body->size()) : body.error().message);
  });
  std::string large = chunkedHead();
  // "4000" is 0x4000 in hexadecimal, or 16384 bytes. 64 such chunks make 1048576 bytes, exactly
  // the 1 << 20 that the handler allows, so the body just fits.
  for (int i = 0; i < 64; ++i) large += "4000\r\n" + std::string(0x4000, 'b') + "\r\n";
  large += "0\r\n\r\n";
  runClient([&]() -> asio::awaitable<void> {
    auto response = co_await exchange(roomy.endpoint(), large);
    CO_REQUIRE(response);
    EXPECT_EQ(response->body(), std::to_string(64 * 0x4000));
  });
  // The body was 16 times this bound, so it must have been taken out of the buffer piece by piece
  // as it was read.
  EXPECT_LT(roomy.stats().largestReadBuffer, 64u * 1024);
}

TEST(Server, TransferCodingsOtherThanOneFinalChunkedAreRefused) {
  std::atomic<int> handled{0};
  TestServer server(securityHeaders([&handled](Request& request) -> asio::awaitable<Response> {
    ++handled;
    auto body = co_await request.readBody(1024);
    co_return plainText(status::ok, body ? "got:" + *body : "error");
  }));
  // Sent where a body would be. If the server misjudged where the body ends, this would be
  // answered as a second request, and the empty rest checked by expectClosingAnswer would catch
  // it.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n";
  struct Case {
    std::string_view codings;
    status code;
    std::string body;
  };
  // The end of the body can be found only if chunked is the last coding and stands there once; the
  // first three break that and get a 400. "gzip, chunked" is framed correctly but uses a coding
  // the server does not offer, hence 501.
  const Case cases[] = {
      {"gzip", status::bad_request, "400 Bad Request: invalid Transfer-Encoding"},
      {"chunked, gzip", status::bad_request, "400 Bad Request: invalid Transfer-Encoding"},
      {"chunked, chunked", status::bad_request, "400 Bad Request: invalid Transfer-Encoding"},
      {"gzip, chunked", status::not_implemented, "501 Not Implemented: unsupported transfer coding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    std::string request = fmt::format("POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: {}\r\n\r\n{}", c.codings,
                                      smuggled);
    runClient([&] { return expectClosingAnswer(server.endpoint(), request, c.code, c.body); });
  }
  EXPECT_EQ(handled.load(), 0);
  // HTTP/1.0 has no chunked coding: such a request is answered, then the connection closes.
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(client);
    // The request asks to keep the connection and another request follows it, yet the server must
    // close after the first answer. The body itself is still decoded, from "3\r\nabc" to "abc".
    CO_REQUIRE(co_await client->send("POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "3\r\nabc\r\n0\r\n\r\n" + smuggled));
    auto response = co_await client->readResponse();
    CO_REQUIRE(response);
    EXPECT_EQ(response->body(), "got:abc");
    EXPECT_EQ(header(*response, "Connection"), "close");
    auto rest = co_await client->readUntilClosed();
    CO_REQUIRE(rest);
    EXPECT_EQ(*rest, "");
  });
  // Only the HTTP/1.0 request reached the handler; the four refused ones and the smuggled ones did
  // not.
  EXPECT_EQ(handled.load(), 1);
}

TEST(Server, IdleBodyAndWriteTimeoutsFreeTheConnection) {
  std::atomic<int> bodyErrors{0};
  // The three bounds are set far below the defaults of runClient and readUntilClosed used here, so
  // each close comes from the server. Each block below runs into one of them, except for the slow
  // body that has to get through.
  ServerOptions options;
  options.idleTimeout = 200ms;
  options.bodyTimeout = 600ms;
  options.writeTimeout = 200ms;
  // 32 MiB, so that the socket buffers cannot take the whole answer and the write has to wait for
  // the client. The handler refers to it, so it is declared before the server.
  const std::string big(32 << 20, 'x');
  TestServer server([&](Request& request) -> asio::awaitable<Response> {
    if (request.path == "/big") co_return plainText(status::ok, big);
    auto body = co_await request.readBody(1024);
    if (!body) ++bodyErrors;
    co_return plainText(status::ok, body ? "got:" + *body : "error");
  }, options);
  // An idle keep-alive connection is closed.
  runClient([&]() -> asio::awaitable<void> {
    auto idle = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(idle);
    // One complete request first, so that the connection is idle between requests and not waiting
    // for its first header.
    EXPECT_EQ(co_await bodyOf(*idle, requestText("GET", "/")), "got:");
    auto started = std::chrono::steady_clock::now();
    auto rest = co_await idle->readUntilClosed(3s);
    CO_REQUIRE(rest);
    // 50 ms of slack under the idle time-out of 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  });
  // A body that stops arriving fails the read and ends the connection.
  runClient([&]() -> asio::awaitable<void> {
    auto stalled = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(stalled);
    // Ten of the announced 100 bytes, and then nothing more.
    CO_REQUIRE(co_await stalled->send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n0123456789"));
    CO_REQUIRE(co_await stalled->readUntilClosed(3s));
    // The counter is raised on the server's thread, possibly after the client has seen the close,
    // so it is polled for.
    EXPECT_TRUE(co_await eventually([&] { return bodyErrors.load() == 1; }));
  });
  // A slow body that is whole within the bound is read to its end.
  runClient([&]() -> asio::awaitable<void> {
    auto slow = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(slow);
    CO_REQUIRE(co_await slow->send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\n"));
    // Five bytes at 50 ms each take about 250 ms, within the bound of 600 ms. They also take
    // longer than the idle time-out of 200 ms, which therefore must not apply to a body that is
    // being read.
    for (char c : std::string_view("hello")) {
      co_await sleepFor(50ms);
      CO_REQUIRE(co_await slow->send(std::string(1, c)));
    }
    auto response = co_await slow->readResponse();
    CO_REQUIRE(response);
    EXPECT_EQ(response->body(), "got:hello");
  });
  // One that keeps trickling past the bound fails, however often its bytes come.
  runClient([&]() -> asio::awaitable<void> {
    auto trickle = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(trickle);
    CO_REQUIRE(co_await trickle->send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 40\r\n\r\n"));
    const auto started = std::chrono::steady_clock::now();
    bool cut = false;
    // Forty bytes at 50 ms each would take 2 s. The bound of 600 ms covers the body as a whole and
    // is not extended by each byte that arrives.
    for (int i = 0; i < 40 && !cut; ++i) {
      co_await sleepFor(50ms);
      cut = !co_await trickle->send("x", 200ms);
    }
    if (!cut) cut = static_cast<bool>(co_await trickle->readUntilClosed(1s));
    EXPECT_TRUE(cut);
    // Below the 2 s that the full body would need, so the cut cannot be the normal end of the
    // request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);
    // The stalled body was the first error and this is the second; the slow body in between added
    // none.
    EXPECT_TRUE(co_await eventually([&] { return bodyErrors.load() == 2; }));
  });
  // A client that stops reading its answer loses the connection before the answer is out.
  runClient([&]() -> asio::awaitable<void> {
    auto reader = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(reader);
    CO_REQUIRE(co_await reader->send(requestText("GET", "/big")));
    // Nothing is read for four times the write time-out, so the server gives up while most of the
    // answer is still unsent.
    co_await sleepFor(800ms);
    auto received = co_await reader->readUntilClosed(5s);
    CO_REQUIRE(received);
    // What arrives is what the socket buffers held when the connection was closed, less than the
    // full 32 MiB.
    EXPECT_LT(received->size(), big.size());
  });
  runClient([&]() -> asio::awaitable<void> {
    // After all five clients the server must hold no connection, whichever time-out ended it.
    EXPECT_TRUE(co_await eventually([&] { return server.stats().connections == 0; }));
  });
}

TEST(Server, ReadBufferIsGivenBackAfterALargeRequest) {
  TestServer server(echoPath());
  testing::HeaderList fields;
  // A hundred values of 9000 bytes make 900000 bytes of header. Each field stays well under 64
  // KiB, so none is refused for its own length.
  for (int i = 0; i < 100; ++i) fields.emplace_back(fmt::format("X-Field-{}", i), std::string(9000, 'f'));
  runClient([&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(client);
    EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/large", fields)), "/large");
    // The header is larger than 900000 bytes in total, and the mark shows that it was held in the
    // buffer at once.
    EXPECT_GT(server.stats().largestReadBuffer, 900'000u);
    // The connection stays open and idle, holding only a small buffer.
    EXPECT_TRUE(co_await eventually([&] { return server.stats().readBufferBytes <= 16u * 1024; }));
    // The buffer shrank because it was given back, not because the connection had gone.
    EXPECT_EQ(server.stats().connections, 1u);
    EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/small")), "/small");
  });
}

// Answers with the path; a "/hold" request is held until `released` is set.
Handler holdingEcho(std::atomic<bool>& released) {
  // The flag is kept by reference, so it must outlive the server. Setting it lets all held
  // requests finish together. The wait yields to the loop, so other connections are served while
  // one is held.
  return [&released](Request& request) -> asio::awaitable<Response> {
    if (request.path == "/hold") {
      while (!released.load()) co_await sleepFor(5ms);
    }
    co_return plainText(status::ok, request.path);
  };
}

// Asio allocates coroutine frames with aligned_alloc, and GCC 12 then reports the matching
// sized delete in these tests' coroutines as a mismatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
TEST(Server, PastTheConnectionCapNewClientsWaitWhileEveryConnectionIsBusy) {
  std::atomic<bool> released{false};
  ServerOptions options;
  // Two busy connections fill the cap, so the third client below finds no place.
  options.maxConnections = 2;
  TestServer server(holdingEcho(released), options);
  runClient([&]() -> asio::awaitable<void> {
    auto first = co_await RawClient::connect(server.endpoint());
    auto second = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(first);
    CO_REQUIRE(second);
    CO_REQUIRE(co_await first->send(requestText("GET", "/hold")));
    CO_REQUIRE(co_await second->send(requestText("GET", "/hold")));
    // Waits until the server has taken both, or the third client might get a place before them.
    CO_REQUIRE(co_await eventually([&] { return server.stats().connections == 2; }));

    // The kernel completes the third connection, but the server leaves it in the backlog: no
    // connection is idle, and a request in flight is never cut off for a newcomer.
    auto third = co_await RawClient::connect(server.endpoint());
    CO_REQUIRE(third);
    CO_REQUIRE(co_await third->send(requestText("GET", "/three")));
    co_await sleepFor(300ms);
    EXPECT_EQ(server.stats().connections, 2u);
    // `accepted` tells waiting apart from being taken and dropped: the third connection has not
    // been accepted at all.
    EXPECT_EQ(server.stats().accepted, 2u);

    // Once answered, the first two idle between requests, and the third takes a place.
    released = true;
    auto one = co_await first->readResponse();
    auto two = co_await second->readResponse();
    CO_REQUIRE(one && two);
    EXPECT_EQ(one->body(), "/hold");
    EXPECT_EQ(two->body(), "/hold");
    auto answer = co_await third->readResponse();
    CO_REQUIRE(answer);
    EXPECT_EQ(answer->body(), "/three");
    // Still the cap and not three, so one of the two answered connections had to go when the third
    // was taken.
    EXPECT_EQ(server.stats().connections, 2u);
  });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Opens `count` connections from `from` and has each answered once, so that they then idle
// between requests as kept-alive connections do.
asio::awaitable<std::vector<RawClient>> idleConnections(asio::ip::address from, asio::ip::tcp::endpoint endpoint,
                                                        int count) {
  // Stops at the first failure and returns what it has, so callers have to check the size. The
  // clients stay open as long as the returned vector lives, and with them their places at the
  // server.
  std::vector<RawClient> clients;
  for (int i = 0; i < count; ++i) {
    auto client = co_await RawClient::connectFrom(from, endpoint);
    if (!client) break;
    if (co_await bodyOf(*client, requestText("GET", "/idle")) != "/idle") break;
    clients.push_back(std::move(*client));
  }
  co_return clients;
}

// How many of `clients` the server has closed (each not closed costs `wait`).
asio::awaitable<int> closedByServer(std::vector<RawClient>& clients, std::chrono::milliseconds wait) {
  // Only reads and sends nothing, so a connection that is still open remains idle while it is
  // checked.
  int closed = 0;
  for (auto& client : clients) {
    if (co_await client.readUntilClosed(wait)) ++closed;
  }
  co_return closed;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Every slot held by idle keep-alive connections (a few addresses, a request a minute each)
// must not shut out everyone else: a new client takes the place of an idle one, of the
// address holding the most, and a request in flight is left alone.
TEST(Server, AtTheCapANewClientTakesThePlaceOfAnIdleConnectionOfTheAddressHoldingTheMost) {
  std::atomic<bool> released{false};
  ServerOptions options;
  // Filled exactly by three idle connections of one address, two of another and one busy
  // connection. The share of 3 per address lets the first address reach its three.
  options.maxConnections = 6;
  options.maxConnectionsPerPeer = 3;
  TestServer server(holdingEcho(released), options);
  const auto endpoint = server.endpoint();
  runClient([&]() -> asio::awaitable<void> {
    auto ofMost = co_await idleConnections(asio::ip::make_address("127.0.0.2"), endpoint, 3);
    auto ofFewer = co_await idleConnections(asio::ip::make_address("127.0.0.3"), endpoint, 2);
    CO_REQUIRE(ofMost.size() == 3 && ofFewer.size() == 2);
    auto working = co_await RawClient::connectFrom(asio::ip::make_address("127.0.0.4"), endpoint);
    CO_REQUIRE(working);
    CO_REQUIRE(co_await working->send(requestText("GET", "/hold")));
    CO_REQUIRE(co_await eventually([&] { return server.stats().connections == 6; }));

    // Two newcomers in turn, each answered without waiting for anyone to leave.
    std::vector<RawClient> newcomers;
    for (const char* newcomer : {"127.0.0.5", "127.0.0.6"}) {
      auto fresh = co_await RawClient::connectFrom(asio::ip::make_address(newcomer), endpoint);
      CO_REQUIRE(fresh);
      CO_REQUIRE(co_await fresh->send(requestText("GET", "/fresh")));
      auto answer = co_await fresh->readResponse(false, 2s);
      CO_REQUIRE(answer);
      EXPECT_EQ(answer->body(), "/fresh") << newcomer;
      EXPECT_EQ(server.stats().connections, 6u);
      // Kept open on purpose: a newcomer that closed would free a place, and the next one would
      // not need to push anyone out.
      newcomers.push_back(std::move(*fresh));
    }
    // First the address of three lost one; then it and the address of two held two each, and
    // one of theirs went (the newcomer, holding one, stayed).
    const int ofMostClosed = co_await closedByServer(ofMost, 300ms);
    const int ofFewerClosed = co_await closedByServer(ofFewer, 300ms);
    EXPECT_GE(ofMostClosed, 1);
    // One eviction for each newcomer. The second may come from either address, since both held two
    // by then, and that is why only the sum is exact.
    EXPECT_EQ(ofMostClosed + ofFewerClosed, 2);
    EXPECT_EQ(co_await closedByServer(newcomers, 300ms), 0);
    // The busy connection was held through both evictions and must still get its answer.
    released = true;
    auto held = co_await working->readResponse();
    CO_REQUIRE(held);
    EXPECT_EQ(held->body(), "/hold");
  });
  const auto lines = server.log().lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // Looks for the level, the cap of 6 and the word "idle" in one line and leaves the rest of the
    // wording open.
    return line.find("WARN: ") != std::string::npos && line.find(std::to_string(6)) != std::string::npos &&
           line.find("idle") != std::string::npos;
  })) << "the evictions were not logged";
}
// A client past its address's share is turned away, at the cap too, without costing another
// client its idle connection first.
TEST(Server, AtTheCapAClientPastItsShareCostsNoOneTheirIdleConnection) {
  std::atomic<bool> released{false};
  ServerOptions options;
  // The flooding address fills its share of 2 with busy requests and another address fills the
  // other two places with idle ones. The third connection from the flooder therefore meets both
  // limits at once.
  options.maxConnections = 4;
  options.maxConnectionsPerPeer = 2;
  TestServer server(holdingEcho(released), options);
  const auto endpoint = server.endpoint();
  const auto flooder = asio::ip::make_address("127.0.0.2");
  runClient([&]() -> asio::awaitable<void> {
    std::vector<RawClient> working;
    for (int i = 0; i < 2; ++i) {
      auto client = co_await RawClient::connectFrom(flooder, endpoint);
      CO_REQUIRE(client);
      CO_REQUIRE(co_await client->send(requestText("GET", "/hold")));
      working.push_back(std::move(*client));
    }
    auto idle = co_await idleConnections(asio::ip::make_address("127.0.0.3"), endpoint, 2);
    CO_REQUIRE(idle.size() == 2);
    CO_REQUIRE(co_await eventually([&] { return server.stats().connections == 4; }));

    auto third = co_await RawClient::connectFrom(flooder, endpoint);
    CO_REQUIRE(third);
    // An empty stream that ends: the connection is closed without an answer.
    auto rest = co_await third->readUntilClosed(2s);
    CO_REQUIRE(rest);
    EXPECT_EQ(*rest, "");
    // The order of the checks is the point here. Had the server made room before looking at the
    // share, one of these two would have been closed for a client that was then turned away.
    EXPECT_EQ(co_await closedByServer(idle, 300ms), 0);
    released = true;
    for (auto& client : working) {
      auto answer = co_await client.readResponse();
      CO_REQUIRE(answer);
      EXPECT_EQ(answer->body(), "/hold");
    }
  });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Asio allocates coroutine frames with aligned_alloc, and GCC 12 then reports the matching
// sized delete in this test's coroutine as a mismatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
TEST(Server, OnePeerAddressHoldsAtMostItsShareOfTheConnections) {
  ServerOptions options;
  // The test opens at most 2 + 1 + 4 = 7 connections that are kept, so the overall cap of 8 does
  // not interfere and only the share per address decides.
  options.maxConnections = 8;
  options.maxConnectionsPerPeer = 2;
  const auto proxy = asio::ip::make_address("127.0.0.3");
  options.peerExempt = [proxy](const asio::ip::address& peer) { return peer == proxy; };
  TestServer server(echoPath(), options);
  const auto flooder = asio::ip::make_address("127.0.0.1");
  runClient([&]() -> asio::awaitable<void> {
    std::vector<RawClient> held;
    // Connecting succeeds for all four, because the kernel completes the handshake before the
    // server decides. Who was turned away shows only when a request is sent.
    for (int i = 0; i < 4; ++i) {
      auto client = co_await RawClient::connectFrom(flooder, server.endpoint());
      CO_REQUIRE(client);
      held.push_back(std::move(*client));
    }
    // Two are served; the others were closed as soon as they were taken.
    int served = 0;
    // A connection that was closed yields one of bodyOf's markers and is not counted.
    for (auto& client : held) {
      if (co_await bodyOf(client, requestText("GET", "/a")) == "/a") ++served;
    }
    EXPECT_EQ(served, 2);
    // Another address is served beside them, and the exempt proxy beyond any share.
    auto other = co_await RawClient::connectFrom(asio::ip::make_address("127.0.0.2"), server.endpoint());
    CO_REQUIRE(other);
    EXPECT_EQ(co_await bodyOf(*other, requestText("GET", "/other")), "/other");
    std::vector<RawClient> proxied;
    // Four connections, twice the share, so they are served only because peerExempt returns true
    // for this address.
    for (int i = 0; i < 4; ++i) {
      auto client = co_await RawClient::connectFrom(proxy, server.endpoint());
      CO_REQUIRE(client);
      EXPECT_EQ(co_await bodyOf(*client, requestText("GET", "/p")), "/p");
      proxied.push_back(std::move(*client));
    }
    // A slot given back can be taken again by the same address.
    for (auto& client : held) client.close();
    // What remains is the one from the other address and the four from the proxy. The count is
    // polled since the server notices the closes on its own threads.
    CO_REQUIRE(co_await eventually([&] { return server.stats().connections == 1 + 4; }));
    auto again = co_await RawClient::connectFrom(flooder, server.endpoint());
    CO_REQUIRE(again);
    EXPECT_EQ(co_await bodyOf(*again, requestText("GET", "/again")), "/again");
  });
  const auto lines = server.log().lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("127.0.0.1") != std::string::npos;
  })) << "the refused connections were not logged";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(Server, AcceptErrorsAreLoggedAndRetried) {
  // Errors of several kinds, from network trouble to a process out of descriptors. None of them
  // may end the accept loop.
  const boost::system::error_code faults[] = {
      {ENETDOWN, boost::system::system_category()}, {ETIMEDOUT, boost::system::system_category()},
      {EPERM, boost::system::system_category()},    {EPROTO, boost::system::system_category()},
      {EMFILE, boost::system::system_category()},   {EHOSTUNREACH, boost::system::system_category()},
  };
  std::atomic<std::size_t> next{0};
  ServerOptions options;
  // Gives one fault to each accept in turn and then no fault, which is what a default error_code
  // means. The index goes on counting past the end of the array, so the bounds check is needed
  // each time.
  options.acceptFault = [&]() -> boost::system::error_code {
    std::size_t i = next++;
    return i < std::size(faults) ? faults[i] : boost::system::error_code{};
  };
  TestServer server(echoPath(), options);
  runClient([&]() -> asio::awaitable<void> {
    // Each failed accept drops its connection; the loop carries on with the next one.
    for (std::size_t i = 0; i < std::size(faults); ++i) {
      // One client at a time, each waiting for its close, so that every fault has its own
      // connection and is not met by a later one.
      auto client = co_await RawClient::connect(server.endpoint());
      CO_REQUIRE(client);
      auto rest = co_await client->readUntilClosed(3s);
      CO_REQUIRE(rest);
      EXPECT_EQ(*rest, "");
    }
    auto response = co_await exchange(server.endpoint(), requestText("GET", "/served"));
    CO_REQUIRE(response);
    EXPECT_EQ(response->body(), "/served");
  });
  std::string log = server.log().text();
  for (const auto& fault : faults) {
    EXPECT_NE(log.find("accept failed: " + fault.message()), std::string::npos) << fault.message() << "\n" << log;
  }
}

// ---- listening -------------------------------------------------------------------------

TEST(ServerListen, AcceptsTheAddressForms) {
  // Swallows what the server logs; these tests look only at the returned errors.
  base::Logger log([](std::string_view) {});
  struct Case {
    std::string addr;
    std::string_view connectTo;  // loopback address a client can reach it on
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1"},
      {":0", "127.0.0.1"},
      {"localhost:0", "127.0.0.1"},
      {"[::1]:0", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    asio::io_context io;
    Server server(io.get_executor(), echoPath(), log);
    auto bound = server.listen(c.addr);
    // A host without an IPv6 loopback skips this one case. A failure for the other forms still
    // fails the test.
    if (!bound && c.connectTo == "::1") {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: " << bound.error().message;
      continue;
    }
    ASSERT_TRUE(bound) << bound.error().message;
    // Port 0 asks the system for a free port, so the endpoint returned must hold the real one; the
    // client below connects to it.
    EXPECT_NE(bound->port(), 0);
    asio::co_spawn(io, server.serve(), asio::detached);
    asio::ip::tcp::endpoint target(asio::ip::make_address(c.connectTo), bound->port());
    // The loop also holds the server's accept: stop it once the exchange is over.
    auto fetch = [&]() -> asio::awaitable<base::Result<RawResponse>> {
      auto response = co_await exchange(target, requestText("GET", "/listening"));
      io.stop();
      co_return response;
    };
    auto response = testing::runFor(io, fetch());
    ASSERT_TRUE(response && *response);
    EXPECT_EQ((*response)->body(), "/listening");
  }
}

TEST(ServerListen, RefusesUnusableAddresses) {
  base::Logger log([](std::string_view) {});
  asio::io_context io;
  // Holds its port for the whole test, so that the last case asks for a port already in use and
  // fails at bind.
  Server taken(io.get_executor(), echoPath(), log);
  auto busy = taken.listen("127.0.0.1:0");
  ASSERT_TRUE(busy);

  struct Case {
    std::string addr;
    std::string_view messagePart;
  };
  // The messages are matched in part, because some hold text from the system. The no-break space
  // case splits its literal in two, since a "0" written directly behind \xA0 would be read as part
  // of the escape. "::1:80" has to be refused because it does not show where the address ends and
  // the port starts; brackets are needed for that.
  const Case cases[] = {
      {"", "empty listen address"},
      // Used as given, never trimmed: blanks are not part of any address.
      {"   ", "listen tcp: address    : invalid character in address"},
      {" 127.0.0.1:0", "invalid character"},
      {"127.0.0.1:0 ", "invalid character"},
      {"\t127.0.0.1:0", "invalid character"},
      {"127.0.0.1:\xC2\xA0" "0", "invalid character"},
      {"127.0.0.1: 0", "invalid character"},
      {"8080", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {"::1:80", "too many colons"},
      {"[::1:80", "missing ']'"},
      {"127.0.0.1:http-nope", "listen tcp 127.0.0.1:http-nope"},
      {"127.0.0.1:" + std::to_string(busy->port()), "bind"},
  };
  for (const auto& c : cases) {
    Server server(io.get_executor(), echoPath(), log);
    auto bound = server.listen(c.addr);
    ASSERT_FALSE(bound) << c.addr;
    EXPECT_NE(bound.error().message.find(c.messagePart), std::string::npos) << c.addr << ": " << bound.error().message;
  }
}

// Two listening sockets as a service manager passes them (an IPv4 and an IPv6 ListenStream;
// two IPv4 ones where the host has no IPv6 loopback): every loop accepts on both.
TEST(ServerListen, ServesEverySocketItAdopts) {
  base::Logger log([](std::string_view) {});
  // Only opens the two sockets and is never run. The server's loops take the sockets over below.
  asio::io_context sockets;
  asio::ip::tcp::acceptor first(sockets, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::acceptor second(sockets);
  boost::system::error_code ec;
  second.open(asio::ip::tcp::v6(), ec);
  if (!ec) second.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) {
    GTEST_LOG_(INFO) << "no IPv6 loopback here, a second IPv4 socket instead: " << ec.message();
    // Opening may have worked and only binding failed, so the socket is closed before it is opened
    // again as IPv4. This overwrites `ec`, which is why it was logged first.
    second.close(ec);
    second.open(asio::ip::tcp::v4());
    second.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  second.listen();
  // Noted before release(), after which the acceptors no longer hold a socket to ask.
  const std::vector<asio::ip::tcp::endpoint> passed{first.local_endpoint(), second.local_endpoint()};

  constexpr std::size_t kLoops = 2;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (std::size_t i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(loops.back()->get_executor());
    // Without a guard run() would return at once on a loop that has no work yet, and its thread
    // would end.
    keepRunning.push_back(asio::make_work_guard(*loops.back()));
  }
  Server server(executors, echoPath(), log);
  for (auto* acceptor : {&first, &second}) {
    // release() gives up the acceptor's ownership of the descriptor, so the server becomes the
    // only one to use and close it. Both sockets are adopted before serve() starts.
    auto adopted = server.adopt(acceptor->release());
    ASSERT_TRUE(adopted) << adopted.error().message;
  }
  asio::co_spawn(*loops.front(), server.serve(), asio::detached);
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

  runClient([&]() -> asio::awaitable<void> {
    // One listener for each socket on each loop: 2 × 2 = 4. Clients wait for that, so that no
    // request is sent before the loops accept.
    CO_REQUIRE(co_await eventually([&] { return server.stats().listening == passed.size() * kLoops; }));
    for (const auto& endpoint : passed) {
      for (int i = 0; i < 8; ++i) {
        auto response = co_await exchange(endpoint, requestText("GET", "/adopted"));
        CO_REQUIRE(response);
        EXPECT_EQ(response->body(), "/adopted") << endpoint;
      }
    }
    // Called while the loops still run, since they have to carry out the closing that the next
    // line waits for.
    server.shutdown();
    CO_REQUIRE(co_await eventually([&] { return server.stats().listening == 0 && server.stats().connections == 0; }));
  });
  // Each exchange opens a connection of its own: eight for each of the two sockets, 16 in all.
  EXPECT_EQ(server.stats().accepted, 8 * passed.size());
  // The work guards keep run() going, so the loops have to be stopped by hand. The threads must
  // then be joined, because destroying a std::thread that is still joinable ends the program.
  for (auto& loop : loops) loop->stop();
  for (auto& thread : threads) thread.join();
}

// ---- the registry the loops share ---------------------------------------------------------

TEST(ConnectionRegistry, SweepPeriodStaysWithinAQuarterOfTheShortestTimeout) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    ms interval, header, idle, body, write, unreadBody;
    ms expected;
  };
  // The result is the smaller of the interval and a quarter of the shortest time-out, but at least
  // 1 ms. For example, 300 ms gives 75 ms, below the interval of 250 ms. A quarter of 2 ms would
  // be under a millisecond and is raised to 1 ms. Zero time-outs are left out, or they would pull
  // the period down to that floor.
  const Case cases[] = {
      {"interval below every quarter", 20ms, 1s, 1s, 1s, 1s, 1s, 20ms},
      {"a short header time-out", 250ms, 300ms, 1s, 1s, 1s, 1s, 75ms},
      {"a short write time-out", 250ms, 1s, 1s, 1s, 40ms, 1s, 10ms},
      {"a short unread-body time-out", 250ms, 1s, 1s, 1s, 1s, 100ms, 25ms},
      {"zero means no time-out", 250ms, 0ms, 0ms, 0ms, 0ms, 0ms, 250ms},
      {"never under a millisecond", 250ms, 2ms, 1s, 1s, 1s, 1s, 1ms},
      {"not even for a zero interval", 0ms, 1s, 1s, 1s, 1s, 1s, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.sweepInterval = c.interval;
    options.headerTimeout = c.header;
    options.idleTimeout = c.idle;
    options.bodyTimeout = c.body;
    options.writeTimeout = c.write;
    options.unreadBodyTimeout = c.unreadBody;
    EXPECT_EQ(sweepPeriod(options), c.expected);
  }
}

TEST(ConnectionRegistry, SlotsStopAtTheCapAndComeBackWhenReleased) {
  // takeSlot is given the cap on each call and counts only when it returns true, so after the
  // refused third attempt the count is still 2.
  ConnectionRegistry capped(1);
  EXPECT_TRUE(capped.takeSlot(2));
  EXPECT_TRUE(capped.takeSlot(2));
  EXPECT_FALSE(capped.takeSlot(2));
  EXPECT_EQ(capped.connections.load(), 2u);
  // nullopt stands for a connection that was not counted against a peer address; only the overall
  // slot is given back.
  capped.release(std::nullopt);
  EXPECT_TRUE(capped.takeSlot(2));
  EXPECT_FALSE(capped.takeSlot(2));

  ConnectionRegistry uncapped(1);
  // A cap of 0 means no cap, as for the time-outs.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(uncapped.takeSlot(0));
  EXPECT_EQ(uncapped.connections.load(), 100u);
}

// An IPv6 client may send from any address of its /64: the share counts the /64, as the rate
// limiter does, and an IPv4 address by itself in any of its forms.
TEST(ConnectionRegistry, ThePeerShareCountsOneIPv4AddressOrOneIPv6Slash64) {
  ConnectionRegistry registry(1);
  ServerOptions options;
  options.maxConnectionsPerPeer = 2;
  testing::CapturingLog log;
  struct Case {
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", true},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2:a:b:c:d", false},  // a third from the same /64
      {"2001:db8:1:3::1", true},        // the neighbouring /64
      {"198.51.100.7", true},
      {"::ffff:198.51.100.7", true},
      {"64:ff9b::c633:6407", false},  // 198.51.100.7 through NAT64: a third
      {"198.51.100.8", true},
  };
  std::vector<CountedPeer> held;
  for (const auto& c : cases) {
    std::optional<CountedPeer> counted;
    EXPECT_EQ(registry.admitPeer(asio::ip::make_address(c.peer), options, log.logger(), counted), c.admitted) << c.peer;
    // A refused peer leaves `counted` empty, so there is nothing for the caller to release.
    EXPECT_EQ(counted.has_value(), c.admitted) << c.peer;
    if (counted) {
      // release() gives back a slot together with the peer's count, so a slot is taken for each
      // admitted peer to keep the two in step.
      ASSERT_TRUE(registry.takeSlot(0));
      held.push_back(*counted);
    }
  }
  const std::string text = log.text();
  // The log names the /64 that was counted and not the single address that was refused.
  EXPECT_NE(text.find("2001:db8:1:2::/64"), std::string::npos) << text;
  EXPECT_EQ(text.find("2001:db8:1:2:a:b:c:d"), std::string::npos) << text;
  // Once its connections are given back, the /64 is admitted again.
  for (const auto& peer : held) registry.release(peer);
  EXPECT_EQ(registry.connections.load(), 0u);
  std::optional<CountedPeer> again;
  EXPECT_TRUE(registry.admitPeer(asio::ip::make_address("2001:db8:1:2::99"), options, log.logger(), again));
  ASSERT_TRUE(again);
  // Exactly 1: the earlier two were given back and the refused attempt left nothing behind.
  EXPECT_EQ(again->open->load(), 1u);
}

TEST(ConnectionRegistry, TheSweepClosesOnlyListedConnectionsPastTheirDeadline) {
  // The sockets are opened but not connected, which is enough to see from is_open() whether the
  // sweep closed them.
  asio::io_context io;
  asio::ip::tcp::socket lateSocket(io, asio::ip::tcp::v4());
  asio::ip::tcp::socket earlySocket(io, asio::ip::tcp::v4());
  ConnectionEntry late(io.get_executor());
  ConnectionEntry early(io.get_executor());
  const auto now = std::chrono::steady_clock::now();
  // One deadline lies just before the moment given to the sweep and one well after it, so the
  // result does not depend on how fast the test runs.
  late.deadline = now - 1ms;
  early.deadline = now + 1h;

  LoopRegistry loop;
  EXPECT_TRUE(loop.empty());
  loop.add(late, lateSocket);
  loop.add(early, earlySocket);
  loop.expireBefore(now);
  EXPECT_FALSE(lateSocket.is_open());
  EXPECT_TRUE(late.timedOut);
  // An expired entry gets a deadline that cannot pass, so a later sweep does not expire it a
  // second time while it is still listed.
  EXPECT_EQ(late.deadline, std::chrono::steady_clock::time_point::max());
  EXPECT_TRUE(earlySocket.is_open());
  EXPECT_FALSE(early.timedOut);

  // Once off the list, a connection's socket is no longer the registry's to close.
  loop.remove(early);
  // The deadline is now past, but expire() must do nothing for an entry that is off the list,
  // because its socket may already be in other hands.
  early.deadline = now - 1ms;
  early.expire();
  EXPECT_TRUE(earlySocket.is_open());
  EXPECT_FALSE(early.timedOut);
  // The sweep closes a socket but leaves its entry listed. The entry has to be removed separately
  // before the list is empty.
  loop.remove(late);
  EXPECT_TRUE(loop.empty());
}

}  // namespace
}  // namespace quellhaven::http

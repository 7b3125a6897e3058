// Tests of the store's HTTP client against the scripted loopback server: request form,
// keep-alive reuse and the one retry, deadlines, cancellation, path prefix and TLS checks.
#include "store/http_client.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_tls.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::runFor;
using Verb = boost::beast::http::verb;

// Leaves the method at the default of HttpRequest, which the path prefix test sees as "GET" in its
// failure message.
HttpRequest get(std::string target) {
  HttpRequest r;
  r.target = std::move(target);
  return r;
}

// The Content-Type is set even for an empty body, so the header tests must expect it on every
// post.
HttpRequest post(std::string target, std::string body) {
  HttpRequest r;
  r.method = Verb::post;
  r.target = std::move(target);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Each test gets a loop, a TLS context and a server of its own, so connection and request counts
// start at zero. Clients are locals of the tests and go before the members they refer to.
class HttpClientTest : public ::testing::Test {
 protected:
  // Drives the loop until the request has ended and flattens the two layers: the outer one says
  // whether the coroutine finished in time, the inner one is the client's own answer or error.
  base::Result<HttpResponse> send(HttpClient& client, HttpRequest request,
                                  base::Context context = base::Context::background()) {
    auto result = runFor(io_, client.send(context, std::move(request)));
    if (!result) return base::Error{"test: no result", {}};
    // A loop that ran out of work stays stopped, and a further run would return at once; without
    // the restart the second send of a test would get no result.
    io_.restart();
    return std::move(*result);
  }

  // Each call makes a client with an empty pool, so its first request has to dial. A time-out of 0
  // means that the client sets no deadline of its own.
  HttpClient client(std::chrono::nanoseconds timeout = 5s) {
    return HttpClient(io_.get_executor(), tls_, server_.baseURL(), timeout);
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  FakeHttpServer server_;
};

// The whole header list is compared, so a header the client added unasked would fail the test.
// Both lists are sorted first, as the order on the wire does not matter here. The length 7 is that
// of the body {"a":1}.
TEST_F(HttpClientTest, SendsOnlyHostUserAgentLengthAndItsOwnHeaders) {
  server_.push(FakeAnswer::json(201, R"({"id":"r1"})"));
  auto http = client();
  auto answer = send(http, post("/api/collections/t/records?x=1", R"({"a":1})"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->reason, "Created");
  EXPECT_EQ(answer->body, R"({"id":"r1"})");

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/collections/t/records?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  std::vector<std::pair<std::string, std::string>> expected{
      {"Host", "127.0.0.1:" + std::to_string(server_.port())},
      {"User-Agent", "quellhaven"},
      {"Content-Type", "application/json"},
      {"Content-Length", "7"},
  };
  auto headers = seen[0].headers;
  std::sort(headers.begin(), headers.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(headers, expected);
}

// A GET without a body carries no length at all, while an empty POST must say "0" so that the
// server knows no body follows.
TEST_F(HttpClientTest, ContentLengthOnlyWhereABodyBelongs) {
  auto http = client();
  ASSERT_TRUE(send(http, get("/a")));
  ASSERT_TRUE(send(http, post("/b", "")));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("Content-Length"));
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
}

TEST_F(HttpClientTest, StatusTextKeepsTheReasonAsSent) {
  struct Case {
    std::string statusLine;
    unsigned status;
    std::string reason;
    std::string text;
  };
  // The last two rows send no reason: for 404 the text falls back to the standard phrase while
  // `reason` stays empty, and for 299, which has no standard phrase, the number stands alone.
  const Case cases[] = {
      {"400 Bad Request", 400, "Bad Request", "400 Bad Request"},
      {"418 Short And Stout", 418, "Short And Stout", "418 Short And Stout"},
      {"404 ", 404, "", "404 Not Found"},
      {"299 ", 299, "", "299"},
  };
  auto http = client();
  for (const auto& c : cases) {
    // The two bytes "no" match the declared length, so each answer is complete and no row has to
    // wait for a close.
    server_.push(FakeAnswer::rawBytes("HTTP/1.1 " + c.statusLine + "\r\nContent-Length: 2\r\n\r\nno"));
    auto answer = send(http, get("/status"));
    ASSERT_TRUE(answer) << c.statusLine << ": " << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.statusLine;
    EXPECT_EQ(answer->reason, c.reason) << c.statusLine;
    EXPECT_EQ(answer->statusText(), c.text) << c.statusLine;
    EXPECT_EQ(answer->ok(), c.status < 300) << c.statusLine;
  }
}

TEST_F(HttpClientTest, KeepAliveConnectionIsReused) {
  auto http = client();
  ASSERT_TRUE(send(http, get("/one")));
  ASSERT_TRUE(send(http, post("/two", "x")));
  ASSERT_TRUE(send(http, get("/three")));
  EXPECT_EQ(server_.connectionsAccepted(), 1u);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.connection, 1u) << r.target;
}

TEST_F(HttpClientTest, ABurstLeavesItsConnectionsForTheNextOne) {
  // Answers take a while, so each burst's requests are all in flight together.
  server_.setDefault(FakeAnswer::json(200, "{}").after(200ms));
  auto http = client();
  // Starts `size` requests before the loop runs, then runs it until all have ended or 10 seconds
  // have passed. The handlers write to the local `ok`, so they must have run before the lambda
  // returns it.
  auto burst = [&](int size) {
    int ok = 0;
    for (int i = 0; i < size; ++i) {
      asio::co_spawn(io_, http.send(base::Context::background(), get("/burst")),
                     [&ok](std::exception_ptr, base::Result<HttpResponse> answer) { ok += answer ? 1 : 0; });
    }
    // The previous burst left the loop stopped for lack of work, so it has to be restarted before
    // it can run this one.
    io_.restart();
    io_.run_for(10s);
    return ok;
  };
  ASSERT_EQ(burst(100), 100);
  // No connection is idle while the answers are held for 200ms, so 100 requests need 100
  // connections. The pool must then keep all of them: a smaller cap would show up as new
  // connections in the second burst.
  EXPECT_EQ(server_.connectionsAccepted(), 100u);
  ASSERT_EQ(burst(100), 100);
  EXPECT_EQ(server_.connectionsAccepted(), 100u) << "the second burst reuses the first one's connections";
}

TEST_F(HttpClientTest, ConnectionNotReusedAfterCloseOrWithoutLength) {
  struct Case {
    const char* name;
    FakeAnswer first;
  };
  // Three ways in which an answer rules out reuse: the server says so, the body has no length and
  // ends only with the connection, or the version is HTTP/1.0 without keep-alive.
  const Case cases[] = {
      {"Connection: close", FakeAnswer::json(200, "{}").withHeader("Connection", "close")},
      {"body ends at close", FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\n\r\nuntil-close").thenClose()},
      {"HTTP/1.0", FakeAnswer::rawBytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")},
  };
  // The server counts connections over the whole test, so the expected number grows by two per
  // row: 2, 4, 6.
  std::size_t connections = 0;
  for (const auto& c : cases) {
    // A new client per row keeps a connection pooled in one row from serving the next.
    auto http = client();
    server_.push(c.first);
    auto first = send(http, get("/first"));
    ASSERT_TRUE(first) << c.name << ": " << first.error().message;
    ASSERT_TRUE(send(http, get("/second"))) << c.name;
    connections += 2;
    EXPECT_EQ(server_.connectionsAccepted(), connections) << c.name;
  }
}

TEST_F(HttpClientTest, InterimAnswersAreSkippedAndNothingUnreadIsPooled) {
  struct Case {
    const char* name;
    std::string first;  // the store's bytes for the first request
    std::string body;   // what the caller gets; empty: the request fails
    bool reused;        // the connection serves the next request
  };
  // Interim answers (100, 102, 103) are read past on the same connection until the final one. 101
  // is different: it ends HTTP on the connection, so the request fails. In the third row the
  // length 2 ends the body after "ok", and the bytes behind it make the connection unfit for
  // another request.
  const Case cases[] = {
      {"103 Early Hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal",
       "final", true},
      {"several interim answers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                                  "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       "ok", true},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", "ok", false},
      {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = client();
    // Taken per row, because the server and its count are shared by all rows; the difference is 1
    // when the second request reused the connection and 2 when it had to dial.
    const std::size_t before = server_.connectionsAccepted();
    server_.push(FakeAnswer::rawBytes(c.first));
    server_.push(FakeAnswer::json(200, "second"));
    auto first = send(http, get("/first"));
    if (c.body.empty()) {
      ASSERT_FALSE(first);
      EXPECT_NE(first.error().message.find("101 Switching Protocols"), std::string::npos) << first.error().message;
    } else {
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_EQ(first->body, c.body);
    }
    // The next request gets its own answer, never one left over on a pooled connection.
    auto second = send(http, get("/second"));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(server_.connectionsAccepted() - before, c.reused ? 1u : 2u);
  }
}

TEST_F(HttpClientTest, PooledConnectionsAreDroppedAfterTheirIdleLifetime) {
  HttpClientOptions options;
  options.idleLifetime = 100ms;
  HttpClient http(io_.get_executor(), tls_, server_.baseURL(), 5s, options);
  ASSERT_TRUE(send(http, get("/one")));
  ASSERT_TRUE(send(http, get("/two")));
  EXPECT_EQ(server_.connectionsAccepted(), 1u);
  // Sleeps for twice the idle lifetime of 100ms, so the pooled connection is too old by the time
  // of the third request. The first two follow each other directly and share it.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(send(http, get("/three")));
  EXPECT_EQ(server_.connectionsAccepted(), 2u);
}

// Answers are used up in the order they were pushed, one per request that arrives. Two sends
// therefore make three requests: "/first" and "/second" on connection 1, then "/second" again on
// connection 2, with the caller seeing only the last answer.
TEST_F(HttpClientTest, RetriesOnceWhenAReusedConnectionFailsBeforeTheAnswer) {
  auto http = client();
  server_.push(FakeAnswer::json(200, "{}"));
  server_.push(FakeAnswer::close());  // the reused connection dies under the second request
  server_.push(FakeAnswer::json(200, R"({"second":true})"));
  ASSERT_TRUE(send(http, get("/first")));
  auto second = send(http, get("/second"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, R"({"second":true})");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(seen[2].connection, 2u);
  EXPECT_EQ(seen[2].target, "/second");
}

TEST_F(HttpClientTest, WritesThatReachedTheServerAreNotSentTwice) {
  // The store may have created the record before the connection died: a second create
  // would store the report twice.
  auto http = client();
  server_.push(FakeAnswer::json(200, "{}"));
  server_.push(FakeAnswer::close());
  ASSERT_TRUE(send(http, get("/first")));
  auto create = send(http, post("/records", "payload"));
  ASSERT_FALSE(create);
  // One request for "/first" and one for the create; a repeated create would make it three.
  ASSERT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(server_.requests()[1].body, "payload");
}

// A reused connection may have died while idle, which is a reason to try again; a failure on a
// fresh one says something about the server and is reported at once. The retry itself runs on a
// fresh connection, so it is not followed by another.
TEST_F(HttpClientTest, NoRetryOnAFreshConnectionOrAfterTheRetry) {
  auto http = client();
  server_.push(FakeAnswer::close());
  auto fresh = send(http, get("/fresh"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(server_.requestCount(), 1u);

  server_.push(FakeAnswer::json(200, "{}"));
  server_.push(FakeAnswer::close());
  server_.push(FakeAnswer::close());
  ASSERT_TRUE(send(http, get("/ok")));
  auto twice = send(http, get("/twice"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(server_.requestCount(), 4u);  // /fresh, /ok, /twice on the reused and on a fresh connection
}

TEST_F(HttpClientTest, NoRetryOnceTheAnswerHasBegun) {
  auto http = client();
  ASSERT_TRUE(send(http, get("/first")));
  // Promises ten bytes and closes after three. The request is a GET on a reused connection, so the
  // answer having begun is the one thing that forbids a retry.
  server_.push(FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").thenClose());
  auto cut = send(http, get("/cut"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(server_.requestCount(), 2u);
}

// The pooled connection is already closed when the second request comes. The caller must not
// notice: a new connection is dialled, and the server sees "/second" just once.
TEST_F(HttpClientTest, ServerClosingAnIdleConnectionIsHarmless) {
  auto http = client();
  server_.push(FakeAnswer::json(200, "{}").thenClose());
  ASSERT_TRUE(send(http, get("/first")));
  // Give the server's close time to arrive, as it would between two real requests.
  std::this_thread::sleep_for(50ms);
  auto second = send(http, get("/second"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(server_.connectionsAccepted(), 2u);
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(HttpClientTest, DeadlineIsTheEarlierOfContextAndClientTimeOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds clientTimeout;  // 0: none of its own
    std::optional<std::chrono::milliseconds> contextTimeout;
    FakeAnswer answer;
    bool timesOut;
  };
  // In the "sooner" rows the other limit is 10 seconds, so picking the wrong one would break the 5
  // second bound below. The last row waits 300ms for its answer, which would fail if a time-out of
  // 0 were taken as an immediate deadline.
  const Case cases[] = {
      {"context only", 0ms, 200ms, FakeAnswer::hang(), true},
      {"client only", 200ms, std::nullopt, FakeAnswer::hang(), true},
      {"context sooner", 10s, 200ms, FakeAnswer::hang(), true},
      {"client sooner", 200ms, 10s, FakeAnswer::hang(), true},
      // Half an answer, then silence: the deadline covers reading the whole answer.
      {"answer cut short", 200ms, std::nullopt, FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"),
       true},
      {"no time-out at all", 0ms, std::nullopt, FakeAnswer::json(200, "{}").after(300ms), false},
  };
  for (const auto& c : cases) {
    // A client per row, since the time-out is fixed when the client is made.
    auto http = client(c.clientTimeout);
    server_.push(c.answer);
    auto context = c.contextTimeout ? base::Context::background().withTimeout(*c.contextTimeout)
                                    : base::Context::background();
    auto start = std::chrono::steady_clock::now();
    auto result = send(http, post("/slow", "{}"), context);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!c.timesOut) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, boost::beast::error::timeout) << c.name << ": " << result.error().message;
    EXPECT_EQ(result.error().message, "POST " + server_.baseURL() + "/slow: timeout") << c.name;
    // The lower bound sits a little under the 200ms deadline to allow for timer tolerance, yet
    // still shows that the request did wait.
    EXPECT_GE(elapsed, 150ms) << c.name;
    EXPECT_LT(elapsed, 5s) << c.name;
  }
}

TEST_F(HttpClientTest, PassedDeadlineFailsWithoutSending) {
  auto http = client();
  // A negative time-out puts the deadline a second into the past. The client must see this before
  // it dials, hence no connection at the server.
  auto result = send(http, get("/late"), base::Context::background().withTimeout(-1s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, boost::beast::error::timeout);
  EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

TEST_F(HttpClientTest, CancellationAbandonsTheRequestAndDropsTheConnection) {
  server_.setDefault(FakeAnswer::hang());
  auto http = client(0ns);  // nothing but the cancellation can end the request
  asio::cancellation_signal signal;
  std::optional<base::Result<HttpResponse>> outcome;
  // The slot is bound to the completion handler, which is how co_spawn learns where cancellation
  // for this request comes from. The signal has to outlive the request.
  asio::co_spawn(io_, http.send(base::Context::background(), get("/never")),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, base::Result<HttpResponse> r) {
                   if (!e) outcome.emplace(std::move(r));
                   // Ends run_for as soon as the outcome is known, so the test takes the full 5
                   // seconds only when cancellation does not work.
                   io_.stop();
                 }));
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io_);
        // Polls until the request has arrived, so that the cancellation meets one already waiting
        // for its answer and not one still connecting.
        while (server_.requestCount() == 0) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Emitted from a coroutine on the same loop as the request, which matters because a
        // cancellation signal is not made for use from several threads at once.
        signal.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io_.run_for(5s);
  ASSERT_TRUE(outcome) << "the request did not end";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, asio::error::operation_aborted) << outcome->error().message;
  // The server learns of the closed connection a little later than the client drops it, so this
  // waits for the count instead of reading it once.
  EXPECT_TRUE(server_.waitUntil([&] { return server_.connectionsClosedByClient() == 1; }));
}

TEST_F(HttpClientTest, BaseURLPathPrefixComesBeforeEveryTarget) {
  // The trailing slashes are dropped before the target is added: "/pb//" and "/api/health" give
  // "/pb/api/health", without a doubled slash.
  HttpClient http(io_.get_executor(), tls_, server_.baseURL() + "/pb//", 5s);
  ASSERT_TRUE(send(http, get("/api/health")));
  server_.push(FakeAnswer::close());
  server_.push(FakeAnswer::close());  // the retry on a fresh connection meets the same
  auto failed = send(http, get("/api/x?y=1"));
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix only; the reason after the colon is left open. The
  // message holds the full URL, path prefix included.
  EXPECT_EQ(failed.error().message.rfind("GET " + server_.baseURL() + "/pb/api/x?y=1: ", 0), 0u)
      << failed.error().message;
  auto seen = server_.requests();
  // One request for the health check, then "/api/x" twice: on the reused connection and on the
  // fresh one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/pb/api/health");
  EXPECT_EQ(seen[2].target, "/pb/api/x?y=1");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpClientTest, UnusableBaseURLFailsEveryRequest) {
  // In order: no scheme, a scheme other than http or https, no host, user information before the
  // host, and a port above 65535.
  for (const char* url : {"127.0.0.1:8090", "ftp://127.0.0.1/", "http://", "http://u:p@127.0.0.1/", "http://h:99999"}) {
    // Construction accepts the bad URL; the error comes out of each send, with the target still
    // named in its message.
    HttpClient http(io_.get_executor(), tls_, url, 5s);
    auto result = send(http, get("/api/x"));
    ASSERT_FALSE(result) << url;
    EXPECT_NE(result.error().message.find("/api/x: "), std::string::npos) << result.error().message;
  }
  EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

TEST_F(HttpClientTest, RefusedConnectionAndOversizedAnswerFail) {
  unsigned short closedPort;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a port number that nothing listens on.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  HttpClient refused(io_.get_executor(), tls_, "http://127.0.0.1:" + std::to_string(closedPort), 5s);
  auto result = send(refused, get("/x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, asio::error::connection_refused) << result.error().message;

  auto http = client();
  // One byte more than 64 MiB (67,108,864). No body follows, so the request has to fail on the
  // declared length alone.
  server_.push(FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n"));
  auto big = send(http, get("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, boost::beast::http::error::body_limit) << big.error().message;
}

TEST_F(HttpClientTest, SharedAcrossThreads) {
  auto http = client();
  constexpr int kRequests = 24;
  // Atomic, because the handlers run on any of the four threads below.
  std::atomic<int> succeeded{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kRequests; ++i) {
    // A strand per request keeps the steps of one coroutine from overlapping while different
    // requests run in parallel on the shared client and its pool.
    asio::co_spawn(asio::make_strand(io_), http.send(base::Context::background(), get("/n/" + std::to_string(i))),
                   [&](std::exception_ptr e, base::Result<HttpResponse> r) {
                     if (!e && r && r->status == 200) ++succeeded;
                     // The increment and the comparison use one atomic result, so exactly one
                     // handler sees 24 and stops the loop for all threads.
                     if (++finished == kRequests) io_.stop();
                   });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io_.run_for(10s); });
  // Joined before the counters are read, and before the locals the handlers refer to go out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kRequests);
  EXPECT_EQ(server_.requestCount(), static_cast<std::size_t>(kRequests));
  // An upper bound only: how many requests find an idle connection depends on timing.
  EXPECT_LE(server_.connectionsAccepted(), static_cast<std::size_t>(kRequests));
}

// Each event loop dials and keeps its own connections, so no I/O completes on another loop.
TEST_F(HttpClientTest, EachLoopUsesItsOwnConnections) {
  asio::io_context other;
  HttpClient http({io_.get_executor(), other.get_executor()}, tls_, server_.baseURL(), 5s);
  for (int round = 0; round < 2; ++round) {
    for (asio::io_context* loop : {&io_, &other}) {
      // Runs the given loop directly, as the fixture's send() always drives `io_`. The loops take
      // turns, so in the second round a connection of the other loop is idle too and must be left
      // alone.
      auto result = runFor(*loop, http.send(base::Context::background(), get("/r")));
      loop->restart();
      ASSERT_TRUE(result && *result && (*result)->status == 200);
    }
  }
  EXPECT_EQ(server_.requestCount(), 4u);
  // One connection per loop, each reused by the loop's second request.
  EXPECT_EQ(server_.connectionsAccepted(), 2u);
}

// Adds a TLS server with a self-signed certificate for "localhost". The declaration order matters:
// the context is built from the certificate and the server from the context.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  testing::TestCertificate certificate_ = testing::makeSelfSignedCertificate("localhost");
  asio::ssl::context serverTls_ = testing::serverContext(certificate_);
  FakeHttpServer tlsServer_{serverTls_};
  // The host is a parameter so that a test can reach the same server under a name the certificate
  // does not cover.
  std::string url(std::string_view host) const { return fmt::format("https://{}:{}", host, tlsServer_.port()); }
};

TEST_F(HttpClientTlsTest, TrustedCertificateForTheHostWorks) {
  asio::ssl::context trusting(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own authority; this context trusts nothing
  // else.
  trusting.add_certificate_authority(asio::buffer(certificate_.certificatePem));
  HttpClient http(io_.get_executor(), trusting, url("localhost"), 5s);
  auto first = send(http, get("/secure"));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(send(http, get("/again")));
  // Reuse holds for TLS as well: the second request needs no new handshake.
  EXPECT_EQ(tlsServer_.connectionsAccepted(), 1u);
  auto seen = tlsServer_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Host"), "localhost:" + std::to_string(tlsServer_.port()));
}

// Two separate checks, each failing alone: first the name is right but the issuer unknown, then
// the issuer is trusted but the name is wrong.
TEST_F(HttpClientTlsTest, UnknownIssuerOrOtherHostNameFails) {
  asio::ssl::context systemRoots(asio::ssl::context::tls_client);
  // The certificate was generated for this test, so the system's roots cannot vouch for it.
  systemRoots.set_default_verify_paths();
  systemRoots.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::context trusting(asio::ssl::context::tls_client);
  trusting.add_certificate_authority(asio::buffer(certificate_.certificatePem));

  HttpClient selfSigned(io_.get_executor(), systemRoots, url("localhost"), 5s);
  auto untrusted = send(selfSigned, get("/x"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
      << untrusted.error().message;

  HttpClient wrongName(io_.get_executor(), trusting, url("127.0.0.1"), 5s);
  auto mismatch = send(wrongName, get("/x"));
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message.find("certificate verify failed"), std::string::npos) << mismatch.error().message;
  // Both attempts end in the handshake, before any part of a request has been handed to the
  // server.
  EXPECT_EQ(tlsServer_.requestCount(), 0u);
}

}  // namespace
}  // namespace quellhaven::store

// Tests of the store client's sign-in against the scripted loopback server: the request it
// sends, token reuse and its 60-second margin, one sign-in for concurrent callers, and every
// failure path leaving the cached token alone.
#include "store/pb_client.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/json/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using Time = std::chrono::steady_clock::time_point;

constexpr std::string_view kPassword = "pa<ss\"word";
constexpr std::string_view kSignInTarget = "/api/collections/_superusers/auth-with-password";

// The doubled braces are fmt's way of writing single ones. The token goes in as it is, so it must
// not hold characters that JSON would need escaped.
FakeAnswer tokenAnswer(std::string_view token) {
  return FakeAnswer::json(200, fmt::format(R"({{"record":{{"id":"svc"}},"token":"{}"}})", token));
}

class PBClientTest : public ::testing::Test {
 protected:
  PBClientTest() { settings_.Password = std::string(kPassword); }
  // The clients go before the server they talk to.
  ~PBClientTest() override { store_.disconnect(); }

  // Built on first use, so a test can adjust the settings first.
  PBClient& pb() {
    // The clock is a lambda that reads now_ at each call, so a test ages the token by moving now_
    // instead of waiting. Changes to settings_ or requestTimeout_ have to come before the first
    // pb() or after a disconnect, since they are handed over here.
    if (!store_.connected()) store_.connect(settings_, requestTimeout_, [this] { return now_; });
    return store_.pb();
  }

  // Turns a run that did not finish into an ordinary error, so that tests have one result to
  // check; the text "test: no result" tells it from the client's own errors.
  base::Result<void> ensureAuth(base::Context context = base::Context::background()) {
    auto result = store_.run(pb().ensureAuth(context));
    if (!result) return base::Error{"test: no result", {}};
    return *result;
  }

  // A new server and a new client, for one more case of a table.
  void fresh() {
    // The client goes first, as in the destructor; the next pb() then connects to the new server
    // with the new address and an empty token cache.
    store_.disconnect();
    server_ = std::make_unique<FakeHttpServer>();
    settings_.BaseURL = server_->baseURL();
    now_ = Time{} + 1000h;
  }

  // Signs in with token "old" at now_, so the token's local expiry is now_ + 50 minutes.
  void signInOld() {
    server_->push(tokenAnswer("old"));
    ASSERT_TRUE(ensureAuth());
    ASSERT_EQ(pb().token(), "old");
  }

  // The order of these members matters: io_ refers into store_, and settings_ takes its address
  // from server_. Members are destroyed in reverse, which would take the server before the client,
  // hence the disconnect in the destructor.
  testing::StoreUnderTest store_;
  asio::io_context& io_ = store_.io();
  std::unique_ptr<FakeHttpServer> server_ = std::make_unique<FakeHttpServer>();
  PBSettings settings_ = testing::StoreUnderTest::settingsFor(server_->baseURL());
  std::chrono::nanoseconds requestTimeout_ = 5s;
  Time now_ = Time{} + 1000h;
};

TEST_F(PBClientTest, FirstCallSignsInAndTheNextSendsNothing) {
  server_->push(tokenAnswer("tok-1"));
  EXPECT_EQ(pb().token(), "");
  ASSERT_TRUE(ensureAuth());
  EXPECT_EQ(pb().token(), "tok-1");
  ASSERT_TRUE(ensureAuth());
  EXPECT_EQ(pb().token(), "tok-1");

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kSignInTarget);
  // The whole body is compared, so the order of the fields and the absence of spaces count as well
  // as the escaping.
  EXPECT_EQ(seen[0].body, R"({"identity":"svc@example.com","password":"pa\u003css\"word"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Authorization"));
}

// One client goes through all the cases, so each builds on the token and the clock the one before
// it left.
TEST_F(PBClientTest, SendAuthorizedSignsInOnlyWhenTheTokenIsNotFreshAndSendsItFirst) {
  auto send = [this] {
    HttpRequest request;
    request.method = boost::beast::http::verb::patch;
    request.target = "/api/collections/telemetry/records/r1";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    auto result = store_.run(pb().sendAuthorized(base::Context::background(), std::move(request)));
    // The type is spelled out because both returns of the lambda must deduce to the same one.
    if (!result) return base::Result<HttpResponse>(base::Error{"test: no result", {}});
    return std::move(*result);
  };
  const struct {
    const char* name;
    std::chrono::minutes later;  // since the last sign-in
    std::optional<std::string> newToken;  // the sign-in expected first, and its token
    std::string bearer;
  } cases[] = {
      {"first send", 0min, "tok-1", "Bearer tok-1"},
      {"fresh token", 48min, std::nullopt, "Bearer tok-1"},
      {"token within its margin", 1min, "tok-2", "Bearer tok-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps add up. The token of minute 0 expires at minute 50: at minute 48 it has two
    // minutes left and is reused, and at minute 49 it has exactly 60 seconds left, which is not
    // enough, so a sign-in comes first.
    now_ += c.later;
    if (c.newToken) server_->push(tokenAnswer(*c.newToken));
    server_->push(FakeAnswer::json(404, R"({"message":"gone"})"));
    // The server's request list grows over the cases, so each case looks only at what came after
    // this count.
    const std::size_t before = server_->requestCount();
    auto answer = send();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 404u) << "any status is the caller's to judge";
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), before + (c.newToken ? 2 : 1));
    if (c.newToken) {
      EXPECT_EQ(seen[before].target, kSignInTarget);
    }
    const auto& sent = seen.back();
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(sent.target, "/api/collections/telemetry/records/r1");
    EXPECT_EQ(sent.body, "{}");
    auto authorization = std::find_if(sent.headers.begin(), sent.headers.end(),
                                      [](const auto& h) { return h.first == "Authorization"; });
    auto contentType = std::find_if(sent.headers.begin(), sent.headers.end(),
                                    [](const auto& h) { return h.first == "Content-Type"; });
    ASSERT_NE(authorization, sent.headers.end());
    EXPECT_EQ(authorization->second, c.bearer);
    // Both iterators point into the same header list, so the smaller one is the header that was
    // sent earlier.
    EXPECT_LT(authorization, contentType) << "the token goes before the request's own headers";
  }

  // A failed sign-in sends nothing more and keeps its error.
  now_ += 50min;
  // The last sign-in was at minute 49, so the 50 minutes just added bring its token to its expiry.
  // The refusal is the one answer scripted, and the PATCH must not follow it.
  server_->push(FakeAnswer::json(400, R"({"message":"no"})"));
  const std::size_t before = server_->requestCount();
  auto refused = send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(pocketbase auth failed: 400 Bad Request: {"message":"no"})");
  EXPECT_EQ(server_->requestCount(), before + 1);
}

// A busy store's Retry-After (or a proxy's in front of it) is kept for whoever paces its
// requests: the latest time any answer named, a longer one replacing a shorter.
TEST_F(PBClientTest, RetryAfterOfAnAnswerIsKeptAsTheStoresNotBefore) {
  auto send = [this] {
    HttpRequest request;
    request.method = boost::beast::http::verb::post;
    request.target = "/api/collections/telemetry/records";
    request.body = "{}";
    return store_.run(pb().sendAuthorized(base::Context::background(), std::move(request)));
  };
  server_->push(tokenAnswer("tok"));
  // Before an answer has named a wait, the time is the clock's epoch. now_ starts 1000 hours after
  // that, so the two cannot be confused.
  EXPECT_EQ(pb().notBefore(), std::chrono::steady_clock::time_point{});
  server_->push(FakeAnswer::json(429, R"({"message":"Too Many Requests."})").withHeader("Retry-After", "30"));
  auto limited = send();
  ASSERT_TRUE(limited && *limited);
  EXPECT_EQ((*limited)->retryAfter, std::chrono::seconds(30));
  // The wait counts from the injected clock, not from real time, which makes the exact comparison
  // possible.
  EXPECT_EQ(pb().notBefore(), now_ + 30s);
  server_->push(FakeAnswer::json(503, "{}").withHeader("Retry-After", "5"));
  ASSERT_TRUE(send());
  // The clock has not moved, so the second answer names now_ + 5s, which is earlier than the time
  // already kept.
  EXPECT_EQ(pb().notBefore(), now_ + 30s) << "the later time stays";
  server_->push(FakeAnswer::json(201, "{}"));
  auto created = send();
  ASSERT_TRUE(created && *created);
  EXPECT_FALSE((*created)->retryAfter);
}

TEST_F(PBClientTest, TrailingSlashesOfTheBaseURLAreDropped) {
  const std::string base = server_->baseURL();
  settings_.BaseURL = base + "//";
  EXPECT_EQ(pb().baseURL(), base);
  EXPECT_EQ(pb().recordsAddress(), base + "/api/collections/telemetry/records");
  EXPECT_EQ(pb().recordsPath(), "/api/collections/telemetry/records");
  // Even an HTTP client given the untrimmed URL sends clean targets.
  HttpClient untrimmed(io_.get_executor(), store_.tls(), settings_.BaseURL, 5s);
  // This client is not the one store_ holds, so it is run on the io_context directly. Building the
  // other one above sent nothing, which is why a single request is expected below.
  PBClient direct(settings_, untrimmed, [this] { return now_; });
  server_->push(tokenAnswer("t"));
  auto result = testing::runFor(io_, direct.ensureAuth(base::Context::background()));
  ASSERT_TRUE(result && *result);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, kSignInTarget);
}

TEST_F(PBClientTest, ReuseNeedsStrictlyMoreThanSixtySecondsLeft) {
  struct Case {
    std::chrono::seconds later;
    bool signsInAgain;
  };
  // The token lives 50 minutes after the sign-in. At 50min - 61s it has 61 seconds left and is
  // reused; at 50min - 60s it has exactly 60, which already asks for a new one.
  const Case cases[] = {
      {0s, false},
      {50min - 61s, false},
      {50min - 60s, true},
      {50min - 59s, true},
      {50min + 1h, true},
  };
  for (const auto& c : cases) {
    // A case that reuses its token leaves the "new" answer unused, so each case needs its own
    // server, as well as a clock set back to the start.
    fresh();
    signInOld();
    now_ += c.later;
    // Scripted even where no sign-in is expected: a needless one would then succeed and show up as
    // a second request and the token "new".
    server_->push(tokenAnswer("new"));
    ASSERT_TRUE(ensureAuth()) << c.later.count();
    EXPECT_EQ(server_->requestCount(), c.signsInAgain ? 2u : 1u) << c.later.count();
    EXPECT_EQ(pb().token(), c.signsInAgain ? "new" : "old") << c.later.count();
  }
}

TEST_F(PBClientTest, ValidTokenNeedsNoReachableStore) {
  signInOld();
  server_.reset();  // nothing listens on the port any more
  // This leaves ten minutes of the token's fifty, well over the margin, so the call has no reason
  // to reach for the closed port.
  now_ += 40min;
  EXPECT_TRUE(ensureAuth());
  EXPECT_EQ(pb().token(), "old");
}

TEST_F(PBClientTest, ConcurrentCallersWaitForOneSignIn) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::size_t signIns;  // ten callers
    int succeeded;
  };
  // The delay of 100 ms keeps the first sign-in under way while the other nine callers arrive.
  const Case cases[] = {
      {"sign-in succeeds", tokenAnswer("shared").after(100ms), 1, 10},
      // The refusal is the outcome of the one sign-in they all waited for.
      {"sign-in refused", FakeAnswer::text(400, "no").after(100ms), 1, 0},
  };
  for (const auto& c : cases) {
    fresh();
    // A default answer serves any number of requests, so surplus sign-ins would be answered too
    // and show in the count.
    server_->setDefault(c.answer);
    // pb() builds the client on first use and has no lock, so this has to happen before the
    // threads start.
    auto& client = pb();
    constexpr int kCallers = 10;
    const auto context = base::Context::background().withTimeout(10s);
    std::atomic<int> succeeded{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < kCallers; ++i) {
      // Each caller has its own strand, so with four threads running the context they can overlap,
      // while a single caller's steps stay in sequence.
      asio::co_spawn(asio::make_strand(io_), client.ensureAuth(context),
                     [&](std::exception_ptr e, base::Result<void> r) {
                       if (!e && r) ++succeeded;
                       // The last caller to finish ends the run for all the threads; if one hangs,
                       // run_for ends it after 15 seconds, beyond the callers' own deadline of 10.
                       if (++finished == kCallers) io_.stop();
                     });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io_.run_for(15s); });
    for (auto& t : threads) t.join();
    // A stopped io_context returns from run at once until it is restarted, and the next case uses
    // it again.
    io_.restart();
    EXPECT_EQ(finished.load(), kCallers) << c.name;
    EXPECT_EQ(succeeded.load(), c.succeeded) << c.name;
    EXPECT_EQ(server_->requestCount(), c.signIns) << c.name;
  }
}

TEST_F(PBClientTest, WaitingForAnotherSignInEndsAtTheCallersDeadline) {
  requestTimeout_ = 1s;  // the sign-in's own bound
  server_->setDefault(FakeAnswer::hang());
  auto& client = pb();
  bool firstDone = false;
  asio::co_spawn(io_, client.ensureAuth(base::Context::background()),
                 [&](std::exception_ptr, base::Result<void>) { firstDone = true; });
  auto waiter = [&]() -> asio::awaitable<std::pair<base::Result<void>, std::chrono::steady_clock::duration>> {
    // Once the first caller's sign-in is on its way, a caller with a short deadline comes.
    asio::steady_timer poll(io_);
    // The wait makes sure that the first caller's request is out, so the second one finds a
    // sign-in under way and does not start its own.
    while (server_->requestCount() == 0) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    // Measured from here so that the polling does not count. Giving up at its own deadline takes
    // the caller about 200 ms; sitting out the other sign-in would take close to 1 s, beyond the
    // 800 ms allowed below.
    auto started = std::chrono::steady_clock::now();
    auto result = co_await client.ensureAuth(base::Context::background().withTimeout(200ms));
    co_return std::pair{result, std::chrono::steady_clock::now() - started};
  };
  auto outcome = testing::runFor(io_, waiter(), 5s);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->first);
  EXPECT_EQ(outcome->first.error().message, "pocketbase auth: timeout waiting for another sign-in");
  // The sign-in went on to its own time-out, 1 s after it began.
  EXPECT_LT(outcome->second, 800ms);
  EXPECT_TRUE(firstDone);
  // The caller that gave up sent no sign-in of its own.
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(PBClientTest, AnswerWithoutUsableTokenLeavesTheCacheAlone) {
  struct Case {
    std::string body;
    bool decoderError;  // otherwise "pocketbase auth token missing"
  };
  // An absent, null or empty token, or a body that is just null, counts as missing. Text that is
  // not complete JSON, or an array in place of the object, is a decoding error.
  const Case cases[] = {
      {R"({"token":""})", false}, {R"({"record":{}})", false}, {R"({"token":null})", false},
      {"null", false},            {"not json", true},         {"", true},
      {R"({"token":"x")", true},  {R"(["token"])", true},
      // A token of another type is a broken answer, not a missing token.
      {R"({"token":42})", true},  {R"({"token":{"a":"b"}})", true}, {R"({"token":["t"]})", true},
      {R"({"token":true})", true},
  };
  // One sign-in does for the whole table: as a failure must change neither the token nor its
  // expiry, each later call finds the old token due and asks again.
  signInOld();
  now_ += 50min;  // the old token is due for renewal
  for (const auto& c : cases) {
    server_->push(FakeAnswer::json(200, c.body));
    auto result = ensureAuth();
    ASSERT_FALSE(result) << c.body;
    if (c.decoderError) {
      EXPECT_NE(result.error().message, "pocketbase auth token missing") << c.body;
      EXPECT_FALSE(result.error().message.empty()) << c.body;
      // Picks out the rows with a number, object, array or boolean as token. The cut-off
      // {"token":"x" has no closing brace and is left out, since its error comes from the parser.
      if (c.body.starts_with(R"({"token":)") && c.body.ends_with("}")) {  // complete, of the wrong type
        EXPECT_EQ(result.error().code, boost::json::error::not_string) << c.body;
        EXPECT_EQ(result.error().message, result.error().code.message()) << c.body;
      }
    } else {
      EXPECT_EQ(result.error().message, "pocketbase auth token missing") << c.body;
    }
    EXPECT_EQ(pb().token(), "old") << c.body;
  }
  // The expiry did not move either: the next call signs in again.
  server_->push(tokenAnswer("fresh"));
  const std::size_t before = server_->requestCount();
  ASSERT_TRUE(ensureAuth());
  EXPECT_EQ(server_->requestCount(), before + 1);
  EXPECT_EQ(pb().token(), "fresh");
}

TEST_F(PBClientTest, RefusedSignInCarriesStatusAndTrimmedStartOfBody) {
  struct Case {
    FakeAnswer answer;
    std::string message;
  };
  // The newline, the space and 4094 a's make exactly 4096 bytes, so the z's are cut off; trimming
  // first would let two of them in. Likewise 4000 b's and 96 spaces fill the limit, "tail" is cut,
  // and the spaces then at the end are trimmed.
  const std::string as(4094, 'a');
  const std::string bs(4000, 'b');
  const Case cases[] = {
      {FakeAnswer::json(400, R"(  {"message":"Failed to authenticate."})" "\n"),
       R"(pocketbase auth failed: 400 Bad Request: {"message":"Failed to authenticate."})"},
      // Cut at 4096 bytes first, trimmed afterwards.
      {FakeAnswer::text(400, "\n " + as + "zzzz"), "pocketbase auth failed: 400 Bad Request: " + as},
      {FakeAnswer::text(401, bs + std::string(96, ' ') + "tail"), "pocketbase auth failed: 401 Unauthorized: " + bs},
      {FakeAnswer::rawBytes("HTTP/1.1 403 Go Away\r\nContent-Length: 0\r\n\r\n"), "pocketbase auth failed: 403 Go Away: "},
      // Unicode white space (no-break space, ideographic space, em space) goes too.
      {FakeAnswer::text(400, "\u00a0\u3000 refused \u2003\n"), "pocketbase auth failed: 400 Bad Request: refused"},
  };
  signInOld();
  now_ += 50min;
  // The reason phrase is the one the server sent, as "Go Away" shows, and an empty body still
  // leaves the colon and the space at the end.
  for (const auto& c : cases) {
    server_->push(c.answer);
    auto result = ensureAuth();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().message.find(kPassword), std::string::npos);
    EXPECT_EQ(pb().token(), "old");
  }
}

TEST_F(PBClientTest, TransportErrorsComeBackUnchanged) {
  // The sign-in's own time-out.
  requestTimeout_ = 200ms;
  // The server takes the request and does not answer, so the 200 ms set above end the call.
  server_->setDefault(FakeAnswer::hang());
  auto timedOut = ensureAuth();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().code, boost::beast::error::timeout);
  EXPECT_EQ(timedOut.error().message, "POST " + server_->baseURL() + std::string(kSignInTarget) + ": timeout");
  EXPECT_EQ(pb().token(), "");

  // Refused connection.
  const std::string base = server_->baseURL();
  server_.reset();
  auto refused = ensureAuth();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, asio::error::connection_refused);
  // rfind from position 0 tests for a prefix. What follows it is the system's wording of the
  // error, which differs between platforms.
  EXPECT_EQ(refused.error().message.rfind("POST " + base + std::string(kSignInTarget) + ": ", 0), 0u)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace quellhaven::store

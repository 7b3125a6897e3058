// The store client's token against a scripted store: a lifetime read from the token's own
// expiry, a refused token dropped and the request sent once more, and a sign-in that runs to
// its own end whoever stops waiting for it.
#include "store/pb_client.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using Time = std::chrono::steady_clock::time_point;

constexpr std::string_view kSignInTarget = "/api/collections/_superusers/auth-with-password";
constexpr std::string_view kRecord = "/api/collections/telemetry/records/r1";

std::string base64Url(std::string_view data) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// A token shaped like the store's: header, payload with "exp", signature (never checked).
std::string jwt(std::int64_t exp) {
  return base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
         base64Url(fmt::format(R"({{"collectionId":"pbc_1","exp":{},"id":"svc","type":"auth"}})", exp)) + ".c2ln";
}

// Whole seconds of the wall clock, rounded up.
std::int64_t unixNowCeil() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::ceil<std::chrono::seconds>(now).count();
}

FakeAnswer tokenAnswer(std::string_view token) {
  return FakeAnswer::json(200, fmt::format(R"({{"record":{{"id":"svc"}},"token":"{}"}})", token));
}

class TokenRenewalTest : public ::testing::Test {
 protected:
  ~TokenRenewalTest() override { store_.disconnect(); }

  PBClient& pb() {
    if (!store_.connected()) {
      store_.connect(testing::StoreUnderTest::settingsFor(server_->baseURL()), requestTimeout_, [this] { return now_; });
    }
    return store_.pb();
  }

  base::Result<void> ensureAuth(base::Context context = base::Context::background()) {
    auto result = store_.run(pb().ensureAuth(context));
    if (!result) return base::Error{"test: no result", {}};
    return *result;
  }

  base::Result<HttpResponse> patch() {
    auto result = store_.run(pb().sendAuthorized(base::Context::background(), patchRequest()));
    if (!result) return base::Error{"test: no result", {}};
    return std::move(*result);
  }

  static HttpRequest patchRequest() {
    HttpRequest request;
    request.method = boost::beast::http::verb::patch;
    request.target = std::string(kRecord);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = R"({"status":"failed"})";
    return request;
  }

  // A new store and a client without a token.
  void fresh() {
    store_.disconnect();
    server_ = std::make_unique<FakeHttpServer>();
    now_ = Time{} + 1000h;
  }

  testing::StoreUnderTest store_;
  std::unique_ptr<FakeHttpServer> server_ = std::make_unique<FakeHttpServer>();
  std::chrono::nanoseconds requestTimeout_ = 5s;
  Time now_ = Time{} + 1000h;
};

TEST_F(TokenRenewalTest, LifetimeComesFromTheTokensOwnExpiry) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> lifetime;  // of a JWT; none: an opaque token
    std::chrono::seconds stillFresh;               // no sign-in yet this long after the first
    std::chrono::seconds renewedBy;                // a new sign-in by then
  };
  const Case cases[] = {
      // A tenth of the lifetime before it ends (the token's exp is rounded up to whole seconds).
      {"20-second token", 20s, 17s, 19s},
      {"90-second token", 90s, 80s, 82s},
      // At most a minute before it ends.
      {"20-minute token", 20min, 18min + 58s, 19min + 1s},
      // Longer tokens, or tokens whose end cannot be read, keep the 49-minute rule.
      {"2-hour token", 2h, 49min - 1s, 49min},
      {"opaque token", std::nullopt, 49min - 1s, 49min},
      // Expired on arrival by this host's clock, which may be wrong: no better than the rule.
      {"token already expired", -10s, 49min - 1s, 49min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const Time start = now_;
    server_->push(tokenAnswer(c.lifetime ? jwt(unixNowCeil() + c.lifetime->count()) : "opaque-1"));
    ASSERT_TRUE(ensureAuth());
    now_ = start + c.stillFresh;
    ASSERT_TRUE(ensureAuth());
    EXPECT_EQ(server_->requestCount(), 1u);
    now_ = start + c.renewedBy;
    server_->push(tokenAnswer("next"));
    ASSERT_TRUE(ensureAuth());
    EXPECT_EQ(server_->requestCount(), 2u);
    EXPECT_EQ(pb().token(), "next");
  }
}

TEST_F(TokenRenewalTest, RefusedTokenIsDroppedAndTheRequestSentOnceMore) {
  struct Case {
    const char* name;
    unsigned refusal;
    FakeAnswer signIn;        // the sign-in after the refusal
    unsigned secondAnswer;    // 0: no second attempt
    unsigned status;          // what the caller sees (0: an error)
  };
  const Case cases[] = {
      {"401", 401, tokenAnswer("tok-2"), 200, 200},
      {"403", 403, tokenAnswer("tok-2"), 200, 200},
      // Refused again with the new token: that answer is the caller's, nothing more is tried.
      {"refused twice", 401, tokenAnswer("tok-2"), 403, 403},
      {"sign-in refused", 403, FakeAnswer::json(400, R"({"message":"no"})"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    server_->push(tokenAnswer("tok-1"));
    ASSERT_TRUE(ensureAuth());
    server_->push(FakeAnswer::json(c.refusal, R"({"message":"refused"})"));
    server_->push(c.signIn);
    if (c.secondAnswer != 0) server_->push(FakeAnswer::json(c.secondAnswer, R"({"id":"r1"})"));

    auto answer = patch();
    if (c.status == 0) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, R"(pocketbase auth failed: 400 Bad Request: {"message":"no"})");
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status, c.status);
    }
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), c.secondAnswer != 0 ? 4u : 3u);
    EXPECT_EQ(seen[1].target, kRecord);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[2].target, kSignInTarget);
    if (c.secondAnswer != 0) {
      EXPECT_EQ(seen[3].method, "PATCH");
      EXPECT_EQ(seen[3].target, kRecord);
      EXPECT_EQ(seen[3].body, seen[1].body);
      EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
      EXPECT_EQ(seen[3].header("Authorization"), "Bearer tok-2");
      EXPECT_EQ(pb().token(), "tok-2");
    } else {
      EXPECT_EQ(pb().token(), "") << "the refused token is not kept";
    }
  }

  // Other failures are the caller's to judge: no sign-in, no second attempt.
  for (unsigned status : {400u, 404u, 500u}) {
    fresh();
    server_->push(tokenAnswer("tok-1"));
    server_->push(FakeAnswer::json(status, R"({"message":"x"})"));
    auto answer = patch();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(server_->requestCount(), 2u) << status;
    EXPECT_EQ(pb().token(), "tok-1") << status;
  }
}

TEST_F(TokenRenewalTest, RefusalOfAnOlderTokenKeepsTheNewerOne) {
  server_->push(tokenAnswer("tok-1"));
  ASSERT_TRUE(ensureAuth());
  // The request with tok-1 is refused only after another caller has renewed the token.
  server_->push(FakeAnswer::json(401, R"({"message":"expired"})").after(300ms));
  server_->push(tokenAnswer("tok-2"));
  server_->push(FakeAnswer::json(200, R"({"id":"r1"})"));
  auto& client = pb();
  std::optional<base::Result<HttpResponse>> refusedFirst;
  asio::co_spawn(store_.io(), client.sendAuthorized(base::Context::background(), patchRequest()),
                 [&](std::exception_ptr, base::Result<HttpResponse> r) { refusedFirst = std::move(r); });
  auto renew = [&]() -> asio::awaitable<base::Result<void>> {
    asio::steady_timer poll(store_.io());
    while (server_->requestCount() < 2) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    now_ += 50min;
    co_return co_await client.ensureAuth(base::Context::background());
  };
  auto renewed = store_.run(renew());
  ASSERT_TRUE(renewed && *renewed);
  ASSERT_TRUE(refusedFirst && *refusedFirst);
  EXPECT_EQ((*refusedFirst)->status, 200u);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 4u) << "two sign-ins, the refused request and its second attempt";
  EXPECT_EQ(seen[2].target, kSignInTarget);
  EXPECT_EQ(seen[3].header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(pb().token(), "tok-2");
}

TEST_F(TokenRenewalTest, SignInRunsToItsOwnEndWhoeverStopsWaiting) {
  server_->setDefault(tokenAnswer("shared").after(600ms));
  auto& client = pb();
  // Two callers whose deadlines pass while the sign-in is under way, one after the other.
  auto twoEarly = [&]() -> asio::awaitable<std::vector<base::Result<void>>> {
    std::vector<base::Result<void>> out;
    for (int i = 0; i < 2; ++i) out.push_back(co_await client.ensureAuth(base::Context::background().withTimeout(100ms)));
    co_return out;
  };
  auto early = store_.run(twoEarly());
  ASSERT_TRUE(early);
  for (const auto& result : *early) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, boost::beast::error::timeout);
    EXPECT_EQ(result.error().message, "pocketbase auth: timeout waiting for another sign-in");
  }
  // The one sign-in went on and its token serves the next caller.
  ASSERT_TRUE(ensureAuth());
  EXPECT_EQ(client.token(), "shared");
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(TokenRenewalTest, SignInIsBoundedByTheRequestTimeOut) {
  requestTimeout_ = 300ms;
  server_->setDefault(FakeAnswer::hang());
  auto result = ensureAuth();  // no deadline of the caller's own
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, boost::beast::error::timeout);
  EXPECT_EQ(result.error().message, "POST " + server_->baseURL() + std::string(kSignInTarget) + ": timeout");
}

}  // namespace
}  // namespace quellhaven::store

// /healthz over real sockets through the service's assembly, against a scripted store.
#include "health/health.hpp"

#include "http/responses.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_client.hpp"
#include "support/in_process_service.hpp"
#include "support/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

namespace quellhaven::health {

using namespace http;
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

// The service's side: the service's assembly on its own loop, /healthz served over real
// sockets.
class HealthTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns only from this helper, so after a failed start the test body goes on and
  // its own checks fail as well. The store must already exist, because its base URL is fixed in
  // the configuration here.
  void startService(const std::string& storeURL) {
    ASSERT_TRUE(service_.start(
        testing::configFrom({{"PB_URL", storeURL}, {"PB_IDENTITY", "svc@example.com"}, {"PB_PASSWORD", "pw"}})));
  }

  // Each call uses a new loop and a new connection. There are two layers of result to check: the
  // outer one from runFor and the inner one from the exchange. On failure the test is marked
  // failed and an empty response comes back, so the caller's checks still run.
  testing::RawResponse get(const std::string& method = "GET") {
    boost::asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), testing::requestText(method, "/healthz")));
    if (!result || !*result) {
      ADD_FAILURE() << "no answer from /healthz";
      return {};
    }
    return result->value();
  }

  // As a fixture member it outlives the locals of a test body, so a test's store is destroyed
  // before the service is.
  testing::InProcessService service_;
};

// `status` is the word in the JSON body, not the HTTP code, which callers check themselves. The
// pattern must match the whole body, so it also fixes the order of the keys and the final newline.
void expectHealthBody(const testing::RawResponse& res, const std::string& pocketbase, const std::string& status) {
  EXPECT_EQ(res[beast_http::field::content_type], "application/json");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
  // The groups point into res.body(), and ASSERT_TRUE leaves before they are read if nothing
  // matched.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(res.body(), m,
                               std::regex(R"re(\{"pocketbase":"(\w+)","status":"(\w+)","time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\}\n)re")))
      << res.body();
  EXPECT_EQ(m[1].str(), pocketbase);
  EXPECT_EQ(m[2].str(), status);
  // The time is now, in UTC.
  EXPECT_EQ(m[3].str().substr(0, 10), utcTimestampNow().substr(0, 10));
}

// The store sits in a unique_ptr so that it can be destroyed halfway through. Its one default
// answer serves both the sign-in and the health request.
TEST_F(HealthTest, ConnectedWhileStoreAcceptsAndDisconnectedOnceItGoesAwayDespiteTheHeldToken) {
  auto store = std::make_unique<testing::FakeHttpServer>();
  store->setDefault(FakeAnswer::json(200, R"({"token":"tok-1","record":{}})"));
  startService(store->baseURL());

  // Two checks in a row, so that the counts of one below prove reuse rather than a single call.
  for (const char* method : {"GET", "POST"}) {
    auto res = get(method);
    EXPECT_EQ(res.result_int(), 200) << method;
    expectHealthBody(res, "connected", "ok");
  }
  auto requests = store->requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.target.find("auth-with-password") != std::string::npos; }),
            1)
      << "the token is reused";
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/api/health"; }),
            1)
      << "the store's answer is reused";

  // The store stops: the held token is still fresh, but the store no longer answers.
  store.reset();
  // Without this wait the reused "connected" answer could still be given after the store has gone.
  std::this_thread::sleep_for(timeouts::kStoreHealthReuse + 150ms);
  auto res = get();
  EXPECT_EQ(res.result_int(), 503);
  expectHealthBody(res, "disconnected", "degraded");
}

// The default answer makes the sign-in itself fail with 400. The store's message must stay out of
// the public body, hence the search for "Failed".
TEST_F(HealthTest, DegradedWhenStoreRefusesOrIsUnreachable) {
  testing::FakeHttpServer store;
  store.setDefault(FakeAnswer::json(400, R"({"data":{},"message":"Failed to authenticate.","status":400})"));
  startService(store.baseURL());
  auto res = get();
  EXPECT_EQ(res.result_int(), 503);
  expectHealthBody(res, "disconnected", "degraded");
  EXPECT_EQ(res.body().find("Failed"), std::string::npos) << "the reason is not shown";
}

// The lower bound shows that the service really waited for the store, with 100 ms of slack under
// two seconds. The upper bound leaves 1.5 s for a slow machine.
TEST_F(HealthTest, SignInThatNeverAnswersIsAbandonedAfterTwoSeconds) {
  testing::FakeHttpServer store;
  store.setDefault(FakeAnswer::hang());
  startService(store.baseURL());
  auto started = std::chrono::steady_clock::now();
  auto res = get();
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(res.result_int(), 503);
  expectHealthBody(res, "disconnected", "degraded");
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3500ms);
}

TEST_F(HealthTest, CallersThatGiveUpLeaveTheSignInToTheOthers) {
  // A sign-in slower than the health check's own 2 s.
  testing::FakeHttpServer store;
  std::atomic<int> signIns{0};
  store.setHandler([&](const testing::RecordedRequest& request) {
    if (request.target.find("auth-with-password") != std::string::npos) {
      ++signIns;
      return FakeAnswer::json(200, R"({"token":"tok-1","record":{}})").after(3s);
    }
    return FakeAnswer::json(200, R"({"id":"rec1"})");
  });
  startService(store.baseURL());

  constexpr int kHealthCallers = 8;
  constexpr int kReports = 5;
  boost::asio::io_context io;
  std::atomic<bool> stop{false};
  std::atomic<int> healthAnswers{0};
  // Kept in a named variable because the running coroutines reach their captures through this
  // closure. A 503 counts as an answer too; only a failed exchange does not.
  auto healthLoop = [&]() -> boost::asio::awaitable<void> {
    while (!stop) {
      auto answer = co_await testing::exchange(service_.endpoint(), testing::requestText("GET", "/healthz"));
      if (answer) ++healthAnswers;
    }
  };
  for (int i = 0; i < kHealthCallers; ++i) boost::asio::co_spawn(io, healthLoop(), boost::asio::detached);

  std::vector<unsigned> statuses;
  auto reports = [&]() -> boost::asio::awaitable<void> {
    // The reports come while the flood's sign-in is under way.
    boost::asio::steady_timer poll(io);
    // The first request the store sees comes from the health callers, since no report has been
    // sent yet.
    while (store.requestCount() == 0) {
      poll.expires_after(5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    // The timer never expires by itself; the last report to finish cancels it. as_tuple turns that
    // cancellation into a value instead of an exception. The handlers use these locals by
    // reference, which holds because this coroutine stays suspended until the last one has run.
    std::atomic<int> pending{kReports};
    boost::asio::steady_timer allDone(io, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < kReports; ++i) {
      std::string body = fmt::format(R"({{"random_id":"flood-{}","type":"lxc","nsapp":"nginx","status":"installing"}})", i);
      boost::asio::co_spawn(
          io, testing::exchange(service_.endpoint(), testing::requestText("POST", "/telemetry", {}, body)),
          [&](std::exception_ptr, base::Result<testing::RawResponse> answer) {
            // 0 stands for an exchange that failed, and the check for 202 below then rejects it.
            statuses.push_back(answer ? answer->result_int() : 0);
            if (--pending == 0) allDone.cancel();
          });
    }
    co_await allDone.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Let the flood go on a little past the sign-in, then end it.
    poll.expires_after(2500ms);
    co_await poll.async_wait(boost::asio::use_awaitable);
    stop = true;
  };
  ASSERT_TRUE(testing::runFor(io, reports(), 30s));

  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kReports));
  for (unsigned status : statuses) EXPECT_EQ(status, 202u);
  EXPECT_EQ(signIns.load(), 1) << "every caller waited for the one sign-in";
  // At least one answer per caller on average, so giving up on the slow sign-in still produced
  // answers.
  EXPECT_GE(healthAnswers.load(), kHealthCallers);
  // Once it ended, /healthz finds its token.
  auto res = get();
  EXPECT_EQ(res.result_int(), 200);
  expectHealthBody(res, "connected", "ok");
}

}  // namespace
}  // namespace quellhaven::health

// /healthz against the real PocketBase: a held token is not enough, the store itself must
// answer; and a flood of checks costs the store one health request at a time.
#include "health/health.hpp"

#include "base/timeouts.hpp"
#include "support/coro.hpp"
#include "support/fault_proxy.hpp"
#include "support/in_process_service.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace quellhaven::health {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHealthRequests = "GET /api/health";
// Past the reuse interval, so the next check asks the store again.
constexpr auto kPastReuse = timeouts::kStoreHealthReuse + 150ms;

struct Answer {
  unsigned status = 0;
  std::string body;
  Clock::duration elapsed{};
};

class StoreHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb_.proxy().set({});
    ASSERT_TRUE(service_.start(testing::configFrom(pb_.serviceEnv())));
    // Signed in and the store seen once.
    Answer first = get();
    ASSERT_EQ(first.status, 200u) << first.body;
  }

  void TearDown() override {
    pb_.proxy().set({});
    if (!pb_.running()) pb_.start();
  }

  Answer get() {
    boost::asio::io_context io;
    auto started = Clock::now();
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), testing::requestText("GET", "/healthz")));
    Answer answer;
    answer.elapsed = Clock::now() - started;
    if (!result || !*result) {
      ADD_FAILURE() << "no answer from /healthz";
      return answer;
    }
    answer.status = (*result)->result_int();
    answer.body = (*result)->body();
    return answer;
  }

  // `callers` checks at once; their statuses.
  std::vector<unsigned> burst(int callers) {
    boost::asio::io_context io;
    std::vector<unsigned> statuses;
    auto all = [&]() -> boost::asio::awaitable<void> {
      int pending = callers;
      boost::asio::steady_timer allDone(io, Clock::time_point::max());
      for (int i = 0; i < callers; ++i) {
        boost::asio::co_spawn(io, testing::exchange(service_.endpoint(), testing::requestText("GET", "/healthz")),
                              [&](std::exception_ptr, base::Result<testing::RawResponse> answer) {
                                statuses.push_back(answer ? answer->result_int() : 0);
                                if (--pending == 0) allDone.cancel();
                              });
      }
      co_await allDone.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    EXPECT_TRUE(testing::runFor(io, all(), 20s));
    return statuses;
  }

  static bool says(const Answer& answer, const std::string& pocketbase, const std::string& status) {
    return answer.body.starts_with("{\"pocketbase\":\"" + pocketbase + "\",\"status\":\"" + status + "\",\"time\":\"");
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  testing::InProcessService service_;
};

// The token is held and fresh all along, so only the store's own answer can tell.
TEST_F(StoreHealthTest, StoreGoneAfterSignInIsDegradedWithinTheDeadlineAndConnectedSoonAfterItIsBack) {
  struct Case {
    const char* name;
    std::function<void(testing::PocketBaseServer&)> outage, back;
  };
  const Case cases[] = {
      {"paused (accepts, answers nothing)", [](auto& pb) { pb.pause(); }, [](auto& pb) { pb.resume(); }},
      {"stopped (refuses)", [](auto& pb) { pb.stop(); }, [](auto& pb) { pb.start(); }},
      {"answers 503", [](auto& pb) { pb.proxy().set({.failStatus = 503}); }, [](auto& pb) { pb.proxy().set({}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.outage(pb_);
    std::this_thread::sleep_for(kPastReuse);
    Answer down = get();
    EXPECT_EQ(down.status, 503u) << down.body;
    EXPECT_TRUE(says(down, "disconnected", "degraded")) << down.body;
    EXPECT_LT(down.elapsed, timeouts::kHealth + 1s);

    c.back(pb_);
    std::this_thread::sleep_for(kPastReuse);
    Answer up = get();
    EXPECT_EQ(up.status, 200u) << up.body;
    EXPECT_TRUE(says(up, "connected", "ok")) << up.body;
  }
}

TEST_F(StoreHealthTest, ConcurrentChecksShareOneStoreRequestAndTheNextBurstReusesIt) {
  std::this_thread::sleep_for(kPastReuse);
  pb_.proxy().resetCounts();
  // A slow answer, so that the whole burst comes while the one request is under way.
  pb_.proxy().set({.delayMs = 300});
  constexpr int kCallers = 32;
  for (unsigned status : burst(kCallers)) EXPECT_EQ(status, 200u);
  EXPECT_EQ(pb_.proxy().count(kHealthRequests), 1u);
  pb_.proxy().set({});

  for (unsigned status : burst(kCallers)) EXPECT_EQ(status, 200u);
  EXPECT_EQ(pb_.proxy().count(kHealthRequests), 1u) << "the answer is reused";

  std::this_thread::sleep_for(kPastReuse);
  EXPECT_EQ(get().status, 200u);
  EXPECT_EQ(pb_.proxy().count(kHealthRequests), 2u) << "an old answer is not";
}

// A client that hangs up while the store's answer is on its way does not take it from the
// client that waits with it.
TEST_F(StoreHealthTest, ClientThatGoesAwayLeavesTheCheckToTheOthers) {
  std::this_thread::sleep_for(kPastReuse);
  pb_.proxy().resetCounts();
  pb_.proxy().set({.delayMs = 800});
  boost::asio::io_context io;
  auto run = [&]() -> boost::asio::awaitable<unsigned> {
    auto leaver = co_await testing::RawClient::connect(service_.endpoint());
    if (!leaver) co_return 0u;
    (void)co_await leaver->send(testing::requestText("GET", "/healthz"));
    boost::asio::steady_timer pause(io, 200ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    auto stayer = co_await testing::RawClient::connect(service_.endpoint());
    if (!stayer) co_return 0u;
    (void)co_await stayer->send(testing::requestText("GET", "/healthz"));
    pause.expires_after(100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    leaver->reset();
    auto answer = co_await stayer->readResponse();
    co_return answer ? answer->result_int() : 0u;
  };
  auto status = testing::runFor(io, run(), 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 200u);
  EXPECT_EQ(pb_.proxy().count(kHealthRequests), 1u);
}

}  // namespace
}  // namespace quellhaven::health

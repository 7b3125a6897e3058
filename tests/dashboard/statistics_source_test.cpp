// The statistics source against a scripted store, with callers on two event loops as the
// service has them: concurrent callers of one window share one read, at most two windows are
// read at once, each caller's own deadline still bounds its wait, and a tally that ran full is
// said once per read.
#include "dashboard/statistics_source.hpp"

#include "dashboard/capped_tally.hpp"
#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/keyset_store.hpp"
#include "support/in_process_service.hpp"
#include "support/loop_threads.hpp"
#include "support/raw_client.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

namespace quellhaven::dashboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::RecordedRequest;

std::string today() { return fmt::format("{:%Y-%m-%d}", fmt::localtime(std::time(nullptr))); }

bool isListRequest(const RecordedRequest& request) { return request.target.find("/records?") != std::string::npos; }

// A store holding `records` records created today (so in every window), the i-th for the
// application appOf(i), answering each list page after `delay`.
FakeHttpServer::Handler windowStore(std::int64_t records, std::chrono::milliseconds delay,
                                    std::function<std::string(std::int64_t)> appOf) {
  return [records, delay, appOf = std::move(appOf), created = today() + " 10:00:00.000Z"](const RecordedRequest& request) {
    if (!isListRequest(request)) return FakeAnswer::json(200, R"({"token":"tok"})");
    auto body = testing::keysetListBody(request.target, records, [&](std::int64_t i) {
      return fmt::format(R"("random_id":"r{}","type":"lxc","nsapp":"{}","status":"sucess","created":"{}")", i, appOf(i),
                         created);
    });
    return FakeAnswer::json(200, std::move(body)).after(delay);
  };
}

std::string fiveApps(std::int64_t i) { return "app" + std::to_string(i % 5); }

// The store client and statistics source of the service, on two loops of their own.
class WindowReadsTest : public ::testing::Test {
 protected:
  WindowReadsTest()
      : loops_(2),
        http_(loops_.executors(), tls_, server_.baseURL(), 10s),
        pb_(testing::StoreUnderTest::settingsFor(server_.baseURL()), http_, {}),
        statistics_(pb_, 100'000, log_.logger()) {}
  ~WindowReadsTest() override { loops_.stop(); }

  std::size_t listRequests() const {
    auto all = server_.requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), isListRequest));
  }

  std::future<base::Result<DashboardData>> fetch(std::size_t loop, int days, std::chrono::milliseconds timeout) {
    return loops_.spawn(loop, statistics_.FetchDashboardData(base::Context::background().withTimeout(timeout), days));
  }

  FakeHttpServer server_;
  testing::CapturingLog log_;
  testing::LoopThreads loops_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  store::HttpClient http_;
  store::PBClient pb_;
  StatisticsSource statistics_;
};

TEST_F(WindowReadsTest, CallersOfOneWindowOnTwoLoopsShareOneRead) {
  // 250 records: one page, taking a while.
  server_.setHandler(windowStore(250, 200ms, fiveApps));
  std::vector<std::future<base::Result<DashboardData>>> results;
  for (std::size_t i = 0; i < 8; ++i) results.push_back(fetch(i % 2, 30, 10s));
  std::optional<std::string> first;
  for (auto& result : results) {
    auto data = testing::awaitFor(result);
    ASSERT_TRUE(data && *data) << (data ? (*data).error().message : "no result");
    EXPECT_EQ((*data)->TotalInstalls, 250);
    // Every caller has the same statistics.
    if (!first) first = encodeJson(**data);
    EXPECT_EQ(encodeJson(**data), *first);
  }
  EXPECT_EQ(listRequests(), 1u) << "one read, not one read per caller";

  // The read is over: the next caller reads afresh.
  auto again = fetch(0, 30, 10s);
  auto data = testing::awaitFor(again);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ(listRequests(), 2u);
}

TEST_F(WindowReadsTest, AThirdWindowWaitsWhileTwoAreReadAndEachCallerStopsAtItsOwnDeadline) {
  // One page per window, answered after two seconds.
  server_.setHandler(windowStore(50, 2000ms, fiveApps));
  auto week = fetch(0, 7, 10s);
  auto month = fetch(1, 30, 10s);
  ASSERT_TRUE(server_.waitUntil([&] { return listRequests() >= 2; }, 2s));
  auto year = fetch(0, 365, 10s);
  // Callers that do not wait that long: one more window, and the week's read joined late.
  auto quarter = fetch(1, 90, 300ms);
  auto joined = fetch(1, 7, 200ms);

  EXPECT_FALSE(server_.waitUntil([&] { return listRequests() >= 3; }, 800ms))
      << "a third window is not read while two are";
  // Long before the reads end, the two have given up.
  for (auto* hasty : {&quarter, &joined}) {
    ASSERT_EQ(hasty->wait_for(0s), std::future_status::ready) << "still waiting past its deadline";
    auto failed = testing::awaitFor(*hasty);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed) << "answered though its deadline passed long before the store could";
    EXPECT_EQ(failed->error().code, boost::system::error_code(boost::beast::error::timeout)) << failed->error().message;
  }
  for (auto* patient : {&week, &month, &year}) {
    auto data = testing::awaitFor(*patient);
    ASSERT_TRUE(data && *data) << (data ? (*data).error().message : "no result");
    EXPECT_EQ((*data)->TotalInstalls, 50);
  }
  EXPECT_EQ(listRequests(), 3u) << "the year read once one of the others was done; nothing for the two that left";
}

TEST_F(WindowReadsTest, WhyAWaitingCallerGotNothingIsSaid) {
  server_.setHandler(windowStore(50, 1000ms, fiveApps));
  auto week = fetch(0, 7, 10s);
  auto month = fetch(1, 30, 10s);
  ASSERT_TRUE(server_.waitUntil([&] { return listRequests() >= 2; }, 2s));
  auto behindTwo = fetch(0, 90, 100ms);
  auto behindOne = fetch(1, 30, 100ms);
  auto two = testing::awaitFor(behindTwo);
  auto one = testing::awaitFor(behindOne);
  ASSERT_TRUE(two && !*two && one && !*one);
  EXPECT_TRUE(std::regex_search((*two).error().message, std::regex("last 90 days not read in time.*2 other windows")))
      << (*two).error().message;
  EXPECT_TRUE(std::regex_search((*one).error().message, std::regex("last 30 days not read in time.*same window")))
      << (*one).error().message;
  for (auto* patient : {&week, &month}) {
    auto data = testing::awaitFor(*patient);
    EXPECT_TRUE(data && *data);
  }
}

TEST_F(WindowReadsTest, AFullTallyIsSaidOncePerReadAndItsRowIsShown) {
  // 10,040 applications, one record each: forty more than a tally holds.
  server_.setHandler(windowStore(10'040, 0ms, [](std::int64_t i) { return "made-up-" + std::to_string(i); }));
  std::vector<std::future<base::Result<DashboardData>>> results;
  for (std::size_t i = 0; i < 4; ++i) results.push_back(fetch(i % 2, 30, 30s));
  for (auto& result : results) {
    auto data = testing::awaitFor(result, 30s);
    ASSERT_TRUE(data && *data) << (data ? (*data).error().message : "no result");
    EXPECT_EQ((*data)->TotalInstalls, 10'040);
    ASSERT_FALSE((*data)->TopApps.empty());
    EXPECT_EQ((*data)->TopApps.front(), (AppCount{std::string(kOverflowKey), 40}));
  }
  std::vector<std::string> lines;
  for (const auto& line : log_.lines()) {
    if (line.find("full at") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"re(INFO: statistics .*30 days.*applications full at 10000 distinct values.*"\(other\)")re")))
      << lines[0];
}

// The whole service in front of the scripted store: simultaneous dashboard requests that miss
// the cache make one read between them.
TEST(DashboardMissesTest, SimultaneousMissesOfOneKeyMakeOneRead) {
  FakeHttpServer server;
  server.setHandler(windowStore(250, 300ms, fiveApps));
  testing::InProcessService service;
  ASSERT_TRUE(service.start(testing::configFrom({{"PB_URL", server.baseURL()},
                                                 {"PB_IDENTITY", "svc@example.com"},
                                                 {"PB_PASSWORD", "pw"},
                                                 {"STATS_MAX_RECORDS", "1000"},
                                                 {"STATS_DAY_TALLIES", "false"},
                                                 {"ENABLE_CACHE", "true"}})));
  asio::io_context io;
  std::vector<std::optional<base::Result<testing::RawResponse>>> answers(10);
  for (auto& answer : answers) {
    asio::co_spawn(io, testing::exchange(service.endpoint(), testing::requestText("GET", "/api/dashboard?days=14")),
                   [&answer](std::exception_ptr, base::Result<testing::RawResponse> got) { answer.emplace(std::move(got)); });
  }
  io.run_for(15s);
  std::optional<std::string> first;
  for (auto& answer : answers) {
    ASSERT_TRUE(answer && *answer) << "no answer";
    const auto& res = answer->value();
    EXPECT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(boost::json::parse(res.body()).as_object().at("total_installs").as_int64(), 250);
    if (!first) first = res.body();
    EXPECT_EQ(res.body(), *first);
  }
  auto all = server.requests();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), isListRequest), 1) << "one read of one page";
}

}  // namespace
}  // namespace quellhaven::dashboard

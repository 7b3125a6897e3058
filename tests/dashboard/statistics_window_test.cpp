// The statistics over a configured number of a window's records (STATS_MAX_RECORDS), end to
// end against the development store, the line that says they are partial, and a store too slow
// for a large window.
#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "dashboard/read_endpoints.hpp"
#include "dashboard/statistics_source.hpp"

#include "cache/cache.hpp"
#include "store/list_page.hpp"
#include "support/fake_http_server.hpp"
#include "support/keyset_store.hpp"
#include "support/in_process_service.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"
#include "support/store_under_test.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

namespace quellhaven::dashboard {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

class StatisticsWindowTest : public ::testing::Test {
 protected:
  // The store holding just `records` seeded records of the last 20 hours: inside both the
  // one-day and the 30-day window.
  void startStore(std::int64_t records) {
    store_.clearRecords();
    store_.seed(records, 20h);
  }

  void startService(std::map<std::string, std::string> extra) {
    auto env = store_.serviceEnv();
    env.emplace("ENABLE_CACHE", "false");
    // One read of the window; day tallies have tests of their own.
    env.emplace("STATS_DAY_TALLIES", "false");
    env.merge(extra);
    ASSERT_TRUE(service_.start(testing::configFrom(env)));
  }

  testing::RawResponse get(const std::string& target) {
    asio::io_context io;
    // Two layers can fail: the outer result is empty when the exchange didn't end in 20 seconds,
    // the inner one when the exchange itself failed.
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), testing::requestText("GET", target)), 20s);
    if (!result || !*result) {
      // ADD_FAILURE instead of an ASSERT, since a fatal assertion can only stand in a function
      // returning void.
      ADD_FAILURE() << "no answer from " << target;
      return {};
    }
    return result->value();
  }

  std::int64_t totalInstalls(const std::string& target) {
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 200) << res.body();
    // A body that isn't JSON, or has no integer under this key, throws here, which ends the test
    // as failed.
    return boost::json::parse(res.body()).as_object().at("total_installs").as_int64();
  }

  // The service's log lines that hold `text`.
  std::vector<std::string> linesWith(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& line : service_.log().lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The newest `count` records as the store's own listing gives them.
  std::vector<store::TelemetryRecord> newestListed(std::int64_t count) {
    std::vector<store::TelemetryRecord> records;
    for (const auto& item : store_.listRecords({}, "-created,-id")) {
      if (static_cast<std::int64_t>(records.size()) == count) break;
      auto record = store::recordFromJson(item.as_object());
      EXPECT_TRUE(record) << record.error().message;
      if (record) records.push_back(std::move(*record));
    }
    return records;
  }

  testing::PocketBaseServer& store_ = testing::PocketBaseServer::shared();
  testing::InProcessService service_;
};

TEST_F(StatisticsWindowTest, ConfiguredRecordsAreReadAndThePartialWindowIsLoggedOnce) {
  startStore(2500);
  startService({{"STATS_MAX_RECORDS", "2000"}});
  EXPECT_EQ(totalInstalls("/api/dashboard?days=30"), 2000);
  // The window still holds 2500 records, so the second reading gives the same total and adds no
  // further line.
  EXPECT_EQ(totalInstalls("/api/dashboard?days=30"), 2000);
  EXPECT_EQ(linesWith("INFO: statistics cover").size(), 1u);
  auto lines = linesWith("INFO: statistics cover the newest 2000 of 2500 records of the last 30 days (STATS_MAX_RECORDS)");
  ASSERT_EQ(lines.size(), 1u) << service_.log().text();
  // The captured lines keep their newline, and nothing may follow the setting's name.
  EXPECT_TRUE(lines[0].ends_with("(STATS_MAX_RECORDS)\n")) << lines[0];

  // /metrics reads the same number over one day: its own window size, its own line.
  auto metrics = get("/metrics");
  // The newline in the search text ends the number: a value of 20001 would not match.
  EXPECT_NE(metrics.body().find("telemetry_installs_total 2000\n"), std::string::npos) << metrics.body();
  EXPECT_EQ(linesWith("of 2500 records of the last 1 days (STATS_MAX_RECORDS)").size(), 1u);
  (void)get("/metrics");
  // One line for the 30-day window and one for the one-day window; reading /metrics again adds
  // none.
  EXPECT_EQ(linesWith("INFO: statistics cover").size(), 2u);
}

// STATS_MAX_RECORDS unset: no cap, the statistics cover every record of the window (a cap of
// 500 once made a window of 2,500 show 500).
TEST_F(StatisticsWindowTest, DefaultReadsTheWholeWindow) {
  startStore(2500);
  startService({});
  auto res = get("/api/dashboard?days=30");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  // The statistics of all 2,500 records, as the whole-list aggregation makes them.
  DashboardData expected = aggregate(newestListed(2500), 30, localDate(std::chrono::system_clock::now()));
  EXPECT_EQ(expected.TotalInstalls, 2500);
  EXPECT_EQ(res.body(), encodeJson(expected) + "\n");
  EXPECT_EQ(res.count("X-Statistics-Cut"), 0u);
  EXPECT_TRUE(linesWith("INFO: statistics cover").empty()) << service_.log().text();

  // The service's own defaults (day tallies, no cap) give the same answer.
  auto env = store_.serviceEnv();
  env["ENABLE_CACHE"] = "false";
  ASSERT_TRUE(service_.start(testing::configFrom(env)));
  auto byDays = get("/api/dashboard?days=30");
  ASSERT_EQ(byDays.result_int(), 200) << byDays.body();
  EXPECT_EQ(byDays.body(), encodeJson(expected) + "\n");
  EXPECT_EQ(byDays.count("X-Statistics-Cut"), 0u);
  EXPECT_FALSE(linesWith("closed days from the cache").empty()) << "read by day tallies";
}

TEST_F(StatisticsWindowTest, WholeWindowWithoutPartialLine) {
  startStore(1234);
  // The cap of 5000 lies above the 1234 records, so nothing is left out and there is nothing
  // partial to report.
  startService({{"STATS_MAX_RECORDS", "5000"}});
  EXPECT_EQ(totalInstalls("/api/dashboard?days=30"), 1234);
  EXPECT_TRUE(linesWith("INFO: statistics cover").empty()) << service_.log().text();
}

TEST(StatisticsSlowStoreTest, WindowTooLargeForTheDeadlineFailsWithTheReason) {
  // A store of 100,000 records whose every list takes 100 ms: far more than the time allowed.
  testing::FakeHttpServer server;
  server.setHandler([](const testing::RecordedRequest& request) {
    if (request.target.find("auth-with-password") != std::string::npos) {
      return testing::FakeAnswer::json(200, R"({"token":"tok"})");
    }
    auto body = testing::keysetListBody(request.target, 100'000, [](std::int64_t i) {
      return fmt::format(R"("random_id":"r{}","status":"sucess","created":"2025-03-02 10:00:00.000Z")", i);
    });
    return testing::FakeAnswer::json(200, std::move(body)).after(100ms);
  });
  testing::StoreUnderTest store;
  store.connect(testing::StoreUnderTest::settingsFor(server.baseURL()), 10s);
  testing::CapturingLog log;
  StatisticsSource statistics(store.pb(), 100000, log.logger());
  // Switched off below; its sweep lives on a loop that never runs.
  asio::io_context idle;
  auto cache = cache::NewCache(idle.get_executor(), cache::CacheConfig{"", false, 60s}, log.logger());
  auto handler = dashboardHandler(DashboardSettings{false, 60s}, *cache, statistics, log.logger());

  http::Request request;
  request.target = "/api/dashboard";
  request.path = "/api/dashboard";
  // The request's own deadline stands in for the handler's ten seconds.
  request.context = base::Context::background().withTimeout(1s);
  std::chrono::steady_clock::duration took{};
  auto timed = [&]() -> asio::awaitable<http::Response> {
    const auto started = std::chrono::steady_clock::now();
    auto answer = co_await handler(request);
    took = std::chrono::steady_clock::now() - started;
    co_return answer;
  };
  auto response = store.run(timed(), 5s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, bhttp::status::internal_server_error);
  EXPECT_EQ(response->body, "failed to fetch data\n");
  EXPECT_LT(took, 2s) << "answered within its bound";
  std::smatch m;
  const std::string text = log.text();
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(dashboard fetch failed: statistics of the last 30 days not read in time \((\d+) of 100000 records read\): )")))
      << text;
  EXPECT_GT(std::stoll(m[1].str()), 0) << "how far it got";

  // /metrics logs nothing for a store failure, but says why when the day was too large.
  auto metrics = metricsHandler(statistics, log.logger());
  http::Request metricsRequest;
  metricsRequest.target = metricsRequest.path = "/metrics";
  metricsRequest.context = base::Context::background().withTimeout(1s);
  auto metricsResponse = store.run(metrics(metricsRequest), 5s);
  ASSERT_TRUE(metricsResponse);
  EXPECT_EQ(metricsResponse->body, "failed to fetch metrics\n");
  EXPECT_TRUE(std::regex_search(
      log.text(), std::regex(R"(metrics fetch failed: statistics of the last 1 days not read in time \(\d+ of 100000 records read\): )")))
      << log.text();
  store.disconnect();
}

}  // namespace
}  // namespace quellhaven::dashboard

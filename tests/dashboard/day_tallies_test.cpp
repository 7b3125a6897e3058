// Statistics by day tallies: against a scripted store, dashboard windows and the monitor's day
// asking at once read each day once and never more than four days at a time, and closed days
// come from the cache afterwards; against PocketBase, the answers with day tallies equal those
// of one read of the same records, and instances sharing a Redis share the days.
#include "dashboard/day_tallies.hpp"

#include "base/percent.hpp"
#include "cache/cache.hpp"
#include "dashboard/error_grouping.hpp"
#include "dashboard/statistics_source.hpp"
#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/in_process_service.hpp"
#include "support/keyset_store.hpp"
#include "support/loop_threads.hpp"
#include "support/pocketbase_server.hpp"
#include "support/redis_server.hpp"
#include "support/raw_client.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/ssl/context.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>

namespace quellhaven::dashboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::RecordedRequest;

std::string todayText() { return fmt::format("{:%Y-%m-%d}", fmt::localtime(std::time(nullptr))); }

// The decoded filter of a list request, "" for other requests.
std::string filterOf(const RecordedRequest& request) {
  const auto at = request.target.find("filter=");
  if (request.target.find("/records?") == std::string::npos || at == std::string::npos) return "";
  auto end = request.target.find('&', at);
  auto decoded = base::percentDecode(request.target.substr(at + 7, end == std::string::npos ? end : end - at - 7),
                                     base::PercentOptions{.plusAsBlank = true});
  return decoded.value_or("");
}

// A day read asks for whole pages; the newest records of the window come in a page of 20.
bool isDayRead(const RecordedRequest& request) {
  return request.target.find("/records?") != std::string::npos && request.target.find("perPage=1000") != std::string::npos;
}

class DayTalliesTest : public ::testing::Test {
 protected:
  DayTalliesTest()
      : loops_(2),
        http_(loops_.executors(), tls_, server_.baseURL(), 10s),
        pb_(testing::StoreUnderTest::settingsFor(server_.baseURL()), http_, {}),
        cache_(cache::NewCache(loops_.executors(), cache::CacheConfig{"", false, 60s}, log_.logger())),
        statistics_(pb_, 100'000, log_.logger(),
                    std::make_unique<DayTallies>(pb_, *cache_, 100'000, DayTallySettings{true, 6h, 24h}, log_.logger(),
                                                 "Test/Zone")) {
    // Five records per day read (the scripted store takes every time condition as met), each
    // answer after 100 ms; when each day read arrived is noted.
    server_.setHandler([this, created = todayText() + " 10:00:00.000Z"](const RecordedRequest& request) {
      if (request.target.find("/records?") == std::string::npos) return FakeAnswer::json(200, R"({"token":"tok"})");
      // The window's oldest record: long before every window here, so no day is skipped.
      if (request.target.find("sort=created,id") != std::string::npos) {
        return FakeAnswer::json(
            200, R"({"items":[{"id":"old","random_id":"old","type":"lxc","nsapp":"a","status":"sucess","created":"2000-01-01 00:00:00.000Z"}]})");
      }
      if (isDayRead(request)) {
        std::lock_guard lock(mu_);
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      auto body = testing::keysetListBody(request.target, 5, [&](std::int64_t i) {
        return fmt::format(R"("random_id":"r{}","type":"lxc","nsapp":"app{}","status":"{}","error":"{}","created":"{}")", i,
                           i % 2, i == 0 ? "failed" : "sucess", i == 0 ? "No space left on device" : "", created);
      });
      return FakeAnswer::json(200, std::move(body)).after(100ms);
    });
  }
  ~DayTalliesTest() override { loops_.stop(); }

  // Day reads so far, by the start of the day they read.
  std::map<std::string, int> dayReads() const {
    std::map<std::string, int> reads;
    for (const auto& request : server_.requests()) {
      if (!isDayRead(request)) continue;
      std::smatch m;
      const std::string filter = filterOf(request);
      if (std::regex_search(filter, m, std::regex(R"(^created >= '([^']+)')"))) ++reads[m[1].str()];
    }
    return reads;
  }

  // The most day reads that were answered at once: each is in flight for 100 ms after it came.
  std::size_t mostAtOnce() {
    std::lock_guard lock(mu_);
    std::size_t most = 0;
    for (const auto& start : arrivals_) {
      const auto at = static_cast<std::size_t>(std::count_if(arrivals_.begin(), arrivals_.end(), [&](auto other) {
        return other <= start && start < other + 95ms;
      }));
      most = std::max(most, at);
    }
    return most;
  }

  testing::FakeHttpServer server_;
  testing::CapturingLog log_;
  testing::LoopThreads loops_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  store::HttpClient http_;
  store::PBClient pb_;
  std::unique_ptr<cache::Cache> cache_;
  StatisticsSource statistics_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

TEST_F(DayTalliesTest, WindowsAndTheMonitorShareEachDaysReadFourDaysAtATime) {
  std::vector<std::future<base::Result<DashboardData>>> dashboards;
  // Misses of two window sizes on both loops, and the monitor's day, all at once.
  for (std::size_t i = 0; i < 6; ++i) {
    dashboards.push_back(loops_.spawn(i % 2, statistics_.FetchDashboardData(base::Context::background().withTimeout(20s),
                                                                            i < 4 ? 7 : 8)));
  }
  std::vector<std::future<base::Result<WindowStatistics>>> monitor;
  for (std::size_t i = 0; i < 2; ++i) {
    monitor.push_back(loops_.spawn(
        i, statistics_.fetchWindow(base::Context::background().withTimeout(20s), 1, AppFailures::counted)));
  }
  for (std::size_t i = 0; i < dashboards.size(); ++i) {
    auto data = testing::awaitFor(dashboards[i], 20s);
    ASSERT_TRUE(data && *data) << (data ? (*data).error().message : "no result");
    EXPECT_EQ((*data)->TotalInstalls, 5 * ((i < 4 ? 7 : 8) + 1)) << "five records from each day of the window";
    EXPECT_EQ((*data)->RecentRecords.size(), 5u);
  }
  for (auto& result : monitor) {
    auto window = testing::awaitFor(result, 20s);
    ASSERT_TRUE(window && *window) << (window ? (*window).error().message : "no result");
    EXPECT_EQ((*window)->Data.FailedCount, 2);
    ASSERT_EQ((*window)->AppFailures.size(), 1u);
    const auto& app = (*window)->AppFailures[0];
    EXPECT_EQ(app, (AppFailureCount{"app0", 6, 2, normalizeError("No space left on device")}))
        << app.App << " " << app.TotalCount << " " << app.FailedCount << " " << app.TopPattern;
  }

  const auto reads = dayReads();
  EXPECT_EQ(reads.size(), 9u) << "the nine days of the larger window";
  for (const auto& [day, count] : reads) EXPECT_EQ(count, 1) << "the day from " << day << " read once";
  EXPECT_LE(mostAtOnce(), kDayReadsAtOnce);
  EXPECT_GE(mostAtOnce(), 2u) << "days are read side by side";

  // The closed days are cached now: a later miss reads only the days still open.
  auto again = loops_.spawn(0, statistics_.FetchDashboardData(base::Context::background().withTimeout(20s), 8));
  auto data = testing::awaitFor(again, 20s);
  ASSERT_TRUE(data && *data);
  EXPECT_EQ((*data)->TotalInstalls, 45);
  std::size_t afterwards = 0;
  for (const auto& [day, count] : dayReads()) afterwards += static_cast<std::size_t>(count);
  EXPECT_GE(afterwards, 10u) << "today read again";
  EXPECT_LE(afterwards, 11u) << "today, and yesterday while it settles; no closed day";
  // One line per window size, the first time only.
  const std::string text = log_.text();
  for (int days : {1, 7, 8}) {
    const std::regex line(fmt::format(R"(INFO: statistics of the last {} days: \d+ closed days from the cache, \d+ read, \d+ records read)", days));
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 1) << text;
  }
}

TEST_F(DayTalliesTest, ACallerPastItsDeadlineGetsNothingAndTheOthersTheirAnswer) {
  auto hasty = loops_.spawn(0, statistics_.FetchDashboardData(base::Context::background().withTimeout(150ms), 30));
  auto patient = loops_.spawn(1, statistics_.FetchDashboardData(base::Context::background().withTimeout(20s), 30));
  auto failed = testing::awaitFor(hasty, 5s);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed) << "31 days at four at a time take longer than 150 ms";
  auto data = testing::awaitFor(patient, 20s);
  ASSERT_TRUE(data && *data) << (data ? (*data).error().message : "no result");
  EXPECT_EQ((*data)->TotalInstalls, 5 * 31);
}

// --- against PocketBase ---

class DayTalliesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb_.clearRecords();
    // Twelve days of records, about 250 a day: the windows below cross days and their ends.
    pb_.seed(3000, 12 * 24h);
    ASSERT_TRUE(oneRead_.start(configWith({})));
    ASSERT_TRUE(byDays_.start(configWith({{"STATS_DAY_TALLIES", "true"}, {"STATS_SETTLE_HOURS", "0"}})));
  }

  config::Config configWith(std::map<std::string, std::string> extra) {
    auto env = pb_.serviceEnv();
    env.merge(std::map<std::string, std::string>{{"ENABLE_CACHE", "false"}, {"STATS_MAX_RECORDS", "100000"}});
    env.merge(extra);
    return testing::configFrom(env);
  }

  static std::string body(testing::InProcessService& service, const std::string& target) {
    asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(service.endpoint(), testing::requestText("GET", target)), 20s);
    if (!result || !*result) {
      ADD_FAILURE() << "no answer from " << target;
      return {};
    }
    EXPECT_EQ(result->value().result_int(), 200) << result->value().body();
    return result->value().body();
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  testing::InProcessService oneRead_;
  testing::InProcessService byDays_;
};

TEST_F(DayTalliesStoreTest, AnswersEqualThoseOfOneReadAndClosedDaysComeFromTheCache) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string target : {"/api/dashboard?days=7", "/api/dashboard?days=30", "/api/dashboard?days=1", "/metrics"}) {
      SCOPED_TRACE(fmt::format("{}, pass {}", target, pass + 1));
      const std::string expected = body(oneRead_, target);
      EXPECT_EQ(expected.find("total_installs 0\n"), std::string::npos) << "the window holds records";
      EXPECT_EQ(expected.find("\"total_installs\":0,"), std::string::npos) << "the window holds records";
      EXPECT_EQ(body(byDays_, target), expected);
    }
  }
  const std::string text = byDays_.log().text();
  std::smatch m;
  // The week first: its seven closed days and today read. The month then finds the week's
  // closed days in the cache and reads the five before them that hold records (the twelve
  // seeded days touch thirteen dates); the 18 days before the oldest record are not read.
  // Every seeded record was read once for it or before.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(INFO: statistics of the last 7 days: 0 closed days from the cache, 8 read, (\d+) records read)")))
      << text;
  const auto weekRecords = std::stoll(m[1].str());
  // Which dates the twelve days touch shifts by one near midnight: the counts add up either way.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(INFO: statistics of the last 30 days: 7 closed days from the cache, (\d+) read, (\d+) records read, (\d+) days before the first record)")))
      << text;
  const int monthRead = std::stoi(m[1].str()), monthEmpty = std::stoi(m[3].str());
  EXPECT_EQ(7 + monthRead + monthEmpty, 31);
  EXPECT_GE(monthEmpty, 17) << "the days before the oldest record are not read";
  EXPECT_GE(weekRecords + std::stoll(m[2].str()), 3000) << "today counts in both";
  EXPECT_EQ(oneRead_.log().text().find("closed days from the cache"), std::string::npos) << "no day tallies when off";
}

// PocketBase answers the fourth empty filtered list within 3 s after a pause of up to 500 ms:
// a year of days on a store twelve days old would be 352 such lists (23 s on a store holding
// one day). Only the days from the oldest record on are asked for.
TEST_F(DayTalliesStoreTest, DaysBeforeTheOldestRecordAreNotRead) {
  pb_.proxy().resetCounts();
  const std::string year = body(byDays_, "/api/dashboard?days=365");
  EXPECT_EQ(year, body(oneRead_, "/api/dashboard?days=365"));
  const std::string text = byDays_.log().text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(INFO: statistics of the last 365 days: 0 closed days from the cache, (\d+) read, \d+ records read, (\d+) days before the first record)")))
      << text;
  const int read = std::stoi(m[1].str()), empty = std::stoi(m[2].str());
  EXPECT_EQ(read + empty, 366);
  EXPECT_LE(read, 14) << "only the dates the twelve seeded days touch";
  // 13 days (each done in a few pages), the oldest record, the newest page, and the one read.
  const auto lists = pb_.proxy().count(std::string("GET /api/collections/") + testing::PocketBaseServer::kCollection);
  EXPECT_LE(lists, 13u * 2 + 2 + 8) << "no read of an empty day";
}

TEST_F(DayTalliesStoreTest, InstancesSharingARedisShareTheClosedDays) {
  if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  testing::RedisServer redis;
  const std::map<std::string, std::string> shared{{"STATS_DAY_TALLIES", "true"},
                                                  {"STATS_SETTLE_HOURS", "0"},
                                                  {"ENABLE_REDIS", "true"},
                                                  {"REDIS_URL", redis.url()}};
  testing::InProcessService first, second;
  ASSERT_TRUE(first.start(configWith(shared)));
  ASSERT_TRUE(second.start(configWith(shared)));
  ASSERT_TRUE(first.service().cache().usesRedis()) << first.log().text();

  const std::string expected = body(oneRead_, "/api/dashboard?days=7");
  EXPECT_EQ(body(first, "/api/dashboard?days=7"), expected);
  EXPECT_EQ(body(second, "/api/dashboard?days=7"), expected);
  EXPECT_NE(first.log().text().find("INFO: statistics of the last 7 days: 0 closed days from the cache, 8 read"),
            std::string::npos)
      << first.log().text();
  EXPECT_NE(second.log().text().find("INFO: statistics of the last 7 days: 7 closed days from the cache, 1 read"),
            std::string::npos)
      << "the second instance read only today: " << second.log().text();
}

}  // namespace
}  // namespace quellhaven::dashboard

// The three read endpoints over HTTP against PocketBase holding given records: the dashboard
// through the memory and the Redis cache, the record listing, the metrics text.
#include "dashboard/read_endpoints.hpp"

#include "http/responses.hpp"
#include "http/router.hpp"
#include "store/telemetry.hpp"
#include "support/raw_client.hpp"
#include "support/redis_server.hpp"
#include "support/in_process_service.hpp"
#include "support/pocketbase_server.hpp"
#include "support/test_server.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <unistd.h>

namespace quellhaven::dashboard {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Builds one record with fixed values for the fields the tests don't vary. std::rand() gives
// records of the same app different ids, so a test that looks a record up by id sets RandomID
// itself afterwards. A success is written "sucess" throughout, and that is the spelling the
// success counts below rest on.
store::TelemetryOut report(std::string status, std::string app, std::string os = "debian", std::string error = "") {
  store::TelemetryOut out;
  out.RandomID = fmt::format("{}-{}", app, std::rand());
  out.Type = "lxc";
  out.NSAPP = std::move(app);
  out.Status = std::move(status);
  out.OsType = std::move(os);
  out.Method = "default";
  out.PveVer = "8.2";
  out.Error = std::move(error);
  out.CoreCount = 2;
  return out;
}

// Runs a service of its own for each test in front of one PocketBase that the tests share. A test
// normally calls seed(), then startService(), then get() or getJson(). The store outlives the
// test, so records are cleared before each test and proxy faults are lifted after it.
class ReadEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.clearRecords(); }
  // Done here rather than at the end of a test body, because a failed ASSERT leaves the body early
  // and a fault still set would reach the next test.
  void TearDown() override { store_.proxy().set({}); }

  // Stores the reports as the service writes them, in one request (created now).
  void seed(const std::vector<store::TelemetryOut>& reports) {
    boost::json::array records;
    for (const auto& out : reports) records.push_back(boost::json::parse(store::telemetryJson(out)));
    store_.importRecords(records);
    // Holds only if the store was empty before, so a test can seed just once. A failing ASSERT
    // here leaves seed() alone; the calling test carries on.
    ASSERT_EQ(store_.countRecords(), static_cast<std::int64_t>(reports.size()));
  }

  // An empty redisURL means the memory cache, or no cache at all when cacheEnabled is false.
  // Settings in `extra` win over both the defaults below and the store's own.
  void startService(bool cacheEnabled = true, std::string redisURL = "",
                    std::map<std::string, std::string> extra = {}) {
    auto env = store_.serviceEnv();
    // map::merge keeps the entries already in `extra` and adds only the missing ones, so a test
    // that passes, say, CACHE_TTL_SECONDS replaces the 60 here.
    extra.merge(std::map<std::string, std::string>{{"ENABLE_CACHE", cacheEnabled ? "true" : "false"},
                                                   {"CACHE_TTL_SECONDS", "60"},
                                                   {"ENABLE_REDIS", redisURL.empty() ? "false" : "true"},
                                                   {"REDIS_URL", redisURL}});
    for (auto& [name, value] : extra) env[name] = value;
    ASSERT_TRUE(service_.start(testing::configFrom(env)));
  }

  // Sends one GET from an io_context of its own and waits at most 15 seconds. With no answer it
  // records a failure and returns a default response, so the test runs on and its later checks may
  // fail as well.
  testing::RawResponse get(const std::string& target) {
    asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), testing::requestText("GET", target)), 15s);
    // The result has two layers, the timed run and the exchange inside it; both must hold
    // something before value() is called below.
    if (!result || !*result) {
      ADD_FAILURE() << "no answer from " << target;
      return {};
    }
    return result->value();
  }

  // For answers expected to succeed: checks status, content type and the closing newline before
  // parsing. On a bad body it returns an empty object, and at() on that throws, so callers wanting
  // a readable failure test contains() first.
  boost::json::object getJson(const std::string& target) {
    auto res = get(target);
    EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_TRUE(res.body().ends_with("\n"));
    // With an error_code, parse reports bad text instead of throwing, so the failure message can
    // show the body.
    boost::system::error_code ec;
    auto value = boost::json::parse(res.body(), ec);
    if (ec || !value.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << res.body();
      return {};
    }
    return value.as_object();
  }

  testing::PocketBaseServer& store_ = testing::PocketBaseServer::shared();
  testing::InProcessService service_;
  // Must stay declared after service_: members are initialised in declaration order, and this
  // reference is taken from service_.
  testing::CapturingLog& serviceLog_ = service_.log();
};

// A few hundred records of several apps, systems and outcomes.
std::vector<store::TelemetryOut> fewHundred() {
  std::vector<store::TelemetryOut> reports;
  const char* apps[] = {"nginx", "redis", "plex", "<script>alert(1)</script>"};
  // 240 is a multiple of 12, so the remainders come out even: 80 records of each status, 60 of
  // each app. The system follows the app, since i % 2 is fixed by i % 4: nginx and plex are on
  // alpine, the other two on debian.
  for (int i = 0; i < 240; ++i) {
    const char* status = i % 3 == 0 ? "failed" : i % 3 == 1 ? "sucess" : "installing";
    // Only failed records carry an error text. It names both curl and a timeout, and the dashboard
    // groups it under "timeout".
    reports.push_back(report(status, apps[i % 4], i % 2 ? "debian" : "alpine", i % 3 == 0 ? "curl: timeout" : ""));
  }
  return reports;
}

TEST_F(ReadEndpointsTest, DashboardMissThenHitWithTheSameBody) {
  seed(fewHundred());
  startService();
  auto first = get("/api/dashboard");
  ASSERT_EQ(first.result_int(), 200) << first.body();
  EXPECT_EQ(first["X-Cache"], "MISS");
  EXPECT_EQ(first["X-Frame-Options"], "DENY");
  // The first request gave no days, this one gives the default outright. A hit shows that the
  // cache goes by the resolved number of days and not by the query text.
  auto second = get("/api/dashboard?days=30");
  EXPECT_EQ(second["X-Cache"], "HIT");
  EXPECT_EQ(second.body(), first.body());
  // Every record of the window was read: nothing says otherwise.
  EXPECT_EQ(first.count("X-Statistics-Cut"), 0u);
  EXPECT_EQ(second.count("X-Statistics-Cut"), 0u);

  auto data = boost::json::parse(first.body()).as_object();
  EXPECT_EQ(data.at("total_installs").as_int64(), 240);
  EXPECT_EQ(data.at("success_count").as_int64(), 80);
  EXPECT_EQ(data.at("failed_count").as_int64(), 80);
  EXPECT_EQ(data.at("installing_count").as_int64(), 80);
  // Installations still running don't count towards the rate: 80 / (80 + 80) is 50 percent,
  // whereas 80 of all 240 would be about 33.
  EXPECT_EQ(data.at("success_rate").to_number<double>(), 50);
  // One entry for each day of the window, though the records were all created just now.
  EXPECT_EQ(data.at("daily_stats").as_array().size(), 30u);
  EXPECT_EQ(data.at("recent_records").as_array().size(), 20u);
  EXPECT_EQ(data.at("error_analysis").as_array().at(0).at("pattern").as_string(), "timeout");
  // The app name is escaped for HTML in the body.
  EXPECT_EQ(first.body().find("<script>"), std::string::npos);
  EXPECT_NE(first.body().find(R"(\u003cscript\u003ealert(1)\u003c/script\u003e)"), std::string::npos);
}

// A window fuller than STATS_MAX_RECORDS: the answer says how much of it the statistics cover,
// with one read of the window and with day tallies (today's read cut), from the memory cache and
// from Redis, on the miss and on the hit, and the JSON keeps its members.
TEST_F(ReadEndpointsTest, DashboardSaysWhenTheCapCutTheWindow) {
  seed(fewHundred());
  // The empty URL stands for the memory cache. Without redis-server it stays the only entry, so
  // back() equals front() and the last two cases run on the memory cache again, under their own
  // days.
  std::vector<std::string> redisURLs{""};
  std::optional<testing::RedisServer> redis;
  if (testing::RedisServer::available()) {
    redis.emplace();
    redisURLs.push_back(redis->url());
  }
  struct Case {
    std::string redisURL;
    std::string tallies;  // STATS_DAY_TALLIES
    int days;             // a window of its own, so that no case finds another's answer in Redis
  };
  const Case cases[] = {{redisURLs.front(), "false", 3}, {redisURLs.front(), "true", 4},
                        {redisURLs.back(), "false", 5}, {redisURLs.back(), "true", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, STATS_DAY_TALLIES={}", c.redisURL.empty() ? "memory cache" : "redis cache", c.tallies));
    // The cap of 100 lies below the 240 seeded records, and as they were all created now, even the
    // shortest window here is over it.
    startService(true, c.redisURL, {{"STATS_MAX_RECORDS", "100"}, {"STATS_DAY_TALLIES", c.tallies}});
    const std::string target = fmt::format("/api/dashboard?days={}", c.days);
    auto first = get(target);
    auto second = get(target);
    ASSERT_EQ(first.result_int(), 200) << first.body();
    EXPECT_EQ(first["X-Cache"], "MISS");
    EXPECT_EQ(second["X-Cache"], "HIT");
    // The first number is what the statistics cover, the second what the window holds. The hit
    // must repeat both, so they have to be cached along with the answer.
    EXPECT_EQ(first["X-Statistics-Cut"], "100 of 240");
    EXPECT_EQ(second["X-Statistics-Cut"], "100 of 240");
    ASSERT_TRUE(first.body().ends_with("}\n")) << first.body();
    ASSERT_TRUE(second.body().ends_with("}\n")) << second.body();
    auto data = boost::json::parse(first.body()).as_object();
    auto again = boost::json::parse(second.body()).as_object();
    // The body counts the records read, not those in the window; only the header tells the two
    // apart.
    EXPECT_EQ(data.at("total_installs").as_int64(), 100);
    EXPECT_EQ(again.at("total_installs").as_int64(), 100);
    // Compares the number of members for both caches; the bodies themselves are compared below for
    // the memory cache only.
    EXPECT_EQ(again.size(), data.size());
    // The two numbers behind the header must not slip into the body, on which clients rely for its
    // members.
    EXPECT_FALSE(data.contains("read"));
    EXPECT_FALSE(data.contains("total"));
    // The memory cache serves the stored text itself.
    if (c.redisURL.empty()) {
      EXPECT_EQ(second.body(), first.body());
    }
  }
}

TEST_F(ReadEndpointsTest, DaysParameter) {
  seed({report("sucess", "nginx")});
  // With the cache off each case is computed afresh, so several queries that resolve to 30 or 7
  // days can't answer for one another.
  startService(false);
  struct Case {
    const char* query;
    std::size_t days;
  } cases[] = {{"", 30}, {"?days=0", 1}, {"?days=-5", 1}, {"?days=1000", 365}, {"?days=abc", 30},
               {"?days=7abc", 7}, {"?days=", 30}, {"?days=%207", 7}};
  // The length of daily_stats shows which window was used. Numbers are bounded to 1..365 (-5 gives
  // 1, 1000 gives 365), leading digits count and the rest is dropped (7abc gives 7), a leading
  // space is skipped, and text without a number falls back to 30.
  for (const auto& c : cases) {
    auto res = get(std::string("/api/dashboard") + c.query);
    EXPECT_EQ(res["X-Cache"], "MISS") << "cache switched off";
    auto data = boost::json::parse(res.body()).as_object();
    EXPECT_EQ(data.at("daily_stats").as_array().size(), c.days) << c.query;
  }
}

TEST_F(ReadEndpointsTest, EmptyWindow) {
  // Nothing is seeded: SetUp left the store empty.
  startService();
  auto data = getJson("/api/dashboard?days=2");
  EXPECT_EQ(data.at("total_installs").as_int64(), 0);
  // With no records this member is null, while the app lists are empty arrays; a client has to
  // cope with both.
  EXPECT_TRUE(data.at("recent_records").is_null());
  EXPECT_TRUE(data.at("top_apps").as_array().empty());
  EXPECT_TRUE(data.at("failed_apps").as_array().empty());
  EXPECT_EQ(data.at("daily_stats").as_array().size(), 2u);

  auto metrics = get("/metrics");
  EXPECT_NE(metrics.body().find("telemetry_installs_total 0\n"), std::string::npos);
  // With no finished installation there is nothing to divide by, and the rate is written as 0.00
  // rather than as NaN.
  EXPECT_NE(metrics.body().find("telemetry_success_rate 0.00\n"), std::string::npos);
}

TEST_F(ReadEndpointsTest, MetricsText) {
  // The total of 4 includes the pending one, but the rate covers finished installations only: 2 of
  // 3, written as 66.67.
  seed({report("sucess", "a"), report("sucess", "b"), report("failed", "c"), report("installing", "d")});
  startService();
  auto res = get("/metrics");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; version=0.0.4");
  // Reading an absent header gives an empty string, so this says that metrics carry no cache
  // marker.
  EXPECT_TRUE(res["X-Cache"].empty());
  const std::string expected =
      "# HELP telemetry_installs_total Total number of installations\n"
      "# TYPE telemetry_installs_total counter\n"
      "telemetry_installs_total 4\n\n"
      "# HELP telemetry_installs_success_total Successful installations\n"
      "# TYPE telemetry_installs_success_total counter\n"
      "telemetry_installs_success_total 2\n\n"
      "# HELP telemetry_installs_failed_total Failed installations\n"
      "# TYPE telemetry_installs_failed_total counter\n"
      "telemetry_installs_failed_total 1\n\n"
      "# HELP telemetry_installs_pending Current installing count\n"
      "# TYPE telemetry_installs_pending gauge\n"
      "telemetry_installs_pending 1\n\n"
      "# HELP telemetry_success_rate Success rate percentage\n"
      "# TYPE telemetry_success_rate gauge\n"
      "telemetry_success_rate 66.67\n";
  // Compared whole, so the order of the metrics, the blank lines between them and the two decimals
  // are all fixed here.
  EXPECT_EQ(res.body(), expected);

  // Prometheus' own checker, where it is installed.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    std::string path = ::testing::TempDir() + "metrics.txt";
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before promtool reads it.
    std::ofstream(path) << res.body();
    EXPECT_EQ(std::system(("/usr/bin/promtool check metrics < " + path + " > /dev/null 2>&1").c_str()), 0);
  }
}

TEST_F(ReadEndpointsTest, RecordsFiltersPagesAndTotals) {
  std::vector<store::TelemetryOut> reports;
  // The ranges overlap on purpose. The first 30 are failed, odd numbers are nginx-proxy (50 of
  // 101) and the first 10 are on alpine, so failed, nginx and alpine together leave 1, 3, 5, 7 and
  // 9: five records.
  for (int i = 0; i < 101; ++i) reports.push_back(report(i < 30 ? "failed" : "sucess", i % 2 ? "nginx-proxy" : "redis", i < 10 ? "alpine" : "debian"));
  // Brings the total to 102 and the failed ones to 31, and gives the escaping checks below a name
  // with angle brackets.
  reports.push_back(report("failed", "<script>", "debian", "x"));
  seed(reports);
  startService();

  auto all = get("/api/records");
  ASSERT_EQ(all.result_int(), 200);
  // Fixes the order of the members too: limit, page, records, total, total_pages.
  EXPECT_TRUE(all.body().starts_with(R"({"limit":50,"page":1,"records":[)")) << all.body().substr(0, 80);
  EXPECT_TRUE(all.body().ends_with(R"(],"total":102,"total_pages":3})"
                                   "\n"));
  EXPECT_EQ(all.body().find("<script>"), std::string::npos);
  EXPECT_NE(all.body().find(R"("nsapp":"\u003cscript\u003e")"), std::string::npos);
  EXPECT_EQ(all.body().find(R"("id":)"), std::string::npos) << "store ids are not served";

  // The limit is bounded to 1..100 and the page is at least 1, but a page past the end is kept:
  // page 999 is echoed with no records and the true total. The app filter matches part of a name,
  // so "proxy" finds nginx-proxy. No match gives 0 pages.
  struct Case {
    const char* query;
    std::int64_t limit, page, records, total, pages;
  } cases[] = {
      {"?limit=0", 1, 1, 1, 102, 102},
      {"?limit=500", 100, 1, 100, 102, 2},
      {"?page=0&limit=100", 100, 1, 100, 102, 2},
      {"?page=2&limit=100", 100, 2, 2, 102, 2},
      {"?page=999", 50, 999, 0, 102, 3},
      {"?status=failed", 50, 1, 31, 31, 1},
      {"?app=proxy", 50, 1, 50, 50, 1},
      {"?status=failed&app=nginx&os=alpine", 50, 1, 5, 5, 1},
      {"?status=none", 50, 1, 0, 0, 0},
      {"?limit=50&status=sucess", 50, 1, 50, 71, 2},
  };
  for (const auto& c : cases) {
    auto page = getJson(std::string("/api/records") + c.query);
    EXPECT_EQ(page.at("limit").as_int64(), c.limit) << c.query;
    EXPECT_EQ(page.at("page").as_int64(), c.page) << c.query;
    EXPECT_EQ(page.at("records").as_array().size(), static_cast<std::size_t>(c.records)) << c.query;
    EXPECT_EQ(page.at("total").as_int64(), c.total) << c.query;
    EXPECT_EQ(page.at("total_pages").as_int64(), c.pages) << c.query;
  }
}

// Filter texts reach PocketBase escaped: a quote or backslash is matched as itself, and a text
// written to end the quoting early matches nothing instead of everything.
TEST_F(ReadEndpointsTest, RecordsFilterTextsMayHoldQuotesAndBackslashes) {
  // The second name ends in a backslash, which would swallow the closing quote of a filter if it
  // went in unescaped.
  seed({report("failed", "o'brien", "debian"), report("sucess", "c:\\apps\\", "debian"), report("sucess", "plain", "debian")});
  startService();
  // The queries are percent-encoded: %27 is a quote, %5C a backslash, %7C a bar. The fourth reads
  // x'||'1, which would be a condition of its own if the quote ended the text; taken literally, no
  // app contains it.
  const struct {
    const char* query;
    std::int64_t total;
    const char* nsapp;
  } cases[] = {
      {"?app=o%27brien", 1, "o'brien"},
      {"?app=%5Capps%5C", 1, "c:\\apps\\"},
      {"?app=%5C", 1, "c:\\apps\\"},
      {"?app=x%27%7C%7C%271", 0, nullptr},
      {"?status=failed%27%7C%7Cstatus%21%3D%27", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto page = getJson(std::string("/api/records") + c.query);
    ASSERT_TRUE(page.contains("total")) << c.query;
    EXPECT_EQ(page.at("total").as_int64(), c.total) << c.query;
    if (c.nsapp != nullptr) {
      ASSERT_EQ(page.at("records").as_array().size(), 1u) << c.query;
      EXPECT_EQ(page.at("records").as_array()[0].at("nsapp").as_string(), c.nsapp) << c.query;
    }
  }
}

// random_id names one installation: equal, not contained, and a quote or a backslash in it
// is matched as itself, never as a way out of the text.
TEST_F(ReadEndpointsTest, RecordsByRandomIdFindThatInstallationAlone) {
  // Neighbours that a loose match would confuse: one id is the beginning of another, and two pairs
  // differ by a single backslash. Plain "x" is there for the queries that start with x and must
  // still find nothing.
  const std::vector<std::string> ids = {
      "7f3c2a10-inst", "7f3c2a10-inst-2", "o'brien", R"(o\'brien)", R"(c:\x\)", R"(c:\x)", "caf\xC3\xA9-1", "x"};
  std::vector<store::TelemetryOut> reports;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Even positions are successes, so o'brien at position 2 is one; the cases that add a status
    // depend on this.
    reports.push_back(report(i % 2 ? "failed" : "sucess", fmt::format("app{}", i)));
    reports.back().RandomID = ids[i];
  }
  seed(reports);
  startService();

  const struct {
    const char* query;
    const char* found;  // the one random_id listed, or none
  } cases[] = {
      {"?random_id=7f3c2a10-inst", "7f3c2a10-inst"},
      {"?random_id=7f3c2a10", nullptr},
      {"?random_id=o%27brien", "o'brien"},
      {"?random_id=o%5C%27brien", R"(o\'brien)"},
      {"?random_id=c%3A%5Cx%5C", R"(c:\x\)"},
      {"?random_id=c%3A%5Cx", R"(c:\x)"},
      {"?random_id=caf%C3%A9-1", "caf\xC3\xA9-1"},
      {"?random_id=x%27%7C%7Crandom_id%21%3D%27", nullptr},
      {"?random_id=x%5C", nullptr},
      {"?random_id=o%27brien&status=sucess", "o'brien"},
      {"?random_id=o%27brien&status=failed", nullptr},
      {"?random_id=o%27brien&limit=0&page=0", "o'brien"},
  };
  for (const auto& c : cases) {
    auto page = getJson(std::string("/api/records") + c.query);
    ASSERT_TRUE(page.contains("records")) << c.query;
    const auto& records = page.at("records").as_array();
    EXPECT_EQ(page.at("total").as_int64(), c.found ? 1 : 0) << c.query;
    // Must be an ASSERT: the line below indexes the first record.
    ASSERT_EQ(records.size(), c.found ? 1u : 0u) << c.query;
    if (c.found) {
      EXPECT_EQ(records[0].at("random_id").as_string(), c.found) << c.query;
    }
  }
  // Page and limit as ever, read and bounded the same way.
  auto bounded = getJson("/api/records?random_id=x&limit=0&page=0");
  EXPECT_EQ(bounded.at("limit").as_int64(), 1);
  EXPECT_EQ(bounded.at("page").as_int64(), 1);
  EXPECT_EQ(bounded.at("total_pages").as_int64(), 1);
  auto beyond = getJson("/api/records?random_id=x&page=2");
  // Unlike page 0, a page past the end isn't pulled back: page 2 of one match stays 2, with the
  // total still 1 and no records.
  EXPECT_EQ(beyond.at("page").as_int64(), 2);
  EXPECT_EQ(beyond.at("total").as_int64(), 1);
  EXPECT_TRUE(beyond.at("records").as_array().empty());
  // Empty means no condition.
  auto all = getJson("/api/records?random_id=");
  EXPECT_EQ(all.at("total").as_int64(), static_cast<std::int64_t>(ids.size()));
}

TEST(TotalPagesTest, CeilingWithoutOverflow) {
  // Adding limit - 1 before dividing would overflow near this value, so the cases cover it. Its
  // last digits are 5807: minus 7 is a multiple of 100 and needs no extra page, minus 6 leaves a
  // remainder of 1 and needs one more.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t total, limit, pages;
  } cases[] = {
      {0, 50, 0},
      {1, 50, 1},
      {100, 50, 2},
      {101, 50, 3},
      {102, 1, 102},
      {kMax, 1, kMax},
      {kMax, 50, 184467440737095517},
      {kMax, 100, 92233720368547759},
      {kMax - 7, 100, 92233720368547758},  // a multiple of 100
      {kMax - 6, 100, 92233720368547759},
  };
  for (const auto& c : cases) EXPECT_EQ(totalPages(c.total, c.limit), c.pages) << c.total << " / " << c.limit;
}

TEST_F(ReadEndpointsTest, StoreFailures) {
  seed({report("sucess", "nginx")});
  startService();
  // Set after seeding and starting, so that only the reads below meet the 503.
  store_.proxy().set(testing::FaultSettings{0, 503, false});
  auto dashboard = get("/api/dashboard?days=3");
  // The store's 503 isn't passed on: each endpoint answers 500 with a fixed text of its own, and
  // the cause goes to the log.
  EXPECT_EQ(dashboard.result_int(), 500);
  EXPECT_EQ(dashboard.body(), "failed to fetch data\n");
  EXPECT_EQ(dashboard[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_TRUE(dashboard["X-Cache"].empty());
  auto records = get("/api/records");
  EXPECT_EQ(records.result_int(), 500);
  EXPECT_EQ(records.body(), "failed to fetch records\n");
  auto metrics = get("/metrics");
  EXPECT_EQ(metrics.result_int(), 500);
  EXPECT_EQ(metrics.body(), "failed to fetch metrics\n");

  auto log = serviceLog_.text();
  EXPECT_NE(log.find("dashboard fetch failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("records fetch failed: "), std::string::npos) << log;
  // The logged cause must not carry the password the service uses for the store.
  EXPECT_EQ(log.find(testing::PocketBaseServer::kServicePassword), std::string::npos);

  // Nothing was cached: once the store is back, the same days value is a miss.
  store_.proxy().set(testing::FaultSettings{});
  EXPECT_EQ(get("/api/dashboard?days=3")["X-Cache"], "MISS");
  EXPECT_EQ(get("/api/dashboard?days=3")["X-Cache"], "HIT");
}

TEST_F(ReadEndpointsTest, DashboardThroughRedisAndWhenRedisStops) {
  if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  testing::RedisServer redis;
  seed(fewHundred());
  startService(true, redis.url());
  // Without this check a service running on the memory cache would give the same miss and hit, and
  // the test would say nothing about Redis.
  ASSERT_TRUE(service_.service().cache().usesRedis()) << serviceLog_.text();
  auto first = get("/api/dashboard?days=5");
  EXPECT_EQ(first["X-Cache"], "MISS");
  auto second = get("/api/dashboard?days=5");
  EXPECT_EQ(second["X-Cache"], "HIT");
  EXPECT_EQ(second.body(), first.body());

  redis.stop();
  // Two rounds, because the second would be a hit if the service had begun to keep answers in
  // memory once Redis was gone. Each answer is computed anew from unchanged records, hence the
  // same body.
  for (int i = 0; i < 2; ++i) {
    auto res = get("/api/dashboard?days=5");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["X-Cache"], "MISS");
    EXPECT_EQ(res.body(), first.body());
  }
}

// A hit from Redis is the miss byte for byte, also where a rate's shortest form reads back as
// another double (2 of 13: 15.384615384615385).
TEST_F(ReadEndpointsTest, ARedisHitIsTheMissByteForByte) {
  if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  testing::RedisServer redis;
  std::vector<store::TelemetryOut> reports;
  // 2 successes and 11 failures, none pending, so the overall rate is 2 / 13.
  for (int i = 0; i < 13; ++i) reports.push_back(report(i < 2 ? "sucess" : "failed", i < 7 ? "nginx" : "plex"));
  seed(reports);
  startService(true, redis.url());
  ASSERT_TRUE(service_.service().cache().usesRedis()) << serviceLog_.text();
  auto miss = get("/api/dashboard?days=5");
  ASSERT_EQ(miss["X-Cache"], "MISS");
  // Makes sure the awkward rate is really in the body; with a rounder number the comparison below
  // could pass without testing the case.
  ASSERT_NE(miss.body().find("\"success_rate\":15.384615384615385"), std::string::npos) << miss.body();
  auto hit = get("/api/dashboard?days=5");
  EXPECT_EQ(hit["X-Cache"], "HIT");
  EXPECT_EQ(hit.body(), miss.body());
}

}  // namespace
}  // namespace quellhaven::dashboard

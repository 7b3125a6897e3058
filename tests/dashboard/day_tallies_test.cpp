// Statistics by day tallies: against a scripted store, dashboard windows and the monitor's day
// asking at once read each day once and never more than four days at a time, and closed days
// come from the cache afterwards, under keys that set zones and stores apart; a changed record
// of a closed day has it read again; against PocketBase, the answers with day tallies equal
// those of one read of the same records, instances sharing a Redis share the days, and a final
// report the spool delivers into a closed day shows in the next window.
#include "dashboard/day_tallies.hpp"

#include "base/percent.hpp"
#include "cache/cache.hpp"
#include "cache/scripted_redis.hpp"
#include "dashboard/error_grouping.hpp"
#include "dashboard/statistics_source.hpp"
#include "store/record_ids.hpp"
#include "store/store_time.hpp"
#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/in_process_service.hpp"
#include "support/keyset_store.hpp"
#include "support/loop_threads.hpp"
#include "support/pocketbase_server.hpp"
#include "support/redis_server.hpp"
#include "support/raw_client.hpp"
#include "support/service_process.hpp"
#include "support/store_under_test.hpp"
#include "support/time_zone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace quellhaven::dashboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::RecordedRequest;

std::string todayText() { return fmt::format("{:%Y-%m-%d}", fmt::localtime(std::time(nullptr))); }

// The store's time text of `at`.
std::string storeText(std::chrono::system_clock::time_point at) {
  return store::storeTimeText(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

// Where local date `date` begins, as a day read's filter names it.
std::string dayStart(std::chrono::year_month_day date) { return store::storeTimeText(localMidnightMillis(date)); }

std::chrono::year_month_day plusDays(std::chrono::year_month_day date, int days) {
  return std::chrono::year_month_day(std::chrono::sys_days(date) + std::chrono::days(days));
}

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kHavana = "CST5CDT,M3.2.0/0,M11.1.0/1";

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
                    std::make_unique<DayTallies>(pb_, *cache_, 100'000, kSettings, log_.logger())) {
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
        if (onDayRead_) onDayRead_(filterOf(request));
      }
      auto body = testing::keysetListBody(request.target, 5, [&](std::int64_t i) {
        return fmt::format(R"("random_id":"r{}","type":"lxc","nsapp":"app{}","status":"{}","error":"{}","created":"{}")", i,
                           i % 2, i == 0 ? "failed" : "sucess", i == 0 ? "No space left on device" : "", created);
      });
      return FakeAnswer::json(200, std::move(body)).after(100ms);
    });
  }
  ~DayTalliesTest() override { loops_.stop(); }

  static constexpr DayTallySettings kSettings{true, 6h, 24h};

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

  // The first page of each day read: where it starts and where it ends ("" for the newest day).
  std::map<std::string, std::string> dayRanges() const {
    std::map<std::string, std::string> ranges;
    for (const auto& request : server_.requests()) {
      std::smatch m;
      const std::string filter = filterOf(request);
      if (isDayRead(request) && std::regex_search(filter, m, std::regex(R"(^created >= '([^']+)'( && created < '([^']+)')?)"))) {
        ranges.emplace(m[1].str(), m[3].str());
      }
    }
    return ranges;
  }

  // Days read each time a window of `days` is assembled by `tallies`, failing the test when it
  // is not.
  void assemble(DayTallies& tallies, int days, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    auto result = loops_.spawn(0, tallies.window(base::Context::background().withTimeout(20s), days, now));
    auto window = testing::awaitFor(result, 20s);
    ASSERT_TRUE(window && *window) << (window ? (*window).error().message : "no result");
    EXPECT_EQ((*window)->Data.TotalInstalls, 5 * (days + 1));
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
  // Called with the filter of each day read as it arrives (under mu_).
  std::function<void(const std::string& filter)> onDayRead_;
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

// A closed day's tally is shared only by instances that agree on which instants the day holds
// and which records it counts. Two zones under one name (an /etc/localtime copied from
// different zones, TZ unset) must not share; two instances alike must.
TEST_F(DayTalliesTest, CacheKeysNameTheDaysInstantsTheStoreAndTheSettleTimeButNoSecret) {
  testing::ZoneFile zoneFile(kBerlin);
  const auto date = std::chrono::year_month_day{std::chrono::year(2026), std::chrono::month(11), std::chrono::day(1)};
  auto settings = [](std::string url, std::string collection) {
    return store::PBSettings{std::move(url), "_superusers", "svc@example.com", "pw", std::move(collection)};
  };
  struct Variant {
    const char* what;
    std::string url;
    std::string collection;
    std::int64_t records;
    std::chrono::hours settle;
    const char* rules;
  };
  const Variant base{"the first instance", "https://pb.example.org:8090/", "telemetry", 100'000, 6h, kBerlin};
  auto keyOf = [&](const Variant& v) {
    zoneFile.rewrite(v.rules);
    testing::ScopedTimeZone zone(zoneFile.tz());
    store::PBClient store(settings(v.url, v.collection), http_, {});
    DayTallies tallies(store, *cache_, v.records, DayTallySettings{true, v.settle, 24h}, log_.logger());
    return tallies.cacheKey(date);
  };
  const std::string first = keyOf(base);
  const Variant alike[] = {
      {"a second instance alike", base.url, base.collection, base.records, base.settle, base.rules},
      {"the same store with its account in the address", "https://svc:s3cret-pw@pb.example.org:8090", base.collection,
       base.records, base.settle, base.rules},
  };
  for (const auto& v : alike) EXPECT_EQ(keyOf(v), first) << v.what;
  const Variant apart[] = {
      {"another zone under the same name", base.url, base.collection, base.records, base.settle, kHavana},
      {"another store", "https://pb2.example.org:8090/", base.collection, base.records, base.settle, base.rules},
      {"another collection", base.url, "telemetry_staging", base.records, base.settle, base.rules},
      {"another record limit", base.url, base.collection, 500, base.settle, base.rules},
      {"another settle time", base.url, base.collection, base.records, 0h, base.rules},
  };
  for (const auto& v : apart) EXPECT_NE(keyOf(v), first) << v.what;

  EXPECT_TRUE(first.starts_with(fmt::format("daytally:v{}:", kDayTallyVersion))) << first;
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
  EXPECT_EQ(keyOf(alike[1]).find("s3cret"), std::string::npos) << "no password in a key";
  // Havana's 1 November begins at the first of its two midnights, 04:00 UTC, and ends at 05:00
  // UTC the next day: both instants are in the key.
  const std::string havana = keyOf(apart[0]);
  const auto utcMidnight = std::chrono::sys_days(date).time_since_epoch();
  const auto millis = [&](std::chrono::hours after) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(utcMidnight + after).count());
  };
  EXPECT_NE(havana.find(":2026-11-01:"), std::string::npos) << havana;
  EXPECT_NE(havana.find(millis(4h) + "-" + millis(29h)), std::string::npos) << havana;
}

// The fault as it showed: two instances in different zones, each zone named "localtime" by the
// same path, share a cache. The second reads its own closed days instead of the first's.
TEST_F(DayTalliesTest, InstancesInOtherZonesUnderOneNameReadTheirOwnDays) {
  testing::ZoneFile zoneFile(kBerlin);
  {
    testing::ScopedTimeZone zone(zoneFile.tz());
    DayTallies berlin(pb_, *cache_, 100'000, kSettings, log_.logger());
    assemble(berlin, 7);
  }
  const auto afterBerlin = dayReads();
  zoneFile.rewrite(kHavana);
  testing::ScopedTimeZone zone(zoneFile.tz());
  DayTallies havana(pb_, *cache_, 100'000, kSettings, log_.logger());
  assemble(havana, 7);
  const auto today = localDate(std::chrono::system_clock::now());
  int closedRead = 0;
  for (int back = 2; back <= 7; ++back) closedRead += dayReads()[dayStart(plusDays(today, -back))];
  EXPECT_EQ(closedRead, 6) << "each closed day of the week read in Havana's own bounds";
  for (const auto& [start, count] : afterBerlin) EXPECT_EQ(dayReads()[start], count) << "no Berlin day read again: " << start;
}

// Havana's 1 November has two midnights and 8 March none: the days read tile the time line
// there, the end of each the start of the next, wherever the C library was before.
TEST_F(DayTalliesTest, DayReadsTileTheTimeLineWhereMidnightComesTwiceOrNever) {
  testing::ScopedTimeZone zone(kHavana);
  DayTallies tallies(pb_, *cache_, 100'000, kSettings, log_.logger());
  using std::chrono::year_month_day, std::chrono::year, std::chrono::month, std::chrono::day;
  for (const auto& [today, days] : {std::pair{year_month_day{year(2026), month(11), day(3)}, 4},
                                    std::pair{year_month_day{year(2026), month(3), day(10)}, 4}}) {
    assemble(tallies, days, std::chrono::sys_days(today) + 17h);
    const auto ranges = dayRanges();
    for (int back = days; back > 0; --back) {
      const auto date = plusDays(today, -back);
      auto range = ranges.find(dayStart(date));
      ASSERT_TRUE(range != ranges.end()) << "no read of the day from " << dayStart(date);
      EXPECT_EQ(range->second, dayStart(plusDays(date, 1))) << "the day from " << range->first << " ends where the next begins";
    }
  }
  const auto ranges = dayRanges();
  EXPECT_EQ(ranges.count("2026-11-01 04:00:00.000Z"), 1u) << "1 November from its first midnight";
  EXPECT_EQ(ranges.count("2026-03-08 05:00:00.000Z"), 1u) << "8 March from 01:00, where its clocks jump";
}

// A record of a closed day that changes (a final report the spool delivered late) has that day
// read again by the next window, and only that day besides the open ones; a change in an open
// day, or a text that is no time, drops nothing.
TEST_F(DayTalliesTest, AChangeInAClosedDayMakesTheNextWindowReadItAgain) {
  DayTallies& tallies = *statistics_.dayTallies();
  assemble(tallies, 7);
  const auto before = dayReads();
  const auto now = std::chrono::system_clock::now();
  tallies.recordChanged(storeText(now - 72h));
  tallies.recordChanged(storeText(now));
  tallies.recordChanged(storeText(now - 3h));
  tallies.recordChanged("2026-13-01 00:00:00.000Z");
  tallies.recordChanged("");
  assemble(tallies, 7);
  const auto today = localDate(now);
  const std::string changed = dayStart(localDate(now - 72h));
  for (int back = 2; back <= 7; ++back) {
    const std::string start = dayStart(plusDays(today, -back));
    EXPECT_EQ(dayReads()[start], before.at(start) + (start == changed ? 1 : 0)) << "the day from " << start;
  }
}

// The change comes while its day is being read: that read may have missed it, so it is not
// kept, and the next window reads the day again.
TEST_F(DayTalliesTest, AChangeWhileItsDayIsReadKeepsThatReadOutOfTheCache) {
  DayTallies& tallies = *statistics_.dayTallies();
  const auto now = std::chrono::system_clock::now();
  const std::string changed = dayStart(localDate(now - 72h));
  {
    std::lock_guard lock(mu_);
    onDayRead_ = [&, done = false](const std::string& filter) mutable {
      if (done || !filter.starts_with("created >= '" + changed + "'")) return;
      done = true;
      tallies.recordChanged(storeText(now - 72h));
    };
  }
  assemble(tallies, 7);
  EXPECT_EQ(dayReads()[changed], 1);
  assemble(tallies, 7);
  EXPECT_EQ(dayReads()[changed], 2) << "read again";
  assemble(tallies, 7);
  EXPECT_EQ(dayReads()[changed], 2) << "the second read is kept";
}

// A scripted Redis that answers PING and DEL and keeps every other command it was sent.
class RecordingRedis {
 public:
  RecordingRedis()
      : redis_([this](const std::vector<std::string>& command) {
          std::lock_guard lock(mu_);
          if (!command.empty() && command[0] != "PING") commands_.push_back(command);
          if (!command.empty() && command[0] == "DEL") return testing::RedisScriptReply{":1\r\n"};
          return testing::RedisScriptReply{"+PONG\r\n"};
        }) {}

  std::string url() const { return redis_.url(); }
  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // Waits up to 5 s for `count` commands.
  void waitFor(std::size_t count) const {
    for (int i = 0; i < 500 && commands().size() < count; ++i) std::this_thread::sleep_for(10ms);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
  testing::ScriptedRedis redis_;
};

// Only a change in a closed day reaches the cache, as one DEL of that day's key.
TEST_F(DayTalliesTest, OnlyAChangeInAClosedDaySendsADropToTheCache) {
  RecordingRedis redis;
  auto cache = cache::NewCache(loops_.executors(), cache::CacheConfig{redis.url(), true, 60s}, log_.logger());
  ASSERT_TRUE(cache->usesRedis()) << log_.text();
  DayTallies tallies(pb_, *cache, 100'000, kSettings, log_.logger());
  const auto now = std::chrono::system_clock::now();
  tallies.recordChanged(storeText(now - 72h));
  redis.waitFor(1);
  tallies.recordChanged(storeText(now));
  tallies.recordChanged(storeText(now - 3h));
  tallies.recordChanged("tomorrow");
  tallies.recordChanged(storeText(now - 96h));
  redis.waitFor(2);
  EXPECT_EQ(redis.commands(), (std::vector<std::vector<std::string>>{{"DEL", tallies.cacheKey(localDate(now - 72h))},
                                                                     {"DEL", tallies.cacheKey(localDate(now - 96h))}}));
}

// Without a record cap a settled hour of an open day is cached too: a change in it drops that
// hour's tally (its key names the hour's instants), one in the hours still settling nothing.
TEST_F(DayTalliesTest, WithoutACapAChangeInASettledHourOfAnOpenDayDropsThatHour) {
  RecordingRedis redis;
  auto cache = cache::NewCache(loops_.executors(), cache::CacheConfig{redis.url(), true, 60s}, log_.logger());
  ASSERT_TRUE(cache->usesRedis()) << log_.text();
  DayTallies tallies(pb_, *cache, 0, kSettings, log_.logger());
  const auto now = std::chrono::system_clock::now();
  const auto changed = now - 7h - 30min;
  tallies.recordChanged(storeText(now - 5h));
  tallies.recordChanged(storeText(changed));
  redis.waitFor(1);
  // The key the change must drop: its day's when that day has closed, else its hour's.
  const auto date = localDate(changed);
  const std::string dayKey = tallies.cacheKey(date);
  const auto millis = [](std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  };
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t dayStart = localMidnightMillis(date), dayEnd = localMidnightMillis(plusDays(date, 1));
  std::string expected = dayKey;
  if (millis(now) - dayEnd < 6 * kHour) {
    const std::int64_t hour = millis(std::chrono::floor<std::chrono::hours>(changed));
    const std::string dayInstants = fmt::format(":{}-{}:", dayStart, dayEnd);
    const auto at = expected.find(dayInstants);
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, dayInstants.size(), fmt::format(":{}-{}:", std::max(dayStart, hour), std::min(dayEnd, hour + kHour)));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(redis.commands(), (std::vector<std::vector<std::string>>{{"DEL", expected}}));
}

// --- against PocketBase ---

class DayTalliesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb_.clearRecords();
    // Twelve days of records, about 250 a day: the windows below cross days and their ends.
    pb_.seed(3000, 12 * 24h);
    ASSERT_TRUE(oneRead_.start(configWith({{"STATS_DAY_TALLIES", "false"}})));
    ASSERT_TRUE(byDays_.start(configWith({{"STATS_DAY_TALLIES", "true"}, {"STATS_SETTLE_HOURS", "0"}})));
  }

  // The shipped settings (no record cap, settle 6 h) with day tallies on or off.
  config::Config uncapped(const char* tallies) {
    auto env = pb_.serviceEnv();
    env["ENABLE_CACHE"] = "false";
    env["STATS_DAY_TALLIES"] = tallies;
    return testing::configFrom(env);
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

// A final report the spool delivers into a closed day (the store was away until the day had
// settled) drops that day's tally: the next window counts the record with its final status, as
// one read of the store does, instead of as the closed day's tally had it.
TEST_F(DayTalliesStoreTest, AFinalReportTheSpoolDeliversIntoAClosedDayShowsInTheNextWindow) {
  const std::string randomID = "late-final-report";
  pb_.importRecords(boost::json::array{boost::json::object{
      {"id", store::recordIdFor(randomID)}, {"random_id", randomID}, {"type", "lxc"}, {"nsapp", "late-app"},
      {"status", "installing"}, {"os_type", "debian"}, {"created", storeText(std::chrono::system_clock::now() - 72h)}}});
  std::string folder = (std::filesystem::temp_directory_path() / "qh-day-tallies-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  testing::InProcessService spooled;
  ASSERT_TRUE(spooled.start(configWith({{"STATS_DAY_TALLIES", "true"}, {"STATS_SETTLE_HOURS", "0"}, {"SPOOL_DIR", folder}})));
  ASSERT_NE(spooled.service().spool(), nullptr);

  const std::string before = body(spooled, "/api/dashboard?days=7");
  EXPECT_EQ(before, body(oneRead_, "/api/dashboard?days=7"));
  auto posted = testing::exchange(spooled.endpoint(), boost::beast::http::verb::post, "/telemetry",
                                  testing::reportJson(randomID, "failed"));
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 202u) << posted->body;
  // Delivered once the store holds the final status; the window then follows within moments.
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto delivered = [&] {
    return pb_.countRecords("random_id=" + testing::filterLiteral(randomID) + "&&status='failed'") == 1;
  };
  while (!delivered() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(delivered()) << "the spool delivered the report";
  std::string expected = body(oneRead_, "/api/dashboard?days=7"), after;
  while ((after = body(spooled, "/api/dashboard?days=7")) != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(expected, before) << "the final report changes the window";
  auto counts = [](const std::string& answer) {
    boost::system::error_code ec;
    const auto json = boost::json::parse(answer, ec);
    if (ec || !json.is_object()) return std::string("not JSON");
    return fmt::format("{} failed, {} installing", boost::json::serialize(json.at("failed_count")),
                       boost::json::serialize(json.at("installing_count")));
  };
  EXPECT_EQ(counts(after), counts(expected));
  EXPECT_TRUE(after == expected) << "the whole answer as one read's";

  auto stopped = boost::asio::co_spawn(spooled.executor(), spooled.service().spool()->stop(), boost::asio::use_future);
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Without a record cap the hours of an open day that ended the settle time ago are read once
// and cached like closed days: the answers stay those of one read, and a later miss reads only
// the hours still settling (and the newest records), not the open days whole.
TEST_F(DayTalliesStoreTest, SettledHoursOfOpenDaysAreReadOnce) {
  const auto now = std::chrono::system_clock::now();
  pb_.seed(3000, 72h, now, "recent-");
  testing::InProcessService whole, hours;
  ASSERT_TRUE(whole.start(uncapped("false")));
  ASSERT_TRUE(hours.start(uncapped("true")));
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string target : {"/api/dashboard?days=7", "/api/dashboard?days=1", "/metrics"}) {
      SCOPED_TRACE(fmt::format("{}, pass {}", target, pass + 1));
      EXPECT_EQ(body(hours, target), body(whole, target));
    }
  }
  // The hours still settling begin at the whole hour before the settle time (6 hours).
  const auto settling = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now() - 6h);
  const std::int64_t unsettled = pb_.countRecords("created >= " + testing::filterLiteral(storeText(settling)));
  pb_.proxy().resetCounts();
  (void)body(hours, "/api/dashboard?days=7");
  EXPECT_LE(pb_.proxy().itemsListed(), unsettled + 25) << "the settling hours, the newest 20 and the oldest record";
  EXPECT_GT(pb_.proxy().itemsListed(), 0);
}

// A final report written straight to the store (no spool) into a settled hour or day drops its
// tally too: the next window counts the record with its final status, as one read does.
TEST_F(DayTalliesStoreTest, AFinalReportWrittenDirectlyIntoASettledHourShowsInTheNextWindow) {
  const std::string randomID = "late-direct-report";
  pb_.importRecords(boost::json::array{boost::json::object{
      {"id", store::recordIdFor(randomID)}, {"random_id", randomID}, {"type", "lxc"}, {"nsapp", "late-app"},
      {"status", "installing"}, {"os_type", "debian"}, {"created", storeText(std::chrono::system_clock::now() - 7h - 30min)}}});
  testing::InProcessService whole, hours;
  ASSERT_TRUE(whole.start(uncapped("false")));
  ASSERT_TRUE(hours.start(uncapped("true")));
  const std::string before = body(hours, "/api/dashboard?days=7");
  EXPECT_EQ(before, body(whole, "/api/dashboard?days=7"));
  auto posted = testing::exchange(hours.endpoint(), boost::beast::http::verb::post, "/telemetry",
                                  testing::reportJson(randomID, "failed"));
  ASSERT_TRUE(posted) << posted.error().message;
  ASSERT_EQ(posted->status, 202u) << posted->body;
  const std::string expected = body(whole, "/api/dashboard?days=7");
  EXPECT_NE(expected, before) << "the final report changes the window";
  // The drop is a cache command sent without waiting; the window follows within moments.
  std::string after;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while ((after = body(hours, "/api/dashboard?days=7")) != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(after == expected) << "the whole answer as one read's";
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

// The service binary with the spool on (SPOOL_DIR), against the development store: reports
// accepted while the store is down, refuses, or the service is killed are stored once each
// afterwards; a second process on the folder is refused; a full queue answers 503; refusals
// go to the dead letters; batches keep the upsert rules; with the spool off nothing changes.
#include "support/service_process.hpp"

#include "devstore.hpp"
#include "devstore/store_client.hpp"
#include "support/coro.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace quellhaven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceProcess;

constexpr const char* kPassword = "spool-store-pw";

class SpoolServiceTest : public ::testing::Test {
 protected:
  SpoolServiceTest() : storePort_(testing::freeLoopbackPort()) {
    char pattern[] = "/tmp/qh-spool-service-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    spoolDir_ = folder_ / "spool";
  }
  ~SpoolServiceTest() override {
    store_.reset();
    fs::remove_all(folder_);
  }

  // The store on its fixed port and database file, so that it can stop and come back.
  void startStore(bool batch = false) {
    devstore::DevStoreOptions options;
    options.listen = fmt::format("127.0.0.1:{}", storePort_);
    options.database = (folder_ / "store.db").string();
    options.password = kPassword;
    options.batch = batch;
    store_.emplace(options, storeLog_.logger());
    auto bound = store_->start();
    ASSERT_TRUE(bound) << bound.error().message;
  }
  void stopStore() { store_.reset(); }

  std::map<std::string, std::string> env(bool spool = true) const {
    std::map<std::string, std::string> settings{{"PB_URL", fmt::format("http://127.0.0.1:{}", storePort_)},
                                                {"PB_IDENTITY", "service@quellhaven.local"},
                                                {"PB_PASSWORD", kPassword},
                                                {"UPSTREAM_TIMEOUT_MS", "2000"},
                                                {"RATE_LIMIT_RPM", "0"}};
    if (spool) settings["SPOOL_DIR"] = spoolDir_.string();
    return settings;
  }

  static unsigned post(const ServiceProcess& service, const std::string& randomID, const std::string& status) {
    return service.request("POST", "/telemetry", testing::reportJson(randomID, status)).status;
  }

  // Records whose random_id contains `prefix`, with `status` when not empty; -1 when the
  // store cannot be asked.
  std::int64_t stored(const std::string& prefix, const std::string& status = "") {
    using verb = boost::beast::http::verb;
    namespace client = devstore::testing;
    auto endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), storePort_);
    auto signIn = client::exchange(endpoint, verb::post, "/api/collections/_dev_telemetry_service/auth-with-password",
                                   fmt::format(R"({{"identity":"service@quellhaven.local","password":"{}"}})", kPassword));
    if (!signIn || signIn->status != 200) return -1;
    std::string filter = "(random_id~'" + prefix + "'" + (status.empty() ? "" : "%26%26status='" + status + "'") + ")";
    auto listed = client::exchange(endpoint, verb::get,
                                   "/api/collections/_dev_telemetry_data/records?perPage=1&filter=" + filter, {},
                                   "Bearer " + std::string(signIn->json.at("token").as_string()));
    if (!listed || listed->status != 200) return -1;
    return listed->json.at("totalItems").as_int64();
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  static std::string metric(const ServiceProcess& service, const std::string& name) {
    auto answer = service.request("GET", "/metrics");
    std::size_t at = answer.body.find("\n" + name + " ");
    if (at == std::string::npos) return {};
    std::size_t start = at + name.size() + 2;
    return answer.body.substr(start, answer.body.find('\n', start) - start);
  }

  const unsigned short storePort_;
  fs::path folder_;
  fs::path spoolDir_;
  testing::CapturingLog storeLog_;
  std::optional<devstore::DevStore> store_;
};

TEST_F(SpoolServiceTest, WithTheSpoolOffReportsAreAnsweredAfterTheStoreAsBefore) {
  startStore();
  ServiceProcess service(env(false));
  EXPECT_EQ(post(service, "off-1", "installing"), 202u);
  auto metrics = service.request("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.body.find("quellhaven_spool"), std::string::npos) << metrics.body;
  store_->faults().set({.failStatus = 503});
  EXPECT_EQ(post(service, "off-2", "installing"), 502u);
  EXPECT_FALSE(fs::exists(spoolDir_));
  EXPECT_EQ(service.output().find("spool"), std::string::npos) << service.output();
}

TEST_F(SpoolServiceTest, ReportsAcceptedWhileTheStoreIsDownAreStoredOnceEachWhenItIsBack) {
  ServiceProcess service(env());
  EXPECT_TRUE(service.process().waitForOutput("INFO: spool on in " + spoolDir_.string() + ": 0 reports queued", 5s))
      << service.output();
  constexpr int kInstallations = 20;
  for (int i = 0; i < kInstallations; ++i) {
    ASSERT_EQ(post(service, fmt::format("down-{}", i), "installing"), 202u);
    ASSERT_EQ(post(service, fmt::format("down-{}", i), i % 2 ? "failed" : "sucess"), 202u);
  }
  // No store at all: /metrics shows the queue alone.
  auto down = service.request("GET", "/metrics");
  EXPECT_EQ(down.status, 200u);
  EXPECT_EQ(metric(service, "quellhaven_spool_pending"), std::to_string(2 * kInstallations)) << down.body;
  startStore();
  ASSERT_TRUE(eventually([&] { return stored("down-") == kInstallations; })) << service.output();
  EXPECT_EQ(stored("down-", "sucess"), kInstallations / 2);
  EXPECT_EQ(stored("down-", "failed"), kInstallations / 2);
  EXPECT_TRUE(eventually([&] { return metric(service, "quellhaven_spool_pending") == "0"; }));
  EXPECT_EQ(metric(service, "quellhaven_spool_dead_letters_total"), "0");
  EXPECT_NE(service.output().find("WARN: spool delivery failed"), std::string::npos) << service.output();
}

TEST_F(SpoolServiceTest, WhatAKilledServiceQueuedIsDeliveredByTheNextOne) {
  startStore();
  store_->faults().set({.failStatus = 503});
  constexpr int kReports = 30;
  {
    ServiceProcess first(env());
    for (int i = 0; i < kReports; ++i) ASSERT_EQ(post(first, fmt::format("killed-{}", i), "installing"), 202u);
    // The installation counts fail with the store; the queue still shows.
    EXPECT_EQ(metric(first, "quellhaven_spool_pending"), std::to_string(kReports));
    EXPECT_EQ(first.request("GET", "/metrics").body.find("telemetry_installs_total"), std::string::npos);
    first.process().kill();
  }
  store_->faults().set({});
  EXPECT_EQ(stored("killed-"), 0);
  ServiceProcess second(env());
  EXPECT_TRUE(second.process().waitForOutput(fmt::format("{} reports queued", kReports), 5s)) << second.output();
  ASSERT_TRUE(eventually([&] { return stored("killed-") == kReports; })) << second.output();
  EXPECT_TRUE(eventually([&] { return metric(second, "quellhaven_spool_pending") == "0"; }));
}

TEST_F(SpoolServiceTest, ASecondProcessOnTheSameFolderRefusesToStart) {
  startStore();
  ServiceProcess first(env());
  auto settings = env();
  settings["LISTEN_ADDR"] = fmt::format("127.0.0.1:{}", testing::freeLoopbackPort());
  testing::ChildProcess second(QH_SERVICE_BINARY, {}, settings);
  EXPECT_EQ(second.waitExit(10s), std::optional<int>(1));
  EXPECT_NE(second.output().find("spool folder " + spoolDir_.string() + " is in use by another process"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(post(first, "lock-1", "installing"), 202u);
}

TEST_F(SpoolServiceTest, AFullSpoolAnswers503WithRetryAfterAndDropsNothing) {
  auto settings = env();
  // Room for a few reports only.
  settings["SPOOL_MAX_BYTES"] = "1000";
  ServiceProcess service(settings);
  int accepted = 0;
  testing::TimedAnswer refused;
  for (int i = 0; i < 20; ++i) {
    auto answer = service.request("POST", "/telemetry", testing::reportJson(fmt::format("full-{}", i), "installing"));
    if (answer.status == 202) {
      ++accepted;
      continue;
    }
    refused = answer;
    break;
  }
  ASSERT_GT(accepted, 0);
  ASSERT_EQ(refused.status, 503u) << refused.body;
  EXPECT_EQ(refused.body, "spool full\n");
  EXPECT_EQ(refused.response[boost::beast::http::field::retry_after], "30");
  EXPECT_EQ(post(service, "full-again", "installing"), 503u);
  auto output = service.output();
  std::size_t first = output.find("WARN: spool full");
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find("WARN: spool full", first + 1), std::string::npos) << output;

  startStore();
  ASSERT_TRUE(eventually([&] { return stored("full-") == accepted; })) << service.output();
  EXPECT_TRUE(eventually([&] { return post(service, "full-after", "installing") == 202u; }));
}

TEST_F(SpoolServiceTest, ARefusedReportGoesToTheDeadLettersAndTheRestAreStored) {
  startStore();
  ServiceProcess service(env());
  // A final report of a never-seen installation whose random_id no lookup can carry.
  ASSERT_EQ(post(service, "dead-it's", "failed"), 202u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post(service, fmt::format("dead-ok-{}", i), "installing"), 202u);
  ASSERT_TRUE(eventually([&] { return stored("dead-ok-") == 5; })) << service.output();
  EXPECT_TRUE(eventually([&] { return metric(service, "quellhaven_spool_dead_letters_total") == "1"; }));
  const std::string warning =
      "WARN: report dead-it's refused by the store, kept in the dead letters: cannot find record to update";
  EXPECT_TRUE(service.process().waitForOutput(warning, 5s)) << service.output();

  // The operator's script lists it at any time, and puts it back in the queue once the
  // service has stopped; the next start tries it again.
  auto script = [this](std::vector<std::string> args) {
    args.insert(args.begin(), {QH_SOURCE_DIR "/scripts/spool-dead-letters.sh"});
    auto child = std::make_unique<testing::ChildProcess>("/bin/bash", args,
                                                         std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    auto status = child->waitExit(10s);
    return std::make_pair(status.value_or(-1), child->output());
  };
  auto [listed, listing] = script({"list", spoolDir_.string()});
  EXPECT_EQ(listed, 0) << listing;
  EXPECT_NE(listing.find("dead-it's"), std::string::npos) << listing;
  EXPECT_NE(listing.find("random_id holds a quote"), std::string::npos) << listing;
  auto [refusedWhileRunning, refusal] = script({"replay", spoolDir_.string()});
  EXPECT_EQ(refusedWhileRunning, 1) << refusal;
  EXPECT_NE(refusal.find("spool.lock"), std::string::npos) << refusal;
  service.process().kill();
  auto [replayed, replay] = script({"replay", spoolDir_.string()});
  EXPECT_EQ(replayed, 0) << replay;
  EXPECT_NE(replay.find("1 reports back in the queue"), std::string::npos) << replay;

  ServiceProcess next(env());
  EXPECT_TRUE(next.process().waitForOutput("1 reports queued", 5s)) << next.output();
  EXPECT_TRUE(next.process().waitForOutput(warning, 10s)) << next.output();
}

TEST_F(SpoolServiceTest, SigtermStopsDeliveryAndLeavesTheQueueForTheNextStart) {
  startStore();
  store_->faults().set({.failStatus = 503});
  ServiceProcess service(env());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post(service, fmt::format("term-{}", i), "installing"), 202u);
  ::kill(service.process().pid(), SIGTERM);
  EXPECT_EQ(service.process().waitExit(15s), std::optional<int>(0)) << service.output();
  store_->faults().set({});
  EXPECT_EQ(stored("term-"), 0);
  ServiceProcess next(env());
  EXPECT_TRUE(next.process().waitForOutput("10 reports queued", 5s)) << next.output();
  EXPECT_TRUE(eventually([&] { return stored("term-") == 10; })) << next.output();
}

// With the store's batch API off the service falls back to one request per report, and says
// so: its absence with the API on shows that the batches went through.
TEST_F(SpoolServiceTest, BatchesKeepTheUpsertRules) {
  for (bool storeTakesBatches : {true, false}) {
    SCOPED_TRACE(storeTakesBatches ? "batch API on" : "batch API off");
    stopStore();
    fs::remove_all(folder_ / "store.db");
    startStore(storeTakesBatches);
    auto settings = env();
    settings["PB_BATCH"] = "true";
    settings["SPOOL_DIR"] = (folder_ / (storeTakesBatches ? "spool-on" : "spool-off")).string();
    ServiceProcess service(settings);
    // Some installations are stored before the batches: their creates there fail as duplicates.
    constexpr int kEarly = 10;
    for (int i = 0; i < kEarly; ++i) ASSERT_EQ(post(service, fmt::format("batch-{}", i), "installing"), 202u);
    ASSERT_TRUE(eventually([&] { return stored("batch-") == kEarly; })) << service.output();
    // The rest queue up while the store fails, so that they go in batches.
    store_->faults().set({.failStatus = 503});
    constexpr int kInstallations = 60;
    for (int i = 0; i < kInstallations; ++i) {
      const std::string id = fmt::format("batch-{}", i);
      ASSERT_EQ(post(service, id, "installing"), 202u);
      ASSERT_EQ(post(service, id, "sucess"), 202u);
      // A late repeat of "installing" must not undo the final status.
      if (i % 3 == 0) {
        ASSERT_EQ(post(service, id, "installing"), 202u);
      }
    }
    store_->faults().set({});
    ASSERT_TRUE(eventually([&] { return metric(service, "quellhaven_spool_pending") == "0"; })) << service.output();
    EXPECT_EQ(stored("batch-"), kInstallations);
    EXPECT_EQ(stored("batch-", "sucess"), kInstallations);
    EXPECT_EQ(metric(service, "quellhaven_spool_dead_letters_total"), "0");
    EXPECT_EQ(service.output().find("delivering those reports one by one") != std::string::npos, !storeTakesBatches)
        << service.output();
  }
}

}  // namespace
}  // namespace quellhaven

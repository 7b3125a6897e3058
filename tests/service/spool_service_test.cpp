// The service binary with the spool on (SPOOL_DIR), against PocketBase: reports
// accepted while the store is down, refuses, or the service is killed are stored once each
// afterwards; a second process on the folder is refused; a full queue answers 503; refusals
// go to the dead letters; batches keep the upsert rules; with the spool off nothing changes.
#include "support/service_process.hpp"

#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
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

class SpoolServiceTest : public ::testing::Test {
 protected:
  SpoolServiceTest() {
    char pattern[] = "/tmp/qh-spool-service-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    spoolDir_ = folder_ / "spool";
  }
  ~SpoolServiceTest() override { fs::remove_all(folder_); }

  void SetUp() override {
    pb_.start();
    pb_.clearRecords();
    pb_.proxy().set({});
  }
  // The server is shared: running, with no faults, its batch API off and the collection's own
  // fields, as the next test expects it.
  void TearDown() override {
    pb_.start();
    pb_.proxy().set({});
    pb_.setBatch(false);
    if (originalFields_) patchFields(*originalFields_);
  }

  // An operator's stricter collection: `field` takes at most `max` characters.
  void limitField(const std::string& field, std::int64_t max) {
    auto collection = pb_.admin(boost::beast::http::verb::get, collectionPath());
    ASSERT_EQ(collection.status, 200u) << collection.body;
    boost::json::array fields = collection.json.at("fields").as_array();
    originalFields_ = fields;
    for (auto& entry : fields) {
      if (entry.at("name").as_string() == field) entry.as_object()["max"] = max;
    }
    patchFields(fields);
  }
  void patchFields(const boost::json::array& fields) {
    auto patched = pb_.admin(boost::beast::http::verb::patch, collectionPath(),
                             boost::json::serialize(boost::json::object{{"fields", fields}}));
    EXPECT_EQ(patched.status, 200u) << patched.body;
  }
  static std::string collectionPath() {
    return std::string("/api/collections/") + testing::PocketBaseServer::kCollection;
  }

  std::map<std::string, std::string> env(bool spool = true) const {
    auto settings = pb_.serviceEnv();
    settings.insert({{"UPSTREAM_TIMEOUT_MS", "2000"}, {"RATE_LIMIT_RPM", "0"}});
    if (spool) settings["SPOOL_DIR"] = spoolDir_.string();
    return settings;
  }
  // Past the proxy: while PocketBase is stopped its port refuses connections.
  std::map<std::string, std::string> directEnv() const {
    auto settings = env();
    settings["PB_URL"] = pb_.directURL();
    return settings;
  }

  static unsigned post(const ServiceProcess& service, const std::string& randomID, const std::string& status) {
    return service.request("POST", "/telemetry", testing::reportJson(randomID, status)).status;
  }

  // Records whose random_id contains `prefix`, with `status` when not empty; -1 when the
  // store cannot be asked.
  std::int64_t stored(const std::string& prefix, const std::string& status = "") {
    if (!pb_.running()) return -1;
    std::string filter = "random_id~" + testing::filterLiteral(prefix);
    if (!status.empty()) filter += "&&status=" + testing::filterLiteral(status);
    return pb_.countRecords(filter);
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

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  std::optional<boost::json::array> originalFields_;
  fs::path folder_;
  fs::path spoolDir_;
};

TEST_F(SpoolServiceTest, WithTheSpoolOffReportsAreAnsweredAfterTheStoreAsBefore) {
  ServiceProcess service(env(false));
  EXPECT_EQ(post(service, "off-1", "installing"), 202u);
  auto metrics = service.request("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.body.find("quellhaven_spool"), std::string::npos) << metrics.body;
  pb_.proxy().set({.failStatus = 503});
  EXPECT_EQ(post(service, "off-2", "installing"), 502u);
  EXPECT_FALSE(fs::exists(spoolDir_));
  EXPECT_EQ(service.output().find("spool"), std::string::npos) << service.output();
}

TEST_F(SpoolServiceTest, ReportsAcceptedWhileTheStoreIsDownAreStoredOnceEachWhenItIsBack) {
  pb_.stop();  // an outage: back later on the same port and data
  ServiceProcess service(directEnv());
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
  pb_.start();
  ASSERT_TRUE(eventually([&] { return stored("down-") == kInstallations; })) << service.output();
  // The final reports follow their creates: the statuses are final once the queue is empty.
  EXPECT_TRUE(eventually([&] { return metric(service, "quellhaven_spool_pending") == "0"; }));
  EXPECT_EQ(stored("down-", "sucess"), kInstallations / 2);
  EXPECT_EQ(stored("down-", "failed"), kInstallations / 2);
  EXPECT_EQ(metric(service, "quellhaven_spool_dead_letters_total"), "0");
  EXPECT_NE(service.output().find("WARN: spool delivery failed"), std::string::npos) << service.output();
}

TEST_F(SpoolServiceTest, WhatAKilledServiceQueuedIsDeliveredByTheNextOne) {
  pb_.proxy().set({.failStatus = 503});
  constexpr int kReports = 30;
  {
    ServiceProcess first(env());
    for (int i = 0; i < kReports; ++i) ASSERT_EQ(post(first, fmt::format("killed-{}", i), "installing"), 202u);
    // The installation counts fail with the store; the queue still shows.
    EXPECT_EQ(metric(first, "quellhaven_spool_pending"), std::to_string(kReports));
    EXPECT_EQ(first.request("GET", "/metrics").body.find("telemetry_installs_total"), std::string::npos);
    first.process().kill();
  }
  pb_.proxy().set({});
  EXPECT_EQ(stored("killed-"), 0);
  ServiceProcess second(env());
  EXPECT_TRUE(second.process().waitForOutput(fmt::format("{} reports queued", kReports), 5s)) << second.output();
  ASSERT_TRUE(eventually([&] { return stored("killed-") == kReports; })) << second.output();
  EXPECT_TRUE(eventually([&] { return metric(second, "quellhaven_spool_pending") == "0"; }));
}

TEST_F(SpoolServiceTest, ASecondProcessOnTheSameFolderRefusesToStart) {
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
  pb_.stop();  // an outage: back later on the same port and data
  auto settings = directEnv();
  // Room for a few reports only: the empty files take about a quarter of it, the log up to another.
  settings["SPOOL_MAX_BYTES"] = "100000";
  ServiceProcess service(settings);
  int accepted = 0;
  testing::TimedAnswer refused;
  for (int i = 0; i < 1000; ++i) {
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

  pb_.start();
  ASSERT_TRUE(eventually([&] { return stored("full-") == accepted; })) << service.output();
  EXPECT_TRUE(eventually([&] { return post(service, "full-after", "installing") == 202u; }));
}

TEST_F(SpoolServiceTest, ARefusedReportGoesToTheDeadLettersAndTheRestAreStored) {
  // PocketBase itself refuses a report whose app name its collection no longer takes.
  limitField("nsapp", 8);
  if (HasFatalFailure()) return;
  ServiceProcess service(env());
  ASSERT_EQ(service.request("POST", "/telemetry",
                            R"({"random_id":"dead-long","type":"lxc","nsapp":"homeassistant","status":"failed",)"
                            R"("exit_code":1})")
                .status,
            202u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post(service, fmt::format("dead-ok-{}", i), "installing"), 202u);
  ASSERT_TRUE(eventually([&] { return stored("dead-ok-") == 5; })) << service.output();
  EXPECT_TRUE(eventually([&] { return metric(service, "quellhaven_spool_dead_letters_total") == "1"; }));
  EXPECT_EQ(stored("dead-long"), 0);
  const std::string warning = "WARN: report dead-long refused by the store, kept in the dead letters: ";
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
  EXPECT_NE(listing.find("dead-long"), std::string::npos) << listing;
  // With PocketBase's answer: which field, and why.
  EXPECT_NE(listing.find("nsapp"), std::string::npos) << listing;
  EXPECT_NE(listing.find("validation_max_text_constraint"), std::string::npos) << listing;
  auto [refusedWhileRunning, refusal] = script({"replay", spoolDir_.string()});
  EXPECT_EQ(refusedWhileRunning, 1) << refusal;
  EXPECT_NE(refusal.find("lock of the folder " + spoolDir_.string()), std::string::npos) << refusal;
  service.process().kill();
  auto [replayed, replay] = script({"replay", spoolDir_.string()});
  EXPECT_EQ(replayed, 0) << replay;
  EXPECT_NE(replay.find("1 reports back in the queue"), std::string::npos) << replay;

  ServiceProcess next(env());
  EXPECT_TRUE(next.process().waitForOutput("1 reports queued", 5s)) << next.output();
  EXPECT_TRUE(next.process().waitForOutput(warning, 10s)) << next.output();
}

TEST_F(SpoolServiceTest, SigtermStopsDeliveryAndLeavesTheQueueForTheNextStart) {
  pb_.proxy().set({.failStatus = 503});
  ServiceProcess service(env());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post(service, fmt::format("term-{}", i), "installing"), 202u);
  ::kill(service.process().pid(), SIGTERM);
  EXPECT_EQ(service.process().waitExit(15s), std::optional<int>(0)) << service.output();
  // The log was folded into spool.db before the process ended: the folder holds that alone.
  EXPECT_FALSE(fs::exists(spoolDir_ / "spool.db-wal")) << fs::file_size(spoolDir_ / "spool.db-wal");
  EXPECT_FALSE(fs::exists(spoolDir_ / "spool.db-shm"));
  pb_.proxy().set({});
  EXPECT_EQ(stored("term-"), 0);
  ServiceProcess next(env());
  EXPECT_TRUE(next.process().waitForOutput("10 reports queued", 5s)) << next.output();
  EXPECT_TRUE(eventually([&] { return stored("term-") == 10; })) << next.output();
}

// A setting that is not a whole number falls back to its default, and the start line shows the
// values in force.
TEST_F(SpoolServiceTest, TheStartLineNamesTheSettingsInForce) {
  struct Case {
    std::string maxBytes, batch;
    std::string wantBytes, wantBatch;
  };
  const Case cases[] = {
      {"1e9", "true", std::to_string(std::int64_t{1} << 30), "batches on"},  // not 1 byte
      {"5000000", "no", "5000000", "batches off"},
  };
  for (const Case& c : cases) {
    auto settings = env();
    settings["SPOOL_MAX_BYTES"] = c.maxBytes;
    settings["PB_BATCH"] = c.batch;
    ServiceProcess service(settings);
    const std::string start = "INFO: spool on in " + spoolDir_.string() + ": ";
    ASSERT_TRUE(service.process().waitForOutput(start, 5s)) << service.output();
    const std::string output = service.output();
    const std::string line = output.substr(output.find(start), output.find('\n', output.find(start)) - output.find(start));
    EXPECT_NE(line.find(" " + c.wantBytes), std::string::npos) << line;
    EXPECT_NE(line.find(c.wantBatch), std::string::npos) << line;
    EXPECT_EQ(post(service, "settings-" + c.maxBytes, "installing"), 202u);
  }
}

// With the store's batch API off the service falls back to one request per report, and says
// so: its absence with the API on shows that the batches went through.
TEST_F(SpoolServiceTest, BatchesKeepTheUpsertRules) {
  for (bool storeTakesBatches : {true, false}) {
    SCOPED_TRACE(storeTakesBatches ? "batch API on" : "batch API off");
    pb_.clearRecords();
    pb_.setBatch(storeTakesBatches);
    pb_.proxy().resetCounts();
    auto settings = env();
    settings["PB_BATCH"] = "true";
    settings["SPOOL_DIR"] = (folder_ / (storeTakesBatches ? "spool-on" : "spool-off")).string();
    ServiceProcess service(settings);
    // Some installations are stored before the batches: their creates there fail as duplicates.
    constexpr int kEarly = 10;
    for (int i = 0; i < kEarly; ++i) ASSERT_EQ(post(service, fmt::format("batch-{}", i), "installing"), 202u);
    ASSERT_TRUE(eventually([&] { return stored("batch-") == kEarly; })) << service.output();
    // The rest queue up while the store fails, so that they go in batches.
    pb_.proxy().set({.failStatus = 503});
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
    pb_.proxy().set({});
    ASSERT_TRUE(eventually([&] { return metric(service, "quellhaven_spool_pending") == "0"; })) << service.output();
    EXPECT_EQ(stored("batch-"), kInstallations);
    EXPECT_EQ(stored("batch-", "sucess"), kInstallations);
    EXPECT_EQ(metric(service, "quellhaven_spool_dead_letters_total"), "0");
    EXPECT_EQ(service.output().find("the store takes no batches") != std::string::npos, !storeTakesBatches)
        << service.output();
    // PocketBase itself took batches only with its batch API on.
    std::size_t batchesStored = 0;
    for (const auto& request : pb_.proxy().requests()) {
      if (request.method == "POST" && request.target == "/api/batch" && request.status == 200) ++batchesStored;
    }
    EXPECT_EQ(batchesStored > 0, storeTakesBatches) << batchesStored << " batches stored";
  }
}

}  // namespace
}  // namespace quellhaven

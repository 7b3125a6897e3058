// The spool's delivery against a real PocketBase: its batch API switched off (as in a new
// PocketBase) and its rate limiter on, the two answers a default or a guarded server gives; and
// the worker delivering through it while the fault proxy plays what PocketBase cannot (a rule
// refusing one report's text, a proxy's 404 page, answers that come after the deadline), or a
// scripted server never answers.
#include "spool/store_delivery.hpp"

#include "base/timeouts.hpp"
#include "spool/batch_request.hpp"
#include "spool/spool_worker.hpp"
#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/pocketbase_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quellhaven::spool {
namespace {

using namespace std::chrono_literals;
using testing::PocketBaseServer;

constexpr const char* kSignIn = "POST /api/collections/_dev_telemetry_service/auth-with-password";
constexpr const char* kBatch = "POST /api/batch";

std::vector<SpoolEntry> installing(const std::string& prefix, int count) {
  std::vector<SpoolEntry> entries;
  for (int i = 0; i < count; ++i) {
    const std::string id = prefix + std::to_string(i);
    entries.push_back(SpoolEntry{i + 1, id,
                                 R"({"random_id":")" + id + R"(","type":"lxc","nsapp":"nginx","status":"installing"})",
                                 0});
  }
  return entries;
}

std::size_t occurrences(const testing::CapturingLog& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<const SpoolEntry*> pointers(const std::vector<SpoolEntry>& entries) {
  std::vector<const SpoolEntry*> out;
  for (const auto& entry : entries) out.push_back(&entry);
  return out;
}

class StoreDeliveryTest : public ::testing::Test {
 protected:
  void start(testing::PocketBaseOptions options, std::chrono::milliseconds batchRetryInterval,
             std::chrono::milliseconds timeout = 10s, bool batches = true) {
    pb_ = std::make_unique<PocketBaseServer>(options);
    client_.connect(testing::StoreUnderTest::settingsFor(*pb_), 10s);
    ids_.emplace(log_.logger());
    delivery_.emplace(client_.pb(), *ids_, timeout, batches, log_.logger(), batchRetryInterval);
  }
  void TearDown() override { stopAll(); }
  // Everything start() and startWorker() made, gone; the next case starts again.
  void stopAll() {
    worker_.reset();
    queue_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    folder_.clear();
    pauses_.clear();
    heard_.clear();
    delivery_.reset();
    client_.disconnect();
  }

  // A queue of the test's own and a worker delivering it through delivery_ on the client's
  // loop; the queue's clock is nowMs_, so that set-aside reports fall due when the test says.
  void startWorker() {
    char pattern[] = "/tmp/qh-store-delivery-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    auto opened = SpoolStore::open(folder_, std::int64_t{1} << 30, log_.logger(), [this] { return nowMs_; });
    ASSERT_TRUE(opened) << opened.error().message;
    queue_ = std::move(*opened);
    worker_.emplace(*queue_, *delivery_, log_.logger(), client_.io().get_executor(), Backoff([] { return 1.0; }));
    worker_->setRecordWritten([this](std::string_view created) { heard_.emplace_back(created); });
  }
  void enqueue(const std::string& randomID, const std::string& status) {
    const std::string report = R"({"random_id":")" + randomID + R"(","type":"lxc","nsapp":"nginx","status":")" + status +
                               R"("})";
    ASSERT_EQ(client_.run(queue_->append(randomID, report)).value_or(AppendOutcome::failed), AppendOutcome::stored);
  }
  // Rounds with the pause after each (slept, but after the last), until none is due or
  // `rounds` have run.
  void deliver(int rounds = 100, std::chrono::milliseconds limit = 30s) {
    auto drain = [this, rounds]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < rounds; ++i) {
        RoundResult round = co_await worker_->runRound();
        if (round.empty()) break;
        auto pause = worker_->pauseAfter(round);
        if (pause.count() > 0 && i + 1 < rounds) co_await sleep(pause);
      }
      co_return true;
    };
    EXPECT_TRUE(client_.run(drain(), limit).value_or(false));
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds pause) {
    pauses_.push_back(pause);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::int64_t pending() { return queue_->counts().pending; }
  // How many queued reports are due now (the set-aside ones are not).
  std::size_t due() {
    auto read = client_.run(queue_->oldest(1000));
    return read && *read ? (*read)->size() : 0;
  }

  BatchAttempt batch(const std::vector<SpoolEntry>& entries) {
    return client_.run(delivery_->deliverBatch(pointers(entries)), 20s).value_or(BatchAttempt{});
  }

  std::unique_ptr<PocketBaseServer> pb_;
  testing::CapturingLog log_;
  testing::StoreUnderTest client_;
  std::optional<store::RecordIds> ids_;
  std::optional<StoreDelivery> delivery_;
  std::filesystem::path folder_;
  std::int64_t nowMs_ = 1'700'000'000'000;
  std::unique_ptr<SpoolStore> queue_;
  std::optional<SpoolWorker> worker_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> heard_;
};

// A new PocketBase answers /api/batch 403. That is no refused token: one sign-in, one batch
// request, then one request per report until the interval passes and a batch is tried again.
TEST_F(StoreDeliveryTest, BatchesSwitchedOffKeepTheTokenAndAreTriedAgainLater) {
  start({}, 1500ms);
  ASSERT_EQ(delivery_->batchLimit(), kBatchSize);
  auto entries = installing("off-", 3);
  BatchAttempt refused = batch(entries);
  EXPECT_EQ(refused.kind, BatchAttempt::Kind::unusable) << refused.answer;
  EXPECT_EQ(pb_->proxy().count(kSignIn), 1u) << "the token is kept";
  EXPECT_EQ(pb_->proxy().count(kBatch), 1u) << "the batch is not sent a second time";
  EXPECT_EQ(delivery_->batchLimit(), 0u) << "no batches for a while";
  EXPECT_EQ(occurrences(log_, "WARN: the store takes no batches"), 1u);

  for (const auto& entry : entries) {
    auto one = client_.run(delivery_->deliverOne(entry, store::WriteTry::first), 10s);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->verdict, Verdict::delivered) << one->answer;
  }

  // Turned on at the server: the next try after the interval takes a batch.
  pb_->setBatch(true);
  std::this_thread::sleep_for(1600ms);
  ASSERT_EQ(delivery_->batchLimit(), kBatchSize);
  BatchAttempt stored = batch(installing("on-", 3));
  EXPECT_EQ(stored.kind, BatchAttempt::Kind::stored) << stored.answer;
  EXPECT_EQ(occurrences(log_, "INFO: the store takes batches again"), 1u);
  EXPECT_EQ(occurrences(log_, "WARN: the store takes no batches"), 1u) << "said once";
  EXPECT_EQ(pb_->proxy().count(kSignIn), 1u);
  EXPECT_EQ(pb_->countRecords(), 6);
}

// PocketBase's rate limiter counts every item of a batch: 20 creates per 5 s. A batch of 30
// meets it at its 21st item and nothing of it is stored; later batches hold what passed.
TEST_F(StoreDeliveryTest, ARateLimitedBatchIsStoredWholeOnceItFits) {
  start({.batch = true, .rateLimits = true}, kBatchRetryInterval);
  auto entries = installing("limited-", 30);
  BatchAttempt limited = batch(entries);
  ASSERT_EQ(limited.kind, BatchAttempt::Kind::rateLimited) << limited.answer;
  EXPECT_EQ(limited.index, 20u);
  EXPECT_EQ(pb_->countRecords(), 0) << "a batch is one transaction";
  EXPECT_EQ(delivery_->batchLimit(), 20u);
  EXPECT_EQ(occurrences(log_, "WARN: the store's rate limiter refused item 21 of a batch"), 1u);

  // Once PocketBase's window has passed, a batch of what fits goes through whole.
  std::this_thread::sleep_for(5500ms);
  std::vector<SpoolEntry> fits(entries.begin(), entries.begin() + 20);
  BatchAttempt stored = batch(fits);
  EXPECT_EQ(stored.kind, BatchAttempt::Kind::stored) << stored.answer;
  EXPECT_EQ(pb_->countRecords(), 20);
}

// A proxy's rule refusing one installation's text with 403, every time, batches or not: every
// other installation is stored at once, the refused one waits set aside, and the store never
// saw the queue pause for it.
TEST_F(StoreDeliveryTest, AReportAProxyKeepsRefusingIsSetAsideAndTheRestAreStored) {
  for (bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "batches" : "one request each");
    start({.batch = batches}, kBatchRetryInterval, 10s, batches);
    startWorker();
    pb_->proxy().setInterceptor([](const testing::ProxiedRequest& request) -> std::optional<testing::ProxyAnswer> {
      if (request.body.find("blocked-0") == std::string::npos &&
          request.target.find("blocked-0") == std::string::npos) {
        return std::nullopt;
      }
      return testing::ProxyAnswer{403, "<html><body>Request blocked</body></html>", {{"Content-Type", "text/html"}}};
    });
    for (int i = 0; i < 30; ++i) {
      enqueue(i == 4 ? "blocked-0" : "open-" + std::to_string(i), "installing");
      if (i % 3 == 0) enqueue(i == 4 ? "blocked-0" : "open-" + std::to_string(i), "failed");
    }
    deliver(10);
    EXPECT_EQ(pb_->countRecords(), 29);
    EXPECT_EQ(pb_->countRecords("status='failed'"), 10);
    EXPECT_EQ(pending(), 1) << "the refused report, set aside";
    EXPECT_EQ(due(), 0u) << "not due before its own pause is over";
    EXPECT_EQ(queue_->counts().deadLetters, 0);
    EXPECT_TRUE(pauses_.empty()) << "the queue never waited for it";
    stopAll();
  }
}

// A proxy answering its own 404 page while the store behind it is redeployed: no report is
// refused for it, and all are stored once the store is back. The collection itself missing
// (PocketBase's own answer) is final only for a collection that never took a delivery; one that
// did a moment ago is being set up again, and its reports wait.
TEST_F(StoreDeliveryTest, NotFoundIsFinalOnlyWhenPocketBaseSaysSoOfACollectionNeverWritten) {
  start({}, kBatchRetryInterval, 10s, false);
  startWorker();
  pb_->proxy().setInterceptor([](const testing::ProxiedRequest& request) -> std::optional<testing::ProxyAnswer> {
    if (request.target.find("/records") == std::string::npos) return std::nullopt;
    return testing::ProxyAnswer{404, "<html><body><h1>404 Not Found</h1>nginx</body></html>", {{"Content-Type", "text/html"}}};
  });
  for (int i = 0; i < 20; ++i) {
    enqueue("redeploy-" + std::to_string(i), "installing");
    enqueue("redeploy-" + std::to_string(i), "sucess");
  }
  deliver(3);
  EXPECT_EQ(queue_->counts().deadLetters, 0);
  pb_->proxy().setInterceptor({});
  deliver();
  EXPECT_EQ(pb_->countRecords("status='sucess'"), 20);
  EXPECT_EQ(pending(), 0);

  // The collection renamed away (PocketBase answers its own 404) right after it took those.
  const std::string collection = std::string("/api/collections/") + PocketBaseServer::kCollection;
  auto rename = [&](const std::string& from, const std::string& to) {
    auto renamed = pb_->admin(boost::beast::http::verb::patch, from,
                              boost::json::serialize(boost::json::object{{"name", to}}));
    ASSERT_EQ(renamed.status, 200u) << renamed.body;
  };
  rename(collection, "moved_away");
  enqueue("moved-0", "installing");
  deliver(2);
  EXPECT_EQ(queue_->counts().deadLetters, 0) << "written lately: it waits";
  rename("/api/collections/moved_away", PocketBaseServer::kCollection);
  deliver();
  EXPECT_EQ(pb_->countRecords("random_id='moved-0'"), 1);

  // A service that never wrote to a collection PocketBase says is missing refuses for good.
  stopAll();
  auto settings = testing::StoreUnderTest::settingsFor(*pb_);
  settings.TargetCollection = "no_such_collection";
  client_.connect(settings, 10s);
  delivery_.emplace(client_.pb(), *ids_, 10s, false, log_.logger());
  startWorker();
  enqueue("nowhere-0", "installing");
  deliver(1);
  EXPECT_EQ(queue_->counts().deadLetters, 1);
}

// The collection names its own records (it refuses the derived ids), and the store carries a
// create out but answers after the deadline: the retried "installing" report looks its
// random_id up and finds what the first try wrote. One record each, however often tried.
TEST_F(StoreDeliveryTest, ARetriedCreateOfStoreNamedRecordsMakesNoSecondRecord) {
  start({}, kBatchRetryInterval, 400ms, false);
  // Ids of 16 characters: the derived ones (15) are refused.
  const std::string collection = std::string("/api/collections/") + PocketBaseServer::kCollection;
  auto current = pb_->admin(boost::beast::http::verb::get, collection);
  ASSERT_EQ(current.status, 200u) << current.body;
  boost::json::array fields = current.json.at("fields").as_array();
  for (auto& field : fields) {
    if (field.at("name").as_string() != "id") continue;
    field.as_object()["min"] = 16;
    field.as_object()["max"] = 16;
    field.as_object()["autogeneratePattern"] = "[a-z0-9]{16}";
  }
  auto patched = pb_->admin(boost::beast::http::verb::patch, collection,
                            boost::json::serialize(boost::json::object{{"fields", fields}}));
  ASSERT_EQ(patched.status, 200u) << patched.body;
  startWorker();
  enqueue("named-first", "installing");
  deliver(1);
  ASSERT_FALSE(ids_->derived()) << log_.text();

  constexpr int kInstallations = 12;
  for (int i = 0; i < kInstallations; ++i) enqueue("named-" + std::to_string(i), "installing");
  pb_->proxy().set({.lateAnswerMs = 1200});
  deliver(1);
  EXPECT_EQ(pending(), kInstallations) << "every create timed out";
  pb_->proxy().set({});
  deliver();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(pb_->countRecords("random_id~'named-'"), kInstallations + 1);
  EXPECT_GE(pb_->proxy().count("GET /api/collections/" + std::string(PocketBaseServer::kCollection) + "/records"),
            static_cast<std::size_t>(kInstallations))
      << "each repeat looked first";
}

// With UPSTREAM_TIMEOUT_MS=0 the service's requests have no deadline of their own, but the
// worker's do: a store that never answers cannot hold it.
TEST_F(StoreDeliveryTest, ADeliveryIsBoundedEvenWhenTheSettingSaysNoTimeout) {
  testing::FakeHttpServer silent;
  silent.setHandler([](const testing::RecordedRequest& request) {
    if (request.target.find("auth-with-password") != std::string::npos) {
      return testing::FakeAnswer::json(200, R"({"token":"tok"})");
    }
    return testing::FakeAnswer::hang();
  });
  client_.connect(testing::StoreUnderTest::settingsFor(silent.baseURL()), 0s);
  ids_.emplace(log_.logger());
  delivery_.emplace(client_.pb(), *ids_, 0s, true, log_.logger(), kBatchRetryInterval, StoreDelivery::Clock{}, 300ms);
  auto entries = installing("silent-", 2);
  auto one = client_.run(delivery_->deliverOne(entries[0], store::WriteTry::first), 5s);
  ASSERT_TRUE(one) << "the delivery hung";
  EXPECT_EQ(one->verdict, Verdict::retry);
  auto batch = client_.run(delivery_->deliverBatch(pointers(entries)), 5s);
  ASSERT_TRUE(batch) << "the batch hung";
  EXPECT_EQ(batch->kind, BatchAttempt::Kind::retry);
  // The bound for the setting 0 is the service's own, not none.
  EXPECT_GT(timeouts::kSpoolDelivery, std::chrono::seconds(0));
}

// PocketBase takes 3 batches a second: after the first round (3 of 8 stored) the worker sends
// 3 at once and paces its rounds to the window, so the limiter refuses hardly any more, and
// the pause never climbs.
TEST_F(StoreDeliveryTest, RateLimitedBatchesGoAtTheStoresPace) {
  start({.batch = true}, kBatchRetryInterval);
  auto limited = pb_->admin(
      boost::beast::http::verb::patch, "/api/settings",
      R"({"rateLimits":{"enabled":true,"rules":[{"label":"*:auth","duration":3,"maxRequests":2},)"
      R"({"label":"*:create","duration":1,"maxRequests":100000},{"label":"/api/batch","duration":1,"maxRequests":3},)"
      R"({"label":"/api/","duration":1,"maxRequests":100000}]}})");
  ASSERT_EQ(limited.status, 200u) << limited.body;
  startWorker();
  constexpr int kReports = 1000;
  for (int i = 0; i < kReports; ++i) enqueue("paced-" + std::to_string(i), "installing");
  pb_->proxy().resetCounts();
  deliver(100, 40s);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(pb_->countRecords(), kReports);
  EXPECT_EQ(worker_->batchesAtOnce(), 3u);
  std::size_t refused = 0;
  for (const auto& request : pb_->proxy().requests()) refused += request.status == 429 ? 1 : 0;
  // The first round's 5, and now and then a round that meets the end of a window (sending 8 at
  // once every round, 5 of each would be refused: about 30 here).
  EXPECT_LE(refused, 10u) << "batches sent: " << pb_->proxy().count(kBatch);
  for (auto pause : pauses_) EXPECT_LE(pause, kRateLimitedRoundInterval);
  EXPECT_EQ(queue_->counts().deadLetters, 0);
}

// The hook hears each delivered record's "created" as PocketBase stored it, from one request
// per report and from batches.
TEST_F(StoreDeliveryTest, TheHookHearsTheStoredRecordsCreated) {
  for (bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "batches" : "one request each");
    start({.batch = batches}, kBatchRetryInterval, 10s, batches);
    startWorker();
    for (int i = 0; i < 4; ++i) enqueue("heard-" + std::to_string(i), "installing");
    deliver();
    for (int i = 0; i < 4; ++i) enqueue("heard-" + std::to_string(i), "failed");
    deliver();
    std::vector<std::string> stored;
    for (const auto& record : pb_->listRecords()) stored.emplace_back(record.at("created").as_string());
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored.size(), 4u);
    std::vector<std::string> heard = heard_;
    std::sort(heard.begin(), heard.end());
    std::vector<std::string> expected;
    for (const auto& created : stored) expected.insert(expected.end(), 2, created);  // the create and the update
    EXPECT_EQ(heard, expected);
    stopAll();
  }
}

}  // namespace
}  // namespace quellhaven::spool

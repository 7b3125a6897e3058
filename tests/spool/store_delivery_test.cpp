// The spool's delivery against a real PocketBase: its batch API switched off (as in a new
// PocketBase) and its rate limiter on, the two answers a default or a guarded server gives.
#include "spool/store_delivery.hpp"

#include "spool/batch_request.hpp"
#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/store_under_test.hpp"

#include <gtest/gtest.h>

#include <memory>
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
  void start(testing::PocketBaseOptions options, std::chrono::milliseconds batchRetryInterval) {
    pb_ = std::make_unique<PocketBaseServer>(options);
    client_.connect(testing::StoreUnderTest::settingsFor(*pb_), 10s);
    ids_.emplace(log_.logger());
    delivery_.emplace(client_.pb(), *ids_, 10s, true, log_.logger(), batchRetryInterval);
  }
  void TearDown() override {
    delivery_.reset();
    client_.disconnect();
  }

  BatchAttempt batch(const std::vector<SpoolEntry>& entries) {
    return client_.run(delivery_->deliverBatch(pointers(entries)), 20s).value_or(BatchAttempt{});
  }

  std::unique_ptr<PocketBaseServer> pb_;
  testing::CapturingLog log_;
  testing::StoreUnderTest client_;
  std::optional<store::RecordIds> ids_;
  std::optional<StoreDelivery> delivery_;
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
    auto one = client_.run(delivery_->deliverOne(entry), 10s);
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

}  // namespace
}  // namespace quellhaven::spool

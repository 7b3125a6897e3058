// Seeding the record table: how many records, their spread in time, the mix of values, and
// their ids as the service derives them.
#include "collections.hpp"
#include "seed.hpp"

#include "devstore.hpp"
#include "record_id.hpp"
#include "schema.hpp"
#include "store/record_ids.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {
namespace {

using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::time_point(1709892000000ms);  // 2024-03-08 10:00:00Z

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(":memory:", 100ms);
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    auto collections = loadCollections(defaultCollectionsPath(), "_dev_telemetry_data", "_dev_telemetry_service");
    ASSERT_TRUE(collections) << collections.error().message;
    schema_ = collections->records;
    table_.emplace("_dev_telemetry_data", schema_);
    ASSERT_TRUE(table_->ensure(*db_));
  }

  // Every record of the table, newest first, and the total the store counted.
  std::vector<Record> listAll(std::int64_t& total) {
    auto parsed = parseListQuery(QueryParams::parse("sort=-created&perPage=1000"), table_->columns());
    EXPECT_TRUE(parsed);
    std::vector<Record> all;
    if (!parsed) return all;
    for (std::int64_t page = 1;; ++page) {
      parsed->page = page;
      auto listed = table_->list(*db_, *parsed);
      EXPECT_TRUE(listed);
      if (!listed) break;
      total = listed->totalItems;
      if (listed->items.empty()) break;
      for (Record& r : listed->items) all.push_back(std::move(r));
    }
    return all;
  }

  std::string text(const Record& r, std::string_view field) const {
    return std::get<std::string>(r.values[*schema_.find(field)]);
  }

  std::unique_ptr<Database> db_;
  Schema schema_;
  std::optional<RecordTable> table_;
};

TEST_F(SeedTest, AddsVariedRecordsSpreadOverTheSpan) {
  ASSERT_TRUE(seedRecords(*db_, *table_, 5000, 20h, kNow));

  std::int64_t total = 0;
  auto records = listAll(total);
  ASSERT_FALSE(records.empty());
  std::map<std::string, int> statuses;
  std::set<std::string> apps;
  for (const Record& r : records) {
    ++statuses[text(r, "status")];
    apps.insert(text(r, "nsapp"));
  }
  EXPECT_EQ(total, 5000);
  EXPECT_EQ(records.front().created, "2024-03-08 10:00:00.000Z");
  EXPECT_GT(records.back().created, "2024-03-07 14:00:00.000Z");
  EXPECT_LT(records.back().created, "2024-03-07 14:01:00.000Z");
  for (const char* status : {"sucess", "failed", "installing", "unknown"}) EXPECT_GT(statuses[status], 100) << status;
  EXPECT_GE(apps.size(), 20u);
}

// The store names the records it seeds as the service's store client names an installation's
// record, so the service's final report for a seeded installation updates it in one request.
TEST_F(SeedTest, NamesEachRecordAfterItsRandomIdAsTheServiceDoes) {
  ASSERT_TRUE(seedRecords(*db_, *table_, 300, 1h, kNow));
  std::int64_t total = 0;
  auto records = listAll(total);
  ASSERT_EQ(records.size(), 300u);
  EXPECT_EQ(text(records.front(), "random_id"), "seed-00000000");
  std::set<std::string> randomIds;
  for (const Record& r : records) {
    const std::string randomId = text(r, "random_id");
    randomIds.insert(randomId);
    EXPECT_EQ(r.id, store::recordIdFor(randomId)) << randomId;
  }
  EXPECT_EQ(randomIds.size(), 300u);
}

TEST(DerivedRecordIdTest, MatchesTheServicesRule) {
  for (std::string_view randomId : {"", "3f1c9a52", "seed-00000000", "demo-1734500000-1-4242", "ünïcode ✓",
                                    "a-random-id-of-sixty-four-bytes-a-random-id-of-sixty-four-bytes-"}) {
    const std::string id = derivedRecordId(randomId);
    EXPECT_TRUE(isRecordId(id)) << randomId << ": " << id;
    EXPECT_EQ(id, store::recordIdFor(randomId)) << randomId;
  }
  EXPECT_NE(derivedRecordId("seed-00000000"), derivedRecordId("seed-00000001"));
}

// The demo's store starts on the same file every time: seeding again keeps one record per
// installation, dated from the new start, with the same values.
TEST_F(SeedTest, SeedingAgainReplacesTheSeededRecords) {
  ASSERT_TRUE(seedRecords(*db_, *table_, 400, 30 * 24h, kNow));
  std::int64_t total = 0;
  auto first = listAll(total);
  ASSERT_EQ(first.size(), 400u);

  ASSERT_TRUE(seedRecords(*db_, *table_, 400, 30 * 24h, kNow + 26h));
  auto again = listAll(total);
  EXPECT_EQ(total, 400);
  ASSERT_EQ(again.size(), 400u);
  EXPECT_EQ(again.front().created, "2024-03-09 12:00:00.000Z");
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].id, first[i].id) << i;
    EXPECT_EQ(again[i].values, first[i].values) << i;
    EXPECT_GT(again[i].created, first[i].created) << i;
  }
}

// A month of history, as scripts/run.sh --demo seeds it: every one of the last 30 days holds
// records, about as many each.
TEST_F(SeedTest, AMonthsSpanFillsEveryDay) {
  ASSERT_TRUE(seedRecords(*db_, *table_, 2400, 30 * 24h, kNow));
  std::int64_t total = 0;
  std::map<std::string, int> perDay;
  for (const Record& r : listAll(total)) ++perDay[r.created.substr(0, 10)];
  EXPECT_EQ(total, 2400);
  EXPECT_EQ(perDay.begin()->first, "2024-02-07");
  EXPECT_EQ(perDay.rbegin()->first, "2024-03-08");
  ASSERT_EQ(perDay.size(), 31u);  // 30 whole days back from 10:00 touch 31 dates
  for (auto it = std::next(perDay.begin()); it != std::prev(perDay.end()); ++it) {
    EXPECT_GE(it->second, 79) << it->first;
    EXPECT_LE(it->second, 81) << it->first;
  }
}

}  // namespace
}  // namespace quellhaven::devstore

// Seeding the record table: how many records, their spread in time and the mix of values.
#include "collections.hpp"
#include "seed.hpp"

#include "devstore.hpp"
#include "schema.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quellhaven::devstore {
namespace {

using namespace std::chrono_literals;

// The clock is fixed and the database lives in memory, so the table starts empty and the time
// bounds can be written out as literals. Rows are read back through the same query parser and list
// call that serve paged listings.
TEST(SeedTest, AddsVariedRecordsSpreadOverTheSpan) {
  auto db = Database::open(":memory:", 100ms);
  ASSERT_TRUE(db.has_value());
  auto collections = loadCollections(defaultCollectionsPath(), "_dev_telemetry_data", "_dev_telemetry_service");
  ASSERT_TRUE(collections) << collections.error().message;
  RecordTable table("_dev_telemetry_data", collections->records);
  ASSERT_TRUE(table.ensure(**db));
  const auto now = std::chrono::system_clock::time_point(1709892000000ms);  // 2024-03-08 10:00:00Z
  ASSERT_TRUE(seedRecords(**db, table, 5000, 20h, now));

  auto parsed = parseListQuery(QueryParams::parse("sort=-created&perPage=1000"), table.columns());
  ASSERT_TRUE(parsed);
  std::map<std::string, int> statuses;
  std::set<std::string> apps;
  std::string newest, oldest;
  std::int64_t total = 0;
  // Pages are read until an empty one: at 1000 rows each, 5000 records fill pages 1 to 5 and page
  // 6 ends the loop. The total must be right even on that empty page, since its value is the one
  // kept.
  for (std::int64_t page = 1;; ++page) {
    parsed->page = page;
    auto listed = table.list(**db, *parsed);
    ASSERT_TRUE(listed);
    total = listed->totalItems;
    if (listed->items.empty()) break;
    for (const Record& r : listed->items) {
      // Rows come newest first, so the first row seen is the newest and the last one written to
      // `oldest` is the oldest.
      if (newest.empty()) newest = r.created;
      oldest = r.created;
      ++statuses[std::get<std::string>(r.values[*collections->records.find("status")])];
      apps.insert(std::get<std::string>(r.values[*collections->records.find("nsapp")]));
    }
  }
  EXPECT_EQ(total, 5000);
  EXPECT_EQ(newest, "2024-03-08 10:00:00.000Z");
  // Twenty hours before 10:00 is 14:00 the day before. 5000 records over 72000 s average 14.4 s
  // apart, so the oldest must fall within the first minute. Fixed-width timestamps compare
  // correctly as strings.
  EXPECT_GT(oldest, "2024-03-07 14:00:00.000Z");
  EXPECT_LT(oldest, "2024-03-07 14:01:00.000Z");
  for (const char* status : {"sucess", "failed", "installing", "unknown"}) EXPECT_GT(statuses[status], 100) << status;
  EXPECT_GE(apps.size(), 20u);
}

}  // namespace
}  // namespace quellhaven::devstore

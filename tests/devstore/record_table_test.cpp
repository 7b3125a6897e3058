// The record table on a real SQLite database: stamps, paging, totals, sort, updates and a
// table made by an older schema.
#include "record_table.hpp"

#include "sqlite_db.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <unistd.h>

namespace quellhaven::devstore {
namespace {

using namespace std::chrono_literals;

// The order of the fields matters: a record's values are found by position, so values[0] is the
// name and values[1] the number throughout these tests. The index on (created, id) also decides
// how records with equal stamps are ordered.
Schema testSchema() {
  Schema schema;
  schema.fields = {{"name", FieldKind::Text}, {"n", FieldKind::Number}};
  schema.created = schema.updated = true;
  schema.indexes = {"CREATE INDEX IF NOT EXISTS `idx_things_created_id` ON `things` (`created`, `id`)"};
  return schema;
}

// Builds one slot per schema field. An absent argument leaves its slot empty, meaning "not given":
// an insert then stores the zero value, and an update keeps what is there.
RecordInput input(std::optional<std::string> name, std::optional<double> n) {
  RecordInput in;
  in.values.resize(2);
  if (name) in.values[0].emplace(std::in_place_type<std::string>, *name);
  if (n) in.values[1].emplace(std::in_place_type<double>, *n);
  return in;
}

// Runs the table on an in-memory database with a clock the tests control. The clock function reads
// now_ at each call, so a test moves time by changing that member between operations.
class RecordTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(":memory:", 100ms);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    table_ = std::make_unique<RecordTable>("things", testSchema(), [this] { return now_; });
    // The new database is empty, so the table has to be created before the first insert.
    ASSERT_TRUE(table_->ensure(*db_).has_value());
  }

  // A failed insert or a taken id marks the test as failed and gives an empty Record instead of
  // reading a missing one.
  Record insert(std::optional<std::string> name, std::optional<double> n) {
    auto outcome = table_->insert(*db_, input(std::move(name), n));
    EXPECT_TRUE(outcome.has_value() && outcome->record);
    return outcome.has_value() && outcome->record ? *outcome->record : Record{};
  }

  // Goes through the real query parser, so the queries are written as in a URL, percent-encoded.
  // The parser gets the table's columns, which decide what may be sorted or filtered by.
  ListPage list(const std::string& query) {
    auto parsed = parseListQuery(QueryParams::parse(query), table_->columns());
    EXPECT_TRUE(parsed.has_value()) << query;
    auto page = table_->list(*db_, *parsed);
    EXPECT_TRUE(page.has_value()) << query;
    return page.has_value() ? *page : ListPage{};
  }

  static std::vector<std::string> names(const ListPage& page) {
    std::vector<std::string> out;
    for (const Record& r : page.items) out.push_back(std::get<std::string>(r.values[0]));
    return out;
  }

  // This is 2024-03-08 10:00:00.000 UTC, the stamp the tests expect as text.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1709892000000ms);
  std::unique_ptr<Database> db_;
  std::unique_ptr<RecordTable> table_;
};

TEST_F(RecordTableTest, InsertFillsIdStampsAndZeroValues) {
  Record r = insert(std::nullopt, std::nullopt);
  EXPECT_TRUE(std::regex_match(r.id, std::regex("[a-z0-9]{15}")));
  EXPECT_EQ(r.created, "2024-03-08 10:00:00.000Z");
  EXPECT_EQ(r.updated, r.created);
  EXPECT_EQ(std::get<std::string>(r.values[0]), "");
  EXPECT_EQ(std::get<double>(r.values[1]), 0.0);

  // Reads the record back, to show that the stamp in the database is the one the insert returned.
  auto stored = table_->get(*db_, r.id);
  ASSERT_TRUE(stored.has_value() && *stored);
  EXPECT_EQ((*stored)->created, r.created);

  RecordInput withId = input("x", 1);
  withId.id = "aaaaaaaaaaaaaaa";
  auto first = table_->insert(*db_, withId);
  ASSERT_TRUE(first.has_value() && first->record);
  EXPECT_EQ(first->record->id, "aaaaaaaaaaaaaaa");
  auto second = table_->insert(*db_, withId);
  // A taken id is an ordinary outcome and no database error: the result has a value, with idTaken
  // set.
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->idTaken);
}

TEST_F(RecordTableTest, StampsNeverGoBackwards) {
  Record a = insert("a", 1);
  now_ -= 1h;  // the wall clock is set back
  Record b = insert("b", 2);
  // The clock now says 09:00, but b must not be stamped before a's 10:00. Stamps have a fixed
  // width, so comparing them as text compares the times.
  EXPECT_GE(b.created, a.created);
  // One hour back and two forward make 11:00, later than both earlier stamps.
  now_ += 2h;
  Record c = insert("c", 3);
  EXPECT_GT(c.created, b.created);
  // a and b share a stamp, and ties come in no fixed order.
  EXPECT_EQ(names(list("sort=-created")).front(), "c");
}

TEST_F(RecordTableTest, UpdateMergesAndStampsUpdated) {
  Record r = insert("first", 5);
  now_ += 1500ms;
  // The name is not given and stays "first"; the number goes from 5 to 7.
  auto updated = table_->update(*db_, r.id, input(std::nullopt, 7));
  ASSERT_TRUE(updated.has_value() && *updated);
  EXPECT_EQ(std::get<std::string>((*updated)->values[0]), "first");
  EXPECT_EQ(std::get<double>((*updated)->values[1]), 7.0);
  EXPECT_EQ((*updated)->created, r.created);
  EXPECT_EQ((*updated)->updated, "2024-03-08 10:00:01.500Z");

  auto missing = table_->update(*db_, "zzzzzzzzzzzzzzz", input("x", 1));
  // Two levels: the operation succeeded, and the optional inside is empty because no record has
  // that id.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto removed = table_->remove(*db_, r.id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  // Removing it a second time succeeds too, but reports that nothing was there.
  EXPECT_FALSE(*table_->remove(*db_, r.id));
}

TEST_F(RecordTableTest, PagingTotalsAndSort) {
  // The number alternates, so r1 and r3 have 1 and r0, r2 and r4 have 0. Moving the clock a second
  // each time gives every record its own stamp and leaves no ties in "created".
  for (int i = 0; i < 5; ++i) {
    insert("r" + std::to_string(i), i % 2);
    now_ += 1s;
  }
  // Five records at two per page give pages of 2, 2 and 1, so page 3 holds r0 alone and page 4 is
  // empty. The largest 64-bit page number must also give an empty page, though multiplying it by
  // the page size would overflow. skipTotal reports -1, and with a filter the total counts the
  // matches: 3 for n=0.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    std::int64_t total;
  } cases[] = {
      {"sort=-created&perPage=2", {"r4", "r3"}, 5},
      {"sort=-created&perPage=2&page=3", {"r0"}, 5},
      {"sort=-created&perPage=2&page=4", {}, 5},
      {"sort=-created&perPage=2&page=9223372036854775807", {}, 5},
      {"sort=created&perPage=2&skipTotal=1", {"r0", "r1"}, -1},
      {"sort=-n,name", {"r1", "r3", "r0", "r2", "r4"}, 5},
      {"sort=n,-name&filter=n%3D0", {"r4", "r2", "r0"}, 3},
      {"filter=name%3D'none'", {}, 0},
  };
  for (const Case& c : cases) {
    ListPage page = list(c.query);
    EXPECT_EQ(names(page), c.names) << c.query;
    EXPECT_EQ(page.totalItems, c.total) << c.query;
  }
}

TEST(RecordTableFileTest, OlderTableGainsNewFieldsAndKeepsRows) {
  // The process id in the name keeps test runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("devstore-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "store.db").string();
  std::string id;
  {
    auto db = Database::open(path, 100ms);
    ASSERT_TRUE(db.has_value());
    // The older schema has neither the number, nor the stamps, nor the index.
    Schema old;
    old.fields = {{"name", FieldKind::Text}};
    RecordTable table("things", old);
    ASSERT_TRUE(table.ensure(**db).has_value());
    RecordInput in;
    in.values.resize(1);
    in.values[0].emplace(std::in_place_type<std::string>, "kept");
    auto stored = table.insert(**db, in);
    ASSERT_TRUE(stored.has_value() && stored->record);
    // Kept outside the block, because the database closes at its end and the id is needed to find
    // the row after reopening.
    id = stored->record->id;
  }
  {
    auto db = Database::open(path, 100ms);
    ASSERT_TRUE(db.has_value());
    RecordTable table("things", testSchema());
    // The table exists already, so this has to add the missing columns to it. The index names
    // "created", so that column must be there before the index can be made.
    ASSERT_TRUE(table.ensure(**db).has_value());
    auto found = table.get(**db, id);
    ASSERT_TRUE(found.has_value() && *found);
    EXPECT_EQ(std::get<std::string>((*found)->values[0]), "kept");
    // The old row had no number and reads as the zero value, as if the field had been left out of
    // an insert.
    EXPECT_EQ(std::get<double>((*found)->values[1]), 0.0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quellhaven::devstore

namespace quellhaven::devstore {
namespace {

// Records equal in the sort key come as SQLite reads them: along the declared (created, id)
// index, not in the order they were stored.
TEST_F(RecordTableTest, TiesComeInTheOrderSqliteReadsThem) {
  // The clock stands still, so all three share a stamp. They are stored as c, a, b, an order that
  // matches neither list expected below.
  for (const char* id : {"ccccccccccccccc", "aaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbb"}) {
    RecordInput in = input(id, 1);
    in.id = id;
    ASSERT_TRUE(table_->insert(*db_, in).has_value());
  }
  // Descending reads the index backwards, so ids with equal stamps come out descending as well,
  // without being named in the sort.
  EXPECT_EQ(names(list("sort=-created")), (std::vector<std::string>{"ccccccccccccccc", "bbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaa"}));
  EXPECT_EQ(names(list("sort=created")), (std::vector<std::string>{"aaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbb", "ccccccccccccccc"}));
  // Paging does not remember where the last page ended: a record stored between two pages
  // shifts the next one.
  auto first = list("sort=-created&perPage=2");
  // A later stamp puts the new record first in the descending list.
  now_ += 1s;
  insert("newest", 1);
  auto second = list("sort=-created&perPage=2&page=2");
  EXPECT_EQ(names(first), (std::vector<std::string>{"ccccccccccccccc", "bbbbbbbbbbbbbbb"}));
  // The list is now newest, c, b, a. Page 2 skips two and gives b and a, so b appears on both
  // pages.
  EXPECT_EQ(names(second), (std::vector<std::string>{"bbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaa"})) << "the OFFSET counts the new record";
}

// A collection without autodate fields has no "created" or "updated": not stored, not shown,
// not sortable.
TEST(RecordTableSchemaTest, NoStampsUnlessDeclared) {
  auto db = Database::open(":memory:", 100ms);
  ASSERT_TRUE(db.has_value());
  Schema plain;
  plain.fields = {{"name", FieldKind::Text}};
  RecordTable table("plain", plain);
  ASSERT_TRUE(table.ensure(**db).has_value());
  // The stamps are missing from the column list, and since the query parser works from that list,
  // sorting by them is refused below before any SQL runs.
  EXPECT_EQ(table.columns(), (std::vector<std::string>{"id", "name"}));
  RecordInput in;
  in.values.resize(1);
  in.values[0].emplace(std::in_place_type<std::string>, "x");
  auto stored = table.insert(**db, in);
  ASSERT_TRUE(stored.has_value() && stored->record);
  EXPECT_TRUE(stored->record->created.empty());
  EXPECT_FALSE(parseListQuery(QueryParams::parse("sort=-created"), table.columns()).has_value());
  // This input has no value slots at all, so there is no field to set and, in this schema, no
  // stamp either.
  auto updated = table.update(**db, stored->record->id, RecordInput{});
  ASSERT_TRUE(updated.has_value() && *updated) << "a change of nothing still finds the record";
}

}  // namespace
}  // namespace quellhaven::devstore

// Reading record values from request bodies and writing records as JSON.
#include "record.hpp"

#include "record_id.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quellhaven::devstore {
namespace {

Schema testSchema() {
  Schema schema;
  schema.fields = {{"name", FieldKind::Text}, {"n", FieldKind::Number}};
  return schema;
}

TEST(RecordInputTest, TakesSchemaFieldsAndChecksTypes) {
  Schema schema = testSchema();
  auto body = boost::json::parse(R"({"name":"x","n":2.5,"other":[1],"collectionName":"zz","created":"then"})").as_object();
  RecordInput input = readRecordInput(body, schema, true);
  EXPECT_TRUE(input.errors.empty());
  ASSERT_EQ(input.values.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*input.values[0]), "x");
  EXPECT_EQ(std::get<double>(*input.values[1]), 2.5);

  auto partial = readRecordInput(boost::json::parse(R"({"n":null})").as_object(), schema, true);
  EXPECT_FALSE(partial.values[0].has_value());
  EXPECT_EQ(std::get<double>(*partial.values[1]), 0.0);

  auto wrong = readRecordInput(boost::json::parse(R"({"name":5,"n":"5"})").as_object(), schema, true);
  ASSERT_EQ(wrong.errors.size(), 2u);
  EXPECT_EQ(wrong.errors[0].field, "name");
  EXPECT_EQ(wrong.errors[1].field, "n");
  EXPECT_EQ(readRecordInput(boost::json::parse(R"({"n":true})").as_object(), schema, true).errors.size(), 1u);
}

TEST(RecordInputTest, RequestedIds) {
  Schema schema = testSchema();
  auto good = readRecordInput(boost::json::parse(R"({"id":"abcdefghij12345"})").as_object(), schema, true);
  EXPECT_EQ(good.id, "abcdefghij12345");
  EXPECT_TRUE(good.errors.empty());
  for (const char* body : {R"({"id":"short"})", R"({"id":"ABCDEFGHIJ12345"})", R"({"id":12})"}) {
    EXPECT_EQ(readRecordInput(boost::json::parse(body).as_object(), schema, true).errors.size(), 1u) << body;
  }
  // An update never changes the id.
  auto update = readRecordInput(boost::json::parse(R"({"id":"zzz"})").as_object(), schema, false);
  EXPECT_TRUE(update.errors.empty());
  EXPECT_FALSE(update.id.has_value());
}

TEST(RecordJsonTest, WritesSelectedMembers) {
  Schema schema = testSchema();
  Record record{"abcdefghij12345", "2024-03-08 10:00:00.000Z", "2024-03-08 11:00:00.000Z", {std::string("a<b"), 3.0}};
  CollectionInfo collection{"pbc_1", "things"};

  base::JsonWriter all;
  writeRecord(all, record, schema, collection, FieldSelection());
  EXPECT_EQ(all.text(),
            R"({"collectionId":"pbc_1","collectionName":"things","id":"abcdefghij12345","name":"a\u003cb","n":3,)"
            R"("created":"2024-03-08 10:00:00.000Z","updated":"2024-03-08 11:00:00.000Z"})");

  struct Case {
    const char* fields;
    const char* json;
  } cases[] = {
      {"id", R"({"id":"abcdefghij12345"})"},
      {" n , id ,bogus", R"({"id":"abcdefghij12345","n":3})"},
      {"bogus", "{}"},
      {"*", nullptr},
  };
  for (const Case& c : cases) {
    base::JsonWriter out;
    writeRecord(out, record, schema, collection, FieldSelection::parse(std::string(c.fields), schema));
    EXPECT_EQ(out.text(), c.json ? c.json : all.text()) << c.fields;
  }
}

TEST(RecordIdTest, IdsAndStamps) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newRecordId();
    EXPECT_TRUE(isRecordId(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(isRecordId("abcdefghij1234"));
  EXPECT_FALSE(isRecordId("abcdefghij1234_"));

  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1709892000123));  // 2024-03-08 10:00:00.123 UTC
  EXPECT_EQ(formatTimestamp(t), "2024-03-08 10:00:00.123Z");
  EXPECT_EQ(formatTimestamp(system_clock::time_point(milliseconds(5))), "1970-01-01 00:00:00.005Z");
  EXPECT_LT(formatTimestamp(t + milliseconds(877)), formatTimestamp(t + seconds(1)));
}

}  // namespace
}  // namespace quellhaven::devstore

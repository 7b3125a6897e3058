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
  schema.created = schema.updated = true;
  return schema;
}

TEST(RecordInputTest, TakesSchemaFieldsAndCastsOtherTypes) {
  Schema schema = testSchema();
  // Besides the two schema fields, the body has an unknown member, a system name and a stamp. They
  // are dropped without an error, so a client cannot set "created" itself.
  auto body = boost::json::parse(R"({"name":"x","n":2.5,"other":[1],"collectionName":"zz","created":"then"})").as_object();
  RecordInput input = readRecordInput(body, schema, true);
  EXPECT_TRUE(input.errors.empty());
  // There is one slot for each schema field, in schema order, whatever else the body contains.
  ASSERT_EQ(input.values.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*input.values[0]), "x");
  EXPECT_EQ(std::get<double>(*input.values[1]), 2.5);

  // A field left out and a null are different: the missing name keeps an empty slot, while null
  // sets the number to its zero value.
  auto partial = readRecordInput(boost::json::parse(R"({"n":null})").as_object(), schema, false);
  EXPECT_FALSE(partial.values[0].has_value());
  EXPECT_EQ(std::get<double>(*partial.values[1]), 0.0);

  // PocketBase casts a value of another type rather than refusing it.
  auto cast = readRecordInput(boost::json::parse(R"({"name":5,"n":"7"})").as_object(), schema, true);
  EXPECT_TRUE(cast.errors.empty());
  EXPECT_EQ(std::get<std::string>(*cast.values[0]), "5");
  EXPECT_EQ(std::get<double>(*cast.values[1]), 7.0);
  // Text that is no number casts to 0 and is not an error.
  auto notANumber = readRecordInput(boost::json::parse(R"({"n":"seven"})").as_object(), schema, true);
  EXPECT_EQ(std::get<double>(*notANumber.values[1]), 0.0);
}

// The field rules PocketBase checks, with its error codes (core/field_text.go, field_number.go).
TEST(RecordInputTest, FieldRules) {
  Schema schema;
  // Status is required and takes at most 4 characters, note is free, and count is required and
  // must be whole.
  schema.fields = {{"status", FieldKind::Text, true, 4}, {"note", FieldKind::Text}, {"count", FieldKind::Number, true, 0, true}};
  struct Case {
    const char* body;
    bool creating;
    // The last row and the one before it are updates: leaving out a required field is fine there,
    // but setting it to empty is not. For a required number, 0 counts as missing.
    std::vector<std::pair<std::string, std::string>> errors;  // field, code
  } cases[] = {
      {R"({"status":"done","count":3})", true, {}},
      {R"({"count":3})", true, {{"status", "validation_required"}}},
      {R"({"status":"done"})", true, {{"count", "validation_required"}}},
      {R"({"status":"done","count":0})", true, {{"count", "validation_required"}}},
      {R"({"status":"done!","count":1})", true, {{"status", "validation_max_text_constraint"}}},
      {R"({"status":"étés","count":1})", true, {}},  // four characters, six bytes
      {R"({"status":"done","count":1.5})", true, {{"count", "validation_only_int_constraint"}}},
      {R"({"count":2})", false, {}},  // an update checks only what it changes
      {R"({"status":""})", false, {{"status", "validation_required"}}},
  };
  for (const Case& c : cases) {
    RecordInput input = readRecordInput(boost::json::parse(c.body).as_object(), schema, c.creating);
    std::vector<std::pair<std::string, std::string>> got;
    for (const FieldError& error : input.errors) got.emplace_back(error.field, error.code);
    // The whole list is compared, so an extra error fails the case just as a missing one does.
    EXPECT_EQ(got, c.errors) << c.body;
  }
  // Without a maximum a text takes 5000 characters, not one more.
  std::string longest(5000, 'a');
  auto atLimit = boost::json::object{{"status", "ok"}, {"count", 1}, {"note", longest}};
  EXPECT_TRUE(readRecordInput(atLimit, schema, true).errors.empty());
  // The 5001st character is one too many.
  atLimit["note"] = longest + "a";
  EXPECT_EQ(readRecordInput(atLimit, schema, true).errors.size(), 1u);
}

TEST(RecordInputTest, RequestedIds) {
  Schema schema = testSchema();
  auto good = readRecordInput(boost::json::parse(R"({"id":"abcdefghij12345"})").as_object(), schema, true);
  EXPECT_EQ(good.id, "abcdefghij12345");
  EXPECT_TRUE(good.errors.empty());
  struct Case {
    const char* body;
    const char* code;
  } cases[] = {
      {R"({"id":"short"})", "validation_min_text_constraint"},
      {R"({"id":"abcdefghij123456"})", "validation_max_text_constraint"},
      {R"({"id":"ABCDEFGHIJ12345"})", "validation_invalid_format"},
      {R"({"id":12})", "validation_min_text_constraint"},
  };
  for (const Case& c : cases) {
    auto input = readRecordInput(boost::json::parse(c.body).as_object(), schema, true);
    // Must stop here on another count, because the lines below read the first error.
    ASSERT_EQ(input.errors.size(), 1u) << c.body;
    EXPECT_EQ(input.errors[0].field, "id");
    EXPECT_EQ(input.errors[0].code, c.code) << c.body;
  }
  // An update never changes the id.
  auto update = readRecordInput(boost::json::parse(R"({"id":"zzz"})").as_object(), schema, false);
  EXPECT_TRUE(update.errors.empty());
  // On a create "zzz" would be too short; on an update it is neither checked nor kept.
  EXPECT_FALSE(update.id.has_value());
}

TEST(RecordJsonTest, WritesSelectedMembers) {
  Schema schema = testSchema();
  // The values stand in schema order, the name and then the number.
  Record record{"abcdefghij12345", "2024-03-08 10:00:00.000Z", "2024-03-08 11:00:00.000Z", {std::string("a<b"), 3.0}};
  CollectionInfo collection{"pbc_1", "things"};

  base::JsonWriter all;
  writeRecord(all, record, schema, collection, FieldSelection());
  // '<' is written as an escape, and the whole number 3.0 without a fraction. The stamps come
  // after the schema fields.
  EXPECT_EQ(all.text(),
            R"({"collectionId":"pbc_1","collectionName":"things","id":"abcdefghij12345","name":"a\u003cb","n":3,)"
            R"("created":"2024-03-08 10:00:00.000Z","updated":"2024-03-08 11:00:00.000Z"})");

  // Spaces around names are trimmed and unknown names skipped. The members keep the record's
  // order, so " n , id " still writes the id first. If no name is known the object is empty, not
  // complete; nullptr stands for the full text written above.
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
  // A set drops repeats, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
  // Fourteen characters are too few; the next one has fifteen, but the underscore is not allowed.
  EXPECT_FALSE(isRecordId("abcdefghij1234"));
  EXPECT_FALSE(isRecordId("abcdefghij1234_"));

  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1709892000123));  // 2024-03-08 10:00:00.123 UTC
  EXPECT_EQ(formatTimestamp(t), "2024-03-08 10:00:00.123Z");
  // Milliseconds are padded to three digits; without that, stamps would not sort as text.
  EXPECT_EQ(formatTimestamp(system_clock::time_point(milliseconds(5))), "1970-01-01 00:00:00.005Z");
  // Adding 877 ms to .123 rolls over to 10:00:01.000, and a full second gives 10:00:01.123, so the
  // order as text also holds across the change of second.
  EXPECT_LT(formatTimestamp(t + milliseconds(877)), formatTimestamp(t + seconds(1)));
}

}  // namespace
}  // namespace quellhaven::devstore

// The collections file: PocketBase's export format read into the store's two collections, and
// the API rules the store can check.
#include "collections.hpp"
#include "devstore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quellhaven::devstore {
namespace {

constexpr std::string_view kRecords = "_dev_telemetry_data";
constexpr std::string_view kAuth = "_dev_telemetry_service";

// The shipped file holds every member the service writes, with the lengths it cuts texts to,
// the stamps and indexes its window reads need, and rules that admit only the service account.
TEST(CollectionsTest, TheShippedFileFitsWhatTheServiceWrites) {
  auto loaded = loadCollections(defaultCollectionsPath(), kRecords, kAuth);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const Schema& schema = loaded->records;
  // `maxChars` is 0 for numbers and isn't compared for them.
  struct Want {
    const char* name;
    FieldKind kind;
    std::size_t maxChars;
    bool required;
  } wanted[] = {
      {"random_id", FieldKind::Text, 64, true},  {"type", FieldKind::Text, 8, true},
      {"nsapp", FieldKind::Text, 64, true},      {"status", FieldKind::Text, 16, true},
      {"ct_type", FieldKind::Number, 0, false},  {"disk_size", FieldKind::Number, 0, false},
      {"core_count", FieldKind::Number, 0, false}, {"ram_size", FieldKind::Number, 0, false},
      {"os_type", FieldKind::Text, 32, false},   {"os_version", FieldKind::Text, 32, false},
      {"pve_version", FieldKind::Text, 32, false}, {"method", FieldKind::Text, 32, false},
      {"error", FieldKind::Text, 120, false},    {"exit_code", FieldKind::Number, 0, false},
  };
  // Fatal, because the loop indexes both lists by the same position; it also catches a member
  // added to the file but not to this table.
  ASSERT_EQ(schema.fields.size(), std::size(wanted));
  for (std::size_t i = 0; i < std::size(wanted); ++i) {
    SCOPED_TRACE(wanted[i].name);
    // Compared by position, so the order of the fields in the file counts too. The record's id,
    // `created` and `updated` are not in this list; the two stamps are checked as flags below.
    EXPECT_EQ(schema.fields[i].name, wanted[i].name);
    EXPECT_EQ(schema.fields[i].kind, wanted[i].kind);
    if (wanted[i].kind == FieldKind::Text) {
      EXPECT_EQ(schema.fields[i].maxChars, wanted[i].maxChars);
    }
    EXPECT_EQ(schema.fields[i].required, wanted[i].required) << "0 and \"\" are left out of what the service sends";
  }
  EXPECT_TRUE(schema.created && schema.updated);
  // Looks for the column list as literal text in each index statement, backticks and order
  // included: an index on (`id`, `created`) would not count as one on (`created`, `id`).
  auto indexed = [&](const std::string& columns) {
    return std::any_of(schema.indexes.begin(), schema.indexes.end(),
                       [&](const std::string& s) { return s.find(columns) != std::string::npos; });
  };
  EXPECT_TRUE(indexed("(`created`, `id`)"));
  EXPECT_TRUE(indexed("(`random_id`)"));
  const Caller guest;
  // Takes the collection's id from the loaded file, so the caller matches whether a rule compares
  // the id or the name.
  const Caller service{false, "abc", loaded->auth.id, std::string(kAuth), "svc@example.com"};
  // Signed in, but through another collection: a rule that asked only for some signed-in account
  // would admit this caller and fail the test.
  const Caller otherAccount{false, "abc", "pbc_1", "users", "someone@example.com"};
  for (const Rule* rule : {&schema.rules.list, &schema.rules.view, &schema.rules.create, &schema.rules.update}) {
    EXPECT_TRUE(rule->allows(service));
    EXPECT_FALSE(rule->allows(guest));
    EXPECT_FALSE(rule->allows(otherAccount));
  }
  // Deletion is kept apart from the four rules above: even the service account may not delete.
  EXPECT_TRUE(schema.rules.remove.superusersOnly());
  // 604800 seconds are 7 days of 86400 seconds.
  EXPECT_EQ(loaded->auth.tokenDuration, std::chrono::seconds(604800));
}

TEST(CollectionsTest, RefusesWhatTheStoreCannotServe) {
  // A valid id field, shared by the cases that test something else, so that a missing id can't be
  // what they are refused for.
  const std::string id =
      R"({"name":"id","type":"text","primaryKey":true,"pattern":"^[a-z0-9]+$","min":15,"max":15})";
  const std::string auth = R"({"name":"_dev_telemetry_service","type":"auth"})";
  auto doc = [&](const std::string& records) { return "[" + auth + "," + records + "]"; };
  // Each text breaks one requirement, and `names` ties the refusal to it. The case with an index
  // uses the raw string delimiter j because its text contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  struct Case {
    std::string text;
    std::string names;  // a word the error must carry
  } cases[] = {
      {"{}", "array"},
      {"[" + auth + "]", "_dev_telemetry_data"},
      {doc(R"({"name":"_dev_telemetry_data","type":"base","fields":[{"name":"x","type":"text"}]})"), "id"},
      {doc(R"({"name":"_dev_telemetry_data","type":"base","fields":[)" + id + R"(,{"name":"f","type":"json"}]})"), "json"},
      {doc(R"({"name":"_dev_telemetry_data","type":"base","fields":[)" + id +
           R"j(],"indexes":["CREATE INDEX `i` ON `other` (`x`)"]})j"),
       "other"},
      {doc(R"({"name":"_dev_telemetry_data","type":"base","fields":[)" + id + R"(],"listRule":"status = 'x'"})"),
       "listRule"},
      {"[" + std::string(R"({"name":"_dev_telemetry_service","type":"base"})") + "," +
           R"({"name":"_dev_telemetry_data","type":"base","fields":[)" + id + "]}]",
       "auth"},
  };
  for (const Case& c : cases) {
    auto parsed = parseCollections(c.text, kRecords, kAuth);
    // Fatal, since the next line reads the error, which exists only when parsing failed.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().message.find(c.names), std::string::npos) << parsed.error().message;
  }
}

// An absent rule admits superusers only, while an empty one admits everyone, guests included. The
// two must not be confused when a rule is read from the file.
TEST(RuleTest, ConditionsOnTheCaller) {
  const Caller guest;
  const Caller account{false, "u1", "pbc_9", "accounts", "a@example.com"};
  // Passes every rule in the table, even the one naming the collection 'other', to which it
  // doesn't belong: superusers skip the condition.
  const Caller superuser{true, "s1", "pbc_0", "_superusers", "root@example.com"};
  // The three flags are the expected answers for the callers of the same names. The row for
  // 'other' is also written without spaces around the equals sign, which has to parse as well.
  struct Case {
    std::optional<std::string> text;
    bool guest, account, superuser;
  } cases[] = {
      {std::nullopt, false, false, true},
      {"", true, true, true},
      {"@request.auth.id != ''", false, true, true},
      {"@request.auth.collectionName = 'accounts'", false, true, true},
      {"@request.auth.collectionName='other'", false, false, true},
      {"@request.auth.id != '' && @request.auth.email = 'a@example.com'", false, true, true},
  };
  for (const Case& c : cases) {
    auto rule = Rule::parse(c.text);
    ASSERT_TRUE(rule) << c.text.value_or("null");
    EXPECT_EQ(rule->allows(guest), c.guest) << c.text.value_or("null");
    EXPECT_EQ(rule->allows(account), c.account) << c.text.value_or("null");
    EXPECT_EQ(rule->allows(superuser), c.superuser) << c.text.value_or("null");
  }
  // A record's own field, a comparison with true, the ~ operator and a condition joined by || are
  // each refused while parsing, so such a rule never reaches allows().
  for (const char* unsupported : {"status = 'x'", "@request.auth.verified = true", "@request.auth.id ~ 'a'",
                                  "@request.auth.id = 'a' || @request.auth.id = 'b'"}) {
    EXPECT_FALSE(Rule::parse(std::string(unsupported))) << unsupported;
  }
}

}  // namespace
}  // namespace quellhaven::devstore

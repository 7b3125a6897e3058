/*
 * Feeds JSON text to decodeListPage and checks the records and total that come out, or that the
 * decode fails. Absent and null members read as empty, while a member the record uses fails the
 * whole page if it has the wrong type. Texts are cut to 4096 bytes without splitting a character.
 * Two tests also pass an item through recordFromJson, since both paths must give equal records.
 * The cap of 100 items stays above what each body holds, so it drops nothing here.
 */
#include "store/list_page.hpp"

#include "support/concat.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quellhaven::store {
namespace {

using testing::concat;

// The total is taken as sent, 7 beside three items, and text after the closing brace of the page
// does not fail the decode.
TEST(ListPageTest, DecodesItemsAndTotalSkippingOtherMembers) {
  auto page = decodeListPage(R"({"page":1,"perPage":100,"totalItems":7,"totalPages":1,"items":[
      {"collectionId":"pbc_1","id":"abc","random_id":"r1","type":"lxc","nsapp":"nginx","status":"failed",
       "ct_type":1,"disk_size":8,"core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12",
       "pve_version":"8.2","method":"default","error":"boom \"quoted\" \u00e9","exit_code":0,
       "created":"2025-03-02 10:00:00.000Z","updated":"x","expand":{"a":[1,{"b":null}]},"flag":true},
      null,
      {"random_id":"r2","status":null,"created":"2025-03-01 00:00:00.000Z"}]} trailing ignored)",
                             100);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->TotalItems, 7);
  ASSERT_EQ(page->Items.size(), 3u);
  const auto& first = page->Items[0];
  EXPECT_EQ(first.RandomID, "r1");
  EXPECT_EQ(first.NSAPP, "nginx");
  EXPECT_EQ(first.CTType, 1);
  EXPECT_EQ(first.DiskSize, 8);
  EXPECT_EQ(first.CoreCount, 2);
  EXPECT_EQ(first.RAMSize, 2048);
  EXPECT_EQ(first.OsType, "debian");
  EXPECT_EQ(first.OsVersion, "12");
  EXPECT_EQ(first.PveVer, "8.2");
  EXPECT_EQ(first.Method, "default");
  EXPECT_EQ(first.Error, "boom \"quoted\" \xC3\xA9");
  EXPECT_EQ(first.Created, "2025-03-02 10:00:00.000Z");
  // A null item becomes a default record and keeps its place, which is why r2 is found at index 2.
  EXPECT_EQ(page->Items[1], TelemetryRecord{});
  EXPECT_EQ(page->Items[2].RandomID, "r2");
  EXPECT_EQ(page->Items[2].Status, "");

  // The same record through the parsed-object path.
  auto object = boost::json::parse(R"({"random_id":"r1","type":"lxc","nsapp":"nginx","status":"failed","ct_type":1,
      "disk_size":8,"core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12","pve_version":"8.2",
      "method":"default","error":"boom \"quoted\" \u00e9","exit_code":0,"created":"2025-03-02 10:00:00.000Z","id":"x"})");
  // The parsed object carries an "id" that the record ignores, and the comparison also covers
  // members not checked one by one above, such as the exit code.
  auto record = recordFromJson(object.as_object());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, first);
}

// A body that is just null counts as an empty page, unlike the other non-object bodies, such as
// [1] or 42, which the failure test below expects to be refused.
TEST(ListPageTest, AbsentOrNullMembersReadAsEmpty) {
  for (const char* body : {"{}", "null", R"({"items":null,"totalItems":null})", R"({"items":[]})"}) {
    auto page = decodeListPage(body, 100);
    ASSERT_TRUE(page) << body;
    EXPECT_TRUE(page->Items.empty()) << body;
    EXPECT_EQ(page->TotalItems, 0) << body;
  }
}

TEST(ListPageTest, KeysInAnotherCaseAreOtherMembers) {
  // Each key in another case holds a value of the wrong type, so matching keys without regard to
  // case would fail the decode instead of passing unnoticed.
  const char* item = R"({"NSAPP":5,"Created":true,"Exit_Code":"x","nsapp":"n","exit_code":3})";
  auto page = decodeListPage(fmt::format(R"({{"items":[{}]}})", item), 100);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->Items.size(), 1u);
  TelemetryRecord want;
  want.NSAPP = "n";
  want.ExitCode = 3;
  EXPECT_EQ(page->Items[0], want);

  auto record = recordFromJson(boost::json::parse(item).as_object());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, want);
}

TEST(ListPageTest, WrongTypesAndBrokenTextFail) {
  // Covers text that is not JSON or stops early, a root or item of the wrong kind, and members of
  // the wrong type. Integers take neither fractions nor quoted digits, and 9223372036854775808 is
  // one more than a signed 64-bit value can hold.
  for (const char* body : {
           "",
           "not json",
           "[1]",
           "42",
           R"({"items":{}})",
           R"({"items":[1]})",
           R"({"items":[[]]})",
           R"({"totalItems":"7"})",
           R"({"totalItems":1.5})",
           R"({"items":[{"disk_size":1.5}]})",
           R"({"items":[{"disk_size":"8"}]})",
           R"({"items":[{"exit_code":9223372036854775808}]})",
           R"({"items":[{"nsapp":5}]})",
           R"({"items":[{"nsapp":true}]})",
           R"({"items":[{"status":{"a":1}}]})",
           R"({"items":[{"random_id":"r1")",
       }) {
    EXPECT_FALSE(decodeListPage(body, 100)) << body;
  }
  // The largest 64-bit value still fits.
  auto page = decodeListPage(R"({"items":[{"exit_code":9223372036854775807,"ct_type":-2}]})", 100);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Items[0].ExitCode, INT64_MAX);
  EXPECT_EQ(page->Items[0].CTType, -2);
}

// The byte 0xFF never occurs in valid UTF-8; the decoder must neither refuse the page nor replace
// the byte.
TEST(ListPageTest, InvalidUtf8IsKeptForTheWriter) {
  auto page = decodeListPage("{\"items\":[{\"error\":\"bad \xFF byte\"}]}", 100);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->Items[0].Error, "bad \xFF byte");
}

TEST(ListPageTest, LongTextsAreCutToFourKibibytesBetweenCharacters) {
  // What is kept of a text of `filler` bytes followed by `last`, where the 4096th byte falls.
  struct Case {
    const char* name;
    std::string text;  // as it appears inside the JSON string
    std::string kept;
  };
  // Leaves room for one more byte: a two-byte character would end at 4097, so it is dropped whole
  // and 4095 bytes remain. After 4094 bytes the same character ends exactly at 4096 and is kept.
  const std::string a4095(4095, 'a');
  const Case cases[] = {
      {"exactly the bound", std::string(4096, 'a'), std::string(4096, 'a')},
      {"one byte over", std::string(4097, 'a'), std::string(4096, 'a')},
      {"a two-byte character across the bound", concat(a4095, "\xC3\xA9tail"), a4095},
      {"a two-byte character ending at the bound", concat(std::string(4094, 'a'), "\xC3\xA9tail"), concat(std::string(4094, 'a'), "\xC3\xA9")},
      {"a four-byte character across the bound", concat(std::string(4094, 'a'), "\xF0\x9F\x98\x80tail"), std::string(4094, 'a')},
      {"a three-byte character across the bound", concat(std::string(4094, 'a'), "\xE2\x82\xACtail"), std::string(4094, 'a')},
      {"an invalid byte is cut where the bound falls", concat(a4095, "\xFF\xFFtail"), concat(a4095, "\xFF")},
      // Escapes are decoded first: 3,000 escaped two-byte characters are 6,000 bytes.
      {"escaped characters", [] {
         // Each escape takes six bytes in the JSON but two once decoded, so the bound keeps 4096 /
         // 2 = 2048 characters. Counting the raw text instead would keep far fewer.
         std::string escaped;
         for (int i = 0; i < 3000; ++i) escaped += "\\u00e9";
         return escaped;
       }(), [] {
         std::string decoded;
         for (int i = 0; i < 2048; ++i) decoded += "\xC3\xA9";
         return decoded;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* field : {"error", "nsapp", "created"}) {
      // The text goes into the JSON unescaped, so a case must already be valid inside a JSON
      // string. random_id comes after the long member to show that the cut part is still read past
      // correctly.
      auto page = decodeListPage(fmt::format(R"({{"totalItems":1,"items":[{{"{}":"{}","random_id":"r1"}}]}})", field, c.text), 100);
      ASSERT_TRUE(page) << page.error().message;
      ASSERT_EQ(page->Items.size(), 1u);
      const auto& record = page->Items[0];
      const std::string& kept = std::string_view(field) == "error" ? record.Error
                                : std::string_view(field) == "nsapp" ? record.NSAPP
                                                                      : record.Created;
      EXPECT_EQ(kept.size(), c.kept.size()) << field;
      EXPECT_EQ(kept, c.kept) << field;
      EXPECT_EQ(record.RandomID, "r1") << "the members after it are read as before";
    }
  }
}

}  // namespace
}  // namespace quellhaven::store

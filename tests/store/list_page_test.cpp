#include "store/list_page.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quellhaven::store {
namespace {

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
  EXPECT_EQ(page->Items[1], TelemetryRecord{});
  EXPECT_EQ(page->Items[2].RandomID, "r2");
  EXPECT_EQ(page->Items[2].Status, "");

  // The same record through the parsed-object path.
  auto object = boost::json::parse(R"({"random_id":"r1","type":"lxc","nsapp":"nginx","status":"failed","ct_type":1,
      "disk_size":8,"core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12","pve_version":"8.2",
      "method":"default","error":"boom \"quoted\" \u00e9","exit_code":0,"created":"2025-03-02 10:00:00.000Z","id":"x"})");
  auto record = recordFromJson(object.as_object());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, first);
}

TEST(ListPageTest, AbsentOrNullMembersReadAsEmpty) {
  for (const char* body : {"{}", "null", R"({"items":null,"totalItems":null})", R"({"items":[]})"}) {
    auto page = decodeListPage(body, 100);
    ASSERT_TRUE(page) << body;
    EXPECT_TRUE(page->Items.empty()) << body;
    EXPECT_EQ(page->TotalItems, 0) << body;
  }
}

TEST(ListPageTest, WrongTypesAndBrokenTextFail) {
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

TEST(ListPageTest, InvalidUtf8IsKeptForTheWriter) {
  auto page = decodeListPage("{\"items\":[{\"error\":\"bad \xFF byte\"}]}", 100);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->Items[0].Error, "bad \xFF byte");
}

}  // namespace
}  // namespace quellhaven::store

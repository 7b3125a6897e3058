// Filter values that quote or escape, against a real PocketBase: each is found as it was
// stored, by the final report's lookup and by the record listing, and none finds another.
#include "store/record_queries.hpp"
#include "store/record_writes.hpp"

#include "support/pocketbase_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellhaven::store {
namespace {

using namespace std::chrono_literals;
using testing::PocketBaseServer;

const std::vector<std::string> kValues = {
    "o'brien", "back\\slash", "ends in a backslash\\", "\\'", "''", "tab\\tnot a tab", "x' || id != '", "plain"};

class FilterValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb_.clearRecords();
    client_.connect(testing::StoreUnderTest::settingsFor(pb_), 10s);
    ids_.emplace(log_.logger());
  }
  void TearDown() override { client_.disconnect(); }

  PocketBaseServer& pb_ = PocketBaseServer::shared();
  testing::CapturingLog log_;
  testing::StoreUnderTest client_;
  std::optional<RecordIds> ids_;
};

TEST_F(FilterValuesTest, LookupsAndListingsFindEachValueAsStored) {
  boost::json::array records;
  for (const auto& value : kValues) {
    records.push_back(boost::json::object{
        {"random_id", value}, {"type", "lxc"}, {"nsapp", value}, {"status", "installing"}, {"os_type", "debian"}});
  }
  pb_.importRecords(records);
  for (const auto& value : kValues) {
    SCOPED_TRACE(value);
    auto stored = pb_.listRecords(testing::filterLiteral(value).insert(0, "random_id="));
    ASSERT_EQ(stored.size(), 1u);
    auto found = client_.run(FindRecordByRandomID(client_.pb(), base::Context::background(), value));
    ASSERT_TRUE(found && *found) << (found && !*found ? found->error().message : "");
    EXPECT_EQ(**found, stored[0].at("id").as_string());

    auto page = client_.run(
        FetchRecordsPaginated(client_.pb(), base::Context::background(), 1, 100,
                              {.Status = "installing", .App = value, .OS = "debian"}));
    ASSERT_TRUE(page && *page) << (page && !*page ? page->error().message : "");
    // "contains": the value itself, and any longer value holding it.
    ASSERT_GE((*page)->Total, 1);
    bool listed = false;
    for (const auto& record : (*page)->Records) {
      EXPECT_NE(record.NSAPP.find(value), std::string::npos) << record.NSAPP;
      listed = listed || record.NSAPP == value;
    }
    EXPECT_TRUE(listed);
  }
}

// A final report whose installing report never arrived: the lookup finds nothing, and the
// report is stored whole, once, whatever its random_id holds.
TEST_F(FilterValuesTest, AFinalReportWithNoRecordIsStoredWhateverItsRandomIdHolds) {
  for (const auto& value : kValues) {
    SCOPED_TRACE(value);
    TelemetryOut report;
    report.RandomID = value;
    report.Type = "vm";
    report.NSAPP = "gitea";
    report.Status = "failed";
    report.Error = "apt failed";
    report.ExitCode = 100;
    auto stored = client_.run(UpsertTelemetry(client_.pb(), *ids_, base::Context::background(), report));
    ASSERT_TRUE(stored && *stored) << (stored && !*stored ? stored->error().message : "");
  }
  EXPECT_EQ(pb_.countRecords(), static_cast<std::int64_t>(kValues.size()));
  for (const auto& value : kValues) {
    auto records = pb_.listRecords(testing::filterLiteral(value).insert(0, "random_id="));
    ASSERT_EQ(records.size(), 1u) << value;
    EXPECT_EQ(records[0].at("status").as_string(), "failed");
    EXPECT_EQ(records[0].at("id").as_string(), recordIdFor(value));
  }
}

}  // namespace
}  // namespace quellhaven::store

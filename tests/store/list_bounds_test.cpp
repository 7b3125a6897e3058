// A store that answers a list page with far more items than were asked for: the record
// listing, the bulk fetch behind the dashboard and the page decoder keep only what was asked.
#include "store/list_page.hpp"
#include "store/record_queries.hpp"

#include "support/fake_http_server.hpp"
#include "support/in_process_service.hpp"
#include "support/raw_client.hpp"
#include "support/store_under_test.hpp"

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::RecordedRequest;

// Far more than any page the service asks for (at most 100).
constexpr std::size_t kFloodItems = 100'000;

// One list page holding `count` records created today (so they fall in every window).
std::string floodPage(std::size_t count) {
  const std::string today = fmt::format("{:%Y-%m-%d}", fmt::localtime(std::time(nullptr)));
  const std::string item =
      fmt::format(R"({{"random_id":"r","type":"lxc","nsapp":"app","status":"sucess","created":"{} 10:00:00.000Z"}})", today);
  std::string body = R"({"page":1,"perPage":50,"items":[)";
  body.reserve(body.size() + count * (item.size() + 1) + 64);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) body += ',';
    body += item;
  }
  body += fmt::format(R"(],"totalItems":{}}})", count);
  return body;
}

FakeHttpServer::Handler floodingStore(std::shared_ptr<const std::string> page) {
  return [page](const RecordedRequest& request) {
    if (request.target.find("auth-with-password") != std::string::npos) {
      return FakeAnswer::json(200, R"({"token":"tok"})");
    }
    return FakeAnswer::json(200, *page);
  };
}

std::size_t listRequests(const FakeHttpServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) count += request.target.find("/records?") != std::string::npos;
  return count;
}

TEST(ListBoundsTest, DecoderKeepsAtMostTheItemsAskedFor) {
  const std::string page = floodPage(kFloodItems);
  struct Case {
    std::size_t maxItems;
    std::size_t kept;
  };
  for (const Case& c : {Case{50, 50}, Case{100, 100}, Case{1, 1}, Case{0, 0}, Case{kFloodItems + 5, kFloodItems}}) {
    auto decoded = decodeListPage(page, c.maxItems);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->Items.size(), c.kept) << c.maxItems;
    // Room was never made for the excess either.
    if (c.maxItems <= 100) {
      EXPECT_LE(decoded->Items.capacity(), 100u) << c.maxItems;
    }
    EXPECT_EQ(decoded->TotalItems, static_cast<std::int64_t>(kFloodItems)) << "the total after the items still counts";
  }

  // Excess items are skipped unread, whatever they hold; items within the cap are still checked.
  struct Text {
    const char* body;
    bool ok;
    std::size_t kept;
  };
  for (const Text& c : {
           Text{R"({"items":[{"nsapp":"a"},{"nsapp":5},[1],"x",null],"totalItems":5})", true, 1},
           Text{R"({"items":[{"nsapp":5},{"nsapp":"a"}],"totalItems":2})", false, 0},
           Text{R"({"totalItems":9,"items":[{"nsapp":"a"},{"nsapp":"b"},{"nsapp":"c"}]})", true, 1},
           Text{R"({"items":[null,{"nsapp":"b"}]})", true, 1},
       }) {
    auto decoded = decodeListPage(c.body, 1);
    ASSERT_EQ(static_cast<bool>(decoded), c.ok) << c.body;
    if (decoded) {
      EXPECT_EQ(decoded->Items.size(), c.kept) << c.body;
    }
  }
}

class ListBoundsStoreTest : public ::testing::Test {
 protected:
  ListBoundsStoreTest() {
    server_.setHandler(floodingStore(std::make_shared<const std::string>(floodPage(kFloodItems))));
    store_.connect(testing::StoreUnderTest::settingsFor(server_.baseURL()), 10s);
  }
  ~ListBoundsStoreTest() override { store_.disconnect(); }

  testing::StoreUnderTest store_;
  FakeHttpServer server_;
};

TEST_F(ListBoundsStoreTest, PageQueryAndBulkFetchKeepWhatTheyAskedFor) {
  auto page = store_.run(FetchRecordsPaginated(store_.pb(), base::Context::background(), 1, 50, "", "", ""));
  ASSERT_TRUE(page && *page) << (page ? (*page).error().message : "no result");
  EXPECT_EQ((*page)->Records.size(), 50u);
  EXPECT_EQ((*page)->Total, static_cast<std::int64_t>(kFloodItems)) << "the store's total is passed on";

  auto bulk = store_.run(fetchRecordsCreatedSince(store_.pb(), base::Context::background(), "2024-01-01 00:00:00", 500));
  ASSERT_TRUE(bulk && *bulk) << (bulk ? (*bulk).error().message : "no result");
  EXPECT_EQ((*bulk)->size(), 500u);
  EXPECT_EQ(listRequests(server_), 1u + 5u) << "the page query, then five pages of 100";

  // A limit that is not a multiple of the page size still bounds the result.
  auto odd = store_.run(fetchRecordsCreatedSince(store_.pb(), base::Context::background(), "2024-01-01 00:00:00", 150));
  ASSERT_TRUE(odd && *odd);
  EXPECT_EQ((*odd)->size(), 150u);
}

// The same store behind the service's read endpoints.
class ListBoundsServiceTest : public ListBoundsStoreTest {
 protected:
  ListBoundsServiceTest() {
    EXPECT_TRUE(service_.start(testing::configFrom(
        {{"PB_URL", server_.baseURL()}, {"PB_IDENTITY", "svc@example.com"}, {"PB_PASSWORD", "pw"}, {"ENABLE_CACHE", "false"}})));
  }

  json::object getJson(const std::string& target) {
    asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), testing::requestText("GET", target)), 20s);
    if (!result || !*result) {
      ADD_FAILURE() << "no answer from " << target;
      return {};
    }
    const auto& res = result->value();
    EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
    boost::system::error_code ec;
    auto value = json::parse(res.body(), ec);
    if (ec || !value.is_object()) {
      ADD_FAILURE() << target << " did not answer a JSON object";
      return {};
    }
    return value.as_object();
  }

  testing::InProcessService service_;
};

TEST_F(ListBoundsServiceTest, ListingAndDashboardCountOnlyWhatWasAskedFor) {
  auto listing = getJson("/api/records?limit=50");
  ASSERT_TRUE(listing.contains("records"));
  EXPECT_EQ(listing.at("records").as_array().size(), 50u);
  EXPECT_EQ(listing.at("total").as_int64(), static_cast<std::int64_t>(kFloodItems));

  auto dashboard = getJson("/api/dashboard?days=7");
  ASSERT_TRUE(dashboard.contains("total_installs"));
  EXPECT_EQ(dashboard.at("total_installs").as_int64(), 500) << "the newest 500, not every item the store sent";
}

}  // namespace
}  // namespace quellhaven::store

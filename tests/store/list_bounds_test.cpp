// A store that answers a list page with far more items than were asked for: the record
// listing, the window read behind the dashboard and the page decoder keep only what was asked.
#include "store/list_page.hpp"
#include "store/record_queries.hpp"
#include "store/window_read.hpp"

#include "support/fake_http_server.hpp"
#include "support/in_process_service.hpp"
#include "support/raw_client.hpp"
#include "support/store_under_test.hpp"

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
// As many items as the store can send in the bytes a page of 50 may take (about 100 bytes
// each): a larger answer is refused whole (ListPageSizeTest).
constexpr std::size_t kStoreFloodItems = 3'000;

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
    server_.setHandler(floodingStore(std::make_shared<const std::string>(floodPage(kStoreFloodItems))));
    store_.connect(testing::StoreUnderTest::settingsFor(server_.baseURL()), 10s);
  }
  ~ListBoundsStoreTest() override { store_.disconnect(); }

  testing::StoreUnderTest store_;
  FakeHttpServer server_;
};

TEST_F(ListBoundsStoreTest, PageQueryAndBulkFetchKeepWhatTheyAskedFor) {
  auto page = store_.run(FetchRecordsPaginated(store_.pb(), base::Context::background(), 1, 50, {}));
  ASSERT_TRUE(page && *page) << (page ? (*page).error().message : "no result");
  EXPECT_EQ((*page)->Records.size(), 50u);
  EXPECT_EQ((*page)->Total, static_cast<std::int64_t>(kStoreFloodItems)) << "the store's total is passed on";

  auto bulk = store_.run(fetchRecordsCreatedSince(store_.pb(), base::Context::background(), "2024-01-01 00:00:00", 500));
  ASSERT_TRUE(bulk && *bulk) << (bulk ? (*bulk).error().message : "no result");
  EXPECT_EQ((*bulk)->size(), 500u);
  EXPECT_EQ(listRequests(server_), 1u + 1u) << "the page query, then one page of 500";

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
        {{"PB_URL", server_.baseURL()}, {"PB_IDENTITY", "svc@example.com"}, {"PB_PASSWORD", "pw"}, {"ENABLE_CACHE", "false"},
         // One read of the window capped at 500: the store floods each page past that.
         {"STATS_MAX_RECORDS", "500"}, {"STATS_DAY_TALLIES", "false"}})));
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
  EXPECT_EQ(listing.at("total").as_int64(), static_cast<std::int64_t>(kStoreFloodItems));

  auto dashboard = getJson("/api/dashboard?days=7");
  ASSERT_TRUE(dashboard.contains("total_installs"));
  EXPECT_EQ(dashboard.at("total_installs").as_int64(), 500) << "the newest 500, not every item the store sent";
}

// One list page of `count` records created today, each with an error text of `errorBytes` bytes.
std::string pageWithErrors(std::size_t count, std::size_t errorBytes) {
  const std::string today = fmt::format("{:%Y-%m-%d}", fmt::localtime(std::time(nullptr)));
  const std::string item = fmt::format(R"({{"random_id":"r","nsapp":"app","status":"failed","error":"{}","created":"{} 10:00:00.000Z"}})",
                                       std::string(errorBytes, 'e'), today);
  std::string body = fmt::format(R"({{"page":1,"perPage":100,"totalItems":{},"items":[)", count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) body += ',';
    body += item;
  }
  return body + "]}";
}

class ListPageSizeTest : public ::testing::Test {
 protected:
  ListPageSizeTest() { store_.connect(testing::StoreUnderTest::settingsFor(server_.baseURL()), 5s); }
  ~ListPageSizeTest() override { store_.disconnect(); }

  // Answers sign-ins, and every list request with `answer`.
  void listAnswer(std::function<FakeAnswer()> answer) {
    server_.setHandler([answer = std::move(answer)](const RecordedRequest& request) {
      if (request.target.find("auth-with-password") != std::string::npos) {
        return FakeAnswer::json(200, R"({"token":"tok"})");
      }
      return answer();
    });
  }

  base::Result<RecordsPage> listing() {
    auto page = store_.run(FetchRecordsPaginated(store_.pb(), base::Context::background(), 1, 100, {}), 10s);
    if (!page) return base::Error{"no result", {}};
    return std::move(*page);
  }

  testing::StoreUnderTest store_;
  FakeHttpServer server_;
};

TEST_F(ListPageSizeTest, LongTextsWithinAPageAreKeptCut) {
  // A hundred error texts of 7,000 bytes: more than a text keeps, less than a page may bring.
  auto body = std::make_shared<const std::string>(pageWithErrors(100, 7000));
  listAnswer([body] { return FakeAnswer::json(200, *body); });
  auto page = listing();
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->Records.size(), 100u);
  for (const auto& record : page->Records) EXPECT_EQ(record.Error, std::string(4096, 'e'));

  auto bulk = store_.run(fetchRecordsCreatedSince(store_.pb(), base::Context::background(), "2024-01-01 00:00:00", 500));
  ASSERT_TRUE(bulk && *bulk) << (bulk ? (*bulk).error().message : "no result");
  ASSERT_FALSE((*bulk)->empty());
  EXPECT_EQ((*bulk)->front().Error.size(), 4096u);
}

TEST_F(ListPageSizeTest, APageLargerThanItsRecordsCanBeIsRefusedAsSoonAsThatShows) {
  // A page of 100 records with 600 KB error texts: 60 MB, sent whole...
  auto huge = std::make_shared<const std::string>(pageWithErrors(100, 600'000));
  // ... or announced by its length, or sent in chunks, and then never finished.
  const std::string start = R"({"totalItems":100,"items":[{"error":")" + std::string(1000, 'e');
  const std::string announced =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n" + start;
  const std::string chunk = start + std::string(1'000'000, 'e');
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  struct Case {
    const char* name;
    std::function<FakeAnswer()> answer;
  };
  const Case cases[] = {
      {"sent whole", [huge] { return FakeAnswer::json(200, *huge); }},
      {"length announced", [&announced] { return FakeAnswer::rawBytes(announced); }},
      {"chunked", [&chunked] { return FakeAnswer::rawBytes(chunked); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listAnswer(c.answer);
    const auto started = std::chrono::steady_clock::now();
    auto page = listing();
    ASSERT_FALSE(page) << "a page of " << page->Records.size() << " records taken";
    // Refused, not timed out waiting for the rest (the client waits up to 5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << page.error().message;
    EXPECT_TRUE(std::regex_search(page.error().message, std::regex("^pocketbase .*page of 100 records")))
        << page.error().message;

    auto bulk = store_.run(fetchRecordsCreatedSince(store_.pb(), base::Context::background(), "2024-01-01 00:00:00", 100), 10s);
    ASSERT_TRUE(bulk);
    ASSERT_FALSE(*bulk) << "the window's statistics would have been made of it";
    EXPECT_TRUE(std::regex_search((*bulk).error().message, std::regex("^pocketbase "))) << (*bulk).error().message;
  }
}

}  // namespace
}  // namespace quellhaven::store

// The service against a PocketBase whose tokens live only seconds: reports, the listing and
// /healthz keep working across many token lifetimes, and /healthz stops saying "connected"
// once the token has run out and the store is gone.
#include "support/in_process_service.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// The shortest token lifetime PocketBase takes.
constexpr auto kTokenTtl = 10s;

// A server of its own: its records are counted from none, and one test stops it.
class TokenExpiryServiceTest : public ::testing::Test {
 protected:
  TokenExpiryServiceTest() {
    auto env = store_.serviceEnv();
    env.merge(std::map<std::string, std::string>{{"RATE_LIMIT_RPM", "100000"}, {"RATE_BURST", "100000"}});
    EXPECT_TRUE(service_.start(testing::configFrom(env)));
  }

  // Each call runs on an io_context of its own. The result has two layers: the outer one is empty
  // after a time-out or exception, the inner one when the exchange itself failed.
  testing::RawResponse send(const std::string& request) {
    asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(service_.endpoint(), request), 15s);
    if (!result || !*result) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return result->value();
  }
  testing::RawResponse get(const std::string& target) { return send(testing::requestText("GET", target)); }

  testing::PocketBaseServer store_{testing::PocketBaseOptions{.tokenTtl = kTokenTtl}};
  testing::InProcessService service_;
};

TEST_F(TokenExpiryServiceTest, ReportsAndListingOutliveManyTokens) {
  const auto until = std::chrono::steady_clock::now() + 3 * kTokenTtl;
  int posted = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::string id = fmt::format("ttl-{}", posted);
    auto report = send(testing::requestText(
        "POST", "/telemetry", {}, fmt::format(R"({{"random_id":"{}","type":"lxc","nsapp":"nginx","status":"installing"}})", id)));
    ASSERT_EQ(report.result_int(), 202) << "report " << posted << ": " << report.body();
    ++posted;

    auto listing = get("/api/records?limit=1");
    ASSERT_EQ(listing.result_int(), 200) << listing.body();
    auto page = json::parse(listing.body()).as_object();
    ASSERT_EQ(page.at("total").as_int64(), posted) << "after report " << id;
    ASSERT_EQ(page.at("records").as_array().size(), 1u);
    EXPECT_EQ(page.at("records").as_array()[0].at("random_id").as_string(), id);

    auto health = get("/healthz");
    EXPECT_EQ(health.result_int(), 200) << health.body();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(posted, 3);
  // The service lived through the tokens' ends: it signed in or renewed about once a lifetime.
  EXPECT_GE(store_.proxy().count(std::string("POST /api/collections/") + testing::PocketBaseServer::kAuthCollection + "/"),
            3u);
}

TEST_F(TokenExpiryServiceTest, HealthStopsSayingConnectedOnceTheTokenRanOut) {
  auto first = get("/healthz");
  ASSERT_EQ(first.result_int(), 200) << first.body();
  store_.stop();
  // Within the token's life the held token still counts; after it, a sign-in is needed and
  // fails. Waited for with a generous bound.
  const auto bound = std::chrono::steady_clock::now() + kTokenTtl + 20s;
  testing::RawResponse health;
  do {
    std::this_thread::sleep_for(200ms);
    health = get("/healthz");
  } while (health.result_int() == 200 && std::chrono::steady_clock::now() < bound);
  EXPECT_EQ(health.result_int(), 503) << health.body();
  EXPECT_NE(health.body().find(R"("pocketbase":"disconnected")"), std::string::npos) << health.body();
}

}  // namespace
}  // namespace quellhaven::store

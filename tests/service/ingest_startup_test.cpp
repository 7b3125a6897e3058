// The service binary: the trusted-proxy setting at start-up, and reports posted to it as an
// install script would landing in PocketBase.
#include "support/pocketbase_server.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace quellhaven {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// A JSON value as text ("" when it is not a string).
std::string text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// Returned by value, so each test adds its own settings to the map before launching. The port must
// be the one the test later connects to.
std::map<std::string, std::string> serviceEnv(const std::string& storeURL, unsigned short port) {
  return {{"PB_URL", storeURL},
          {"PB_IDENTITY", testing::PocketBaseServer::kServiceIdentity},
          {"PB_PASSWORD", testing::PocketBaseServer::kServicePassword},
          {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
}

TEST(IngestStartupTest, BadTrustedProxyEntryStopsStartUp) {
  const struct {
    std::string value;
    bool starts;
    std::string entry;  // named in the fatal line
  } cases[] = {
      {"10.0.0.0/8,bogus", false, "bogus"},
      {" 10.0.0.1 ", false, "10.0.0.1"},
      {",", true, ""},
      {"  ", true, ""},
      {"10.1.2.3/8, fd00::/8", true, ""},
  };
  for (const auto& c : cases) {
    // The accepted cases reach the listening line with only this placeholder store address, as no
    // store is started here. Each case takes a port of its own.
    auto env = serviceEnv("http://127.0.0.1:9", testing::freeLoopbackPort());
    env["TRUSTED_PROXIES_CIDR"] = c.value;
    ChildProcess service(QH_SERVICE_BINARY, {}, env);
    if (c.starts) {
      EXPECT_TRUE(service.waitForOutput("quellhaven listening on", 5s)) << c.value << ": " << service.output();
      // An empty result means the process is still running after 200ms, which catches one that
      // prints the listening line and then dies.
      EXPECT_FALSE(service.waitExit(200ms).has_value()) << c.value;
      continue;
    }
    EXPECT_EQ(service.waitExit(5s), 1) << c.value;
    EXPECT_TRUE(std::regex_match(service.output(),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d invalid TRUSTED_PROXIES_CIDR: .*)" +
                                            c.entry + "\n")))
        << c.value << ": " << service.output();
  }
}

TEST(IngestStartupTest, ReportsPostedToTheServiceLandInTheStore) {
  testing::PocketBaseServer& pb = testing::PocketBaseServer::shared();
  // The store is shared between tests, and the single-record check below counts everything in it.
  pb.clearRecords();

  unsigned short port = testing::freeLoopbackPort();
  auto env = serviceEnv(pb.baseURL(), port);
  env["ENABLE_REQUEST_LOGGING"] = "true";
  ChildProcess service(QH_SERVICE_BINARY, {}, env);
  ASSERT_TRUE(service.waitForOutput("quellhaven listening on", 5s)) << service.output();

  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  // Retries only when no answer came, up to 50 times with 100ms pauses. Any HTTP status, even an
  // error, is returned at once; 0 means every attempt failed and equals no expected status.
  auto post = [&](const std::string& body) -> unsigned {
    for (int attempt = 0; attempt < 50; ++attempt) {
      boost::asio::io_context io;
      auto result = testing::runFor(io, testing::exchange(endpoint, testing::requestText("POST", "/telemetry", {}, body)));
      if (result && *result) return (*result)->result_int();
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  };
  EXPECT_EQ(post(R"({"random_id":"bin-1","type":"vm","nsapp":"Home Assistant","status":"installing","core_count":4})"),
            202u);
  // Same random_id as the first report, so this must update that record, not add a second. It
  // carries no core_count, yet the 4 sent earlier has to survive.
  EXPECT_EQ(post(R"({"random_id":"bin-1","type":"vm","nsapp":"Home Assistant","status":"sucess","exit_code":0})"), 202u);
  EXPECT_TRUE(service.waitForOutput("telemetry accepted nsapp=Home Assistant status=sucess", 2s)) << service.output();

  auto items = pb.listRecords();
  ASSERT_EQ(items.size(), 1u) << boost::json::serialize(items);
  EXPECT_EQ(text(items[0].at("status")), "sucess");
  EXPECT_EQ(text(items[0].at("type")), "vm");
  EXPECT_EQ(items[0].at("core_count").to_number<int>(), 4);
  // Checked last, so the output covers start-up and both reports with request logging on.
  EXPECT_EQ(service.output().find(testing::PocketBaseServer::kServicePassword), std::string::npos);
}

}  // namespace
}  // namespace quellhaven

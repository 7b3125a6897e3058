// The service's assembly: what it refuses at start-up, what it logs while building, and that
// every route reaches its handler behind the security headers.
#include "assembly/service.hpp"

#include "dashboard/assets.hpp"
#include "support/fake_http_server.hpp"
#include "support/in_process_service.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quellhaven::assembly {
namespace {

using namespace std::chrono_literals;

// The store settings the tests start from; each test adds its own entries to the returned map.
std::map<std::string, std::string> storeEnv(const std::string& storeURL) {
  return {{"PB_URL", storeURL}, {"PB_IDENTITY", "svc@example.com"}, {"PB_PASSWORD", "pw"}};
}

TEST(ServiceAssembly, RefusesABadTrustedProxyEntryAndTakesABlankSetting) {
  boost::asio::io_context io;
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  testing::CapturingLog log;
  // A bare address without a prefix length is refused. The list is split at commas and each entry
  // trimmed, so the error names just the faulty entry even behind a valid one, and a value of
  // spaces alone counts as no list.
  const struct {
    std::string proxies;
    std::string error;  // "" when the assembly builds
  } cases[] = {
      {"10.0.0.1", "invalid TRUSTED_PROXIES_CIDR: invalid CIDR address: 10.0.0.1"},
      {"10.0.0.0/8, nonsense", "invalid TRUSTED_PROXIES_CIDR: invalid CIDR address: nonsense"},
      {"10.0.0.0/8,::1/128", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    // Nothing has to listen at this address, because building the service does not contact the
    // store.
    auto env = storeEnv("http://127.0.0.1:9");
    env["TRUSTED_PROXIES_CIDR"] = c.proxies;
    // The log is shared by all cases, so it is emptied here; otherwise the check for an empty log
    // could see lines from an earlier case.
    log.clear();
    auto built = Service::build(testing::configFrom(env), log.logger(), io.get_executor(), tls);
    if (c.error.empty()) {
      EXPECT_TRUE(built) << c.proxies << ": " << built.error().message;
    } else {
      ASSERT_FALSE(built) << c.proxies;
      EXPECT_EQ(built.error().message, c.error);
      EXPECT_EQ(log.text(), "") << "nothing is built before the proxies are checked";
    }
  }
}

// A Redis URL that cannot be parsed must not stop the service: it warns, keeps its cache in memory
// and starts. The cache line comes before the alerting line because the choices are logged in the
// order they are made.
TEST(ServiceAssembly, LogsTheCacheAndAlertingChoicesInStartUpOrder) {
  testing::FakeHttpServer store;
  testing::InProcessService service;
  auto env = storeEnv(store.baseURL());
  env["ENABLE_REDIS"] = "true";
  env["REDIS_URL"] = "not a redis url";
  ASSERT_TRUE(service.start(testing::configFrom(env)));
  const auto& lines = service.startupLines();
  // Has to be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN: invalid redis URL, using in-memory cache: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INFO: alerting disabled"), std::string::npos) << lines[1];
  EXPECT_EQ(store.requestCount(), 0u) << "building sends nothing to the store";
}

TEST(ServiceAssembly, EveryRouteReachesItsHandler) {
  testing::FakeHttpServer store;
  // The one answer for whatever the service asks of the store. Its token lets a sign-in succeed,
  // so handlers that need the store can get past that step.
  store.setDefault(testing::FakeAnswer::json(200, R"({"token":"tok"})"));
  testing::InProcessService service;
  ASSERT_TRUE(service.start(testing::configFrom(storeEnv(store.baseURL()))));
  // The status tells a known route from an unknown one: 405 means the path is registered but not
  // for GET, while a path nobody serves gives 404. The 301 is seen as such because the raw client
  // does not follow redirects.
  const struct {
    std::string method;
    std::string target;
    unsigned status;
  } cases[] = {
      {"GET", "/", 200},
      {"GET", "/no-such-page", 404},
      {"GET", "/dashboard", 301},
      {"GET", "/healthz", 200},
      {"GET", "/api/alerts", 200},
      {"GET", "/api/alerts/test", 405},
      {"GET", std::string(dashboard::chartLibraryPath()), 200},
      {"GET", "/telemetry", 405},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(service.endpoint(), testing::requestText(c.method, c.target)), 10s);
    // Covers both a timeout, where the optional is empty, and a failed exchange, where the result
    // holds an error; without it the next line would read a value that is not there.
    ASSERT_TRUE(result && *result) << c.target;
    const auto& res = result->value();
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    // Checked for every case, including the redirect and the error answers, so the headers cannot
    // depend on a handler having succeeded.
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.target;
    EXPECT_EQ(res["X-Frame-Options"], "DENY") << c.target;
  }
}

}  // namespace
}  // namespace quellhaven::assembly

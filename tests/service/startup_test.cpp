// The service binary as a process: start-up failures and their log lines.
#include "support/process.hpp"

#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"
#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace quellhaven {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::map<std::string, std::string> baseEnv() {
  return {{"PB_URL", "http://127.0.0.1:9"}, {"PB_IDENTITY", "svc@example.com"}, {"PB_PASSWORD", "secret-pw"}};
}

// A listening socket on a free loopback port, closed at the end of the test; with `sharing`
// it sets SO_REUSEPORT, as another process sharing the port would.
struct HeldPort {
  explicit HeldPort(bool sharing) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    if (sharing && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return !address.empty(); }

  int fd;
  std::string address;  // "127.0.0.1:<port>", empty when the socket could not listen
};

TEST(StartupTest, MissingRequiredVariableLogsOnlyThatLineAndExits1) {
  ChildProcess service(QH_SERVICE_BINARY, {}, {{"PB_URL", "http://127.0.0.1:9"}, {"PB_PASSWORD", "x"}});
  EXPECT_EQ(service.waitExit(5s), 1);
  EXPECT_TRUE(std::regex_match(service.output(), std::regex(kPrefix + "missing env PB_IDENTITY\n")))
      << service.output();
}

TEST(StartupTest, UnusableListenAddressLogsStartupLineThenErrorAndExits1) {
  // Hold a port so the service cannot bind it.
  HeldPort holder(/*sharing=*/false);
  ASSERT_TRUE(holder.ok());
  const std::string taken = holder.address;

  // The address is used unchanged: blanks around a usable one make it unusable too.
  std::string unused = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  for (const std::string& listen : {taken, std::string("   "), " " + unused, unused + " "}) {
    auto env = baseEnv();
    env["LISTEN_ADDR"] = listen;
    ChildProcess service(QH_SERVICE_BINARY, {}, env);
    EXPECT_EQ(service.waitExit(5s), 1) << listen;
    std::string out = service.output();
    std::smatch m;
    // Start-up logs the alerting state before the listening line.
    ASSERT_TRUE(std::regex_match(out, m, std::regex(kPrefix + "INFO: alerting disabled\n" + kPrefix +
                                                        "quellhaven listening on (.*)\n" + kPrefix + "(.+)\n")))
        << out;
    EXPECT_EQ(m[1].str(), listen);
    EXPECT_EQ(out.find("secret-pw"), std::string::npos);
  }
}

// Each event loop listens on the port with SO_REUSEPORT; that must not let a second process
// take a share of a port that is already served, by this service or by anyone sharing it.
TEST(StartupTest, PortAlreadyServedFailsWithExitStatus1) {
  testing::ServiceProcess first(baseEnv());
  const std::string served = "127.0.0.1:" + std::to_string(first.endpoint().port());

  // A socket that itself allows sharing, as another instance of the service would hold it.
  HeldPort sharer(/*sharing=*/true);
  ASSERT_TRUE(sharer.ok());
  const std::string shared = sharer.address;

  for (const std::string& listen : {served, shared}) {
    auto env = baseEnv();
    env["LISTEN_ADDR"] = listen;
    ChildProcess second(QH_SERVICE_BINARY, {}, env);
    EXPECT_EQ(second.waitExit(5s), 1) << listen;
    EXPECT_NE(second.output().find("listen tcp " + listen + ": bind: Address already in use"), std::string::npos)
        << second.output();
  }
  // The first service keeps its port and answers.
  EXPECT_TRUE(first.answersHealthz());
  EXPECT_EQ(first.request("GET", "/nope").status, 404u);
}

TEST(StartupTest, NonPositiveCheckIntervalWarnsAndStarts) {
  auto env = baseEnv();
  env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  env["ALERT_CHECK_INTERVAL_MIN"] = "0";
  ChildProcess service(QH_SERVICE_BINARY, {}, env);
  ASSERT_TRUE(service.waitForOutput("quellhaven listening on", 5s)) << service.output();
  EXPECT_NE(service.output().find("WARN: ALERT_CHECK_INTERVAL_MIN"), std::string::npos);
  EXPECT_FALSE(service.waitExit(300ms).has_value()) << "service stopped: " << service.output();
}

// Starts the service binary against `storeURL` and waits for its listening line.
std::unique_ptr<ChildProcess> startService(const std::string& storeURL, const std::string& listen) {
  auto service = std::make_unique<ChildProcess>(
      QH_SERVICE_BINARY, std::vector<std::string>{},
      std::map<std::string, std::string>{{"PB_URL", storeURL},
                                         {"PB_IDENTITY", testing::PocketBaseServer::kServiceIdentity},
                                         {"PB_PASSWORD", testing::PocketBaseServer::kServicePassword},
                                         {"LISTEN_ADDR", listen}});
  EXPECT_TRUE(service->waitForOutput("quellhaven listening on", 5s)) << service->output();
  return service;
}

// GET /healthz from the service at 127.0.0.1:port, retrying while it is still binding.
testing::RawResponse healthz(unsigned short port) {
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::asio::io_context io;
    auto result = testing::runFor(io, testing::exchange(endpoint, testing::requestText("GET", "/healthz")), 10s);
    if (result && *result) return result->value();
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no answer from /healthz on port " << port;
  return {};
}

TEST(StartupTest, HealthzAgainstPocketBase) {
  testing::PocketBaseServer& pb = testing::PocketBaseServer::shared();
  // The server is shared by the binary's tests: it runs again whatever this one does.
  struct Restart {
    testing::PocketBaseServer& pb;
    ~Restart() {
      try {
        pb.start();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  } restart{pb};

  unsigned short port = testing::freeLoopbackPort();
  auto service = startService(pb.baseURL(), "127.0.0.1:" + std::to_string(port));
  auto res = healthz(port);
  EXPECT_EQ(res.result_int(), 200) << res.body();
  EXPECT_NE(res.body().find(R"("pocketbase":"connected","status":"ok")"), std::string::npos) << res.body();

  pb.stop();
  // The held token keeps the running service connected without asking the store...
  res = healthz(port);
  EXPECT_EQ(res.result_int(), 200) << res.body();
  // ...while a service that has not signed in yet reports the store as unusable.
  unsigned short freshPort = testing::freeLoopbackPort();
  auto fresh = startService(pb.baseURL(), "127.0.0.1:" + std::to_string(freshPort));
  res = healthz(freshPort);
  EXPECT_EQ(res.result_int(), 503) << res.body();
  EXPECT_NE(res.body().find(R"("pocketbase":"disconnected","status":"degraded")"), std::string::npos) << res.body();
  EXPECT_EQ(service->output().find(testing::PocketBaseServer::kServicePassword), std::string::npos)
      << "password logged";
}

}  // namespace
}  // namespace quellhaven

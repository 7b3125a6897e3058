// The service binary as a process: start-up failures and their log lines.
#include "support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

namespace quellhaven {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Regex for the date, time and trailing space that open a log line; tests append the expected text
// to it.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::map<std::string, std::string> baseEnv() {
  return {{"PB_URL", "http://127.0.0.1:9"}, {"PB_IDENTITY", "svc@example.com"}, {"PB_PASSWORD", "secret-pw"}};
}

TEST(StartupTest, MissingRequiredVariableLogsOnlyThatLineAndExits1) {
  // PB_IDENTITY is the one setting left out here. regex_match must cover the whole output, so a
  // second log line would fail the test too.
  ChildProcess service(QH_SERVICE_BINARY, {}, {{"PB_URL", "http://127.0.0.1:9"}, {"PB_PASSWORD", "x"}});
  EXPECT_EQ(service.waitExit(5s), 1);
  EXPECT_TRUE(std::regex_match(service.output(), std::regex(kPrefix + "missing env PB_IDENTITY\n")))
      << service.output();
}

TEST(StartupTest, UnusableListenAddressLogsStartupLineThenErrorAndExits1) {
  // Hold a port so the service cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays zero from the initialiser, so bind picks a free port and getsockname below
  // reads back which one.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // One address is already taken, the other is three blanks; both must fail after the startup line
  // is logged.
  for (const std::string& listen : {taken, std::string("   ")}) {
    auto env = baseEnv();
    env["LISTEN_ADDR"] = listen;
    ChildProcess service(QH_SERVICE_BINARY, {}, env);
    EXPECT_EQ(service.waitExit(5s), 1) << listen;
    // Kept in a named string because the smatch holds iterators into it.
    std::string out = service.output();
    std::smatch m;
    // A dot does not match a newline, so this accepts exactly two lines; group 1 is the address as
    // logged, blanks included.
    ASSERT_TRUE(std::regex_match(out, m, std::regex(kPrefix + "quellhaven listening on (.*)\n" + kPrefix + "(.+)\n")))
        << out;
    EXPECT_EQ(m[1].str(), listen);
    EXPECT_EQ(out.find("secret-pw"), std::string::npos);
  }
  ::close(holder);
}

TEST(StartupTest, NonPositiveCheckIntervalWarnsAndStarts) {
  auto env = baseEnv();
  env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  env["ALERT_CHECK_INTERVAL_MIN"] = "0";
  ChildProcess service(QH_SERVICE_BINARY, {}, env);
  ASSERT_TRUE(service.waitForOutput("quellhaven listening on", 5s)) << service.output();
  // Checked once the listening line is out, so the warning must come before it.
  EXPECT_NE(service.output().find("WARN: ALERT_CHECK_INTERVAL_MIN"), std::string::npos);
  // An empty result means the process was still running after 300 ms.
  EXPECT_FALSE(service.waitExit(300ms).has_value()) << "service stopped: " << service.output();
}

}  // namespace
}  // namespace quellhaven

// The service binary on a listening socket handed down by a service manager: started by
// systemd-socket-activate, and restarted on a socket that stays open in between, with clients
// queuing while the next process starts instead of being refused.
#include "support/process.hpp"

#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"
#include "support/service_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace quellhaven {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override { pb_.clearRecords(); }

  // The service's settings, with a listen address it could never bind: it must use the socket
  // it is given.
  std::map<std::string, std::string> env() const {
    auto settings = pb_.serviceEnv();
    settings.insert({{"RATE_LIMIT_RPM", "0"}, {"LISTEN_ADDR", "256.0.0.1:1"}});
    return settings;
  }

  std::int64_t storedWithPrefix(const std::string& prefix) {
    return pb_.countRecords("random_id~" + testing::filterLiteral(prefix));
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
};

std::string report(const std::string& randomID) {
  return testing::requestText("POST", "/telemetry", {}, testing::reportJson(randomID, "installing"));
}

TEST_F(RestartTest, ServesOnTheSocketSystemdSocketActivatePasses) {
  ASSERT_EQ(::access(kSocketActivate, X_OK), 0) << kSocketActivate << " is missing (Debian package systemd)";
  const unsigned short port = testing::freeLoopbackPort();
  std::vector<std::string> args{"--listen", fmt::format("127.0.0.1:{}", port)};
  auto settings = env();
  for (const auto& [name, value] : settings) args.insert(args.end(), {"--setenv", name});
  args.push_back(QH_SERVICE_BINARY);
  ChildProcess activator(kSocketActivate, args, settings);
  ASSERT_TRUE(activator.waitForOutput("Listening on", 5s)) << activator.output();

  // The first connection starts the service; it is served from the queue it waited in.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < 3; ++i) {
    asio::io_context io;
    auto answer = testing::runFor<base::Result<testing::RawResponse>>(
        io, testing::exchange(endpoint, report(fmt::format("activated-{}", i))), 10s);
    ASSERT_TRUE(answer && *answer) << activator.output();
    EXPECT_EQ((*answer)->result_int(), 202) << (*answer)->body();
  }
  EXPECT_EQ(storedWithPrefix("activated-"), 3);
  EXPECT_NE(activator.output().find(fmt::format("quellhaven listening on 127.0.0.1:{}", port)), std::string::npos)
      << activator.output();

  ASSERT_EQ(::kill(activator.pid(), SIGTERM), 0);
  EXPECT_EQ(activator.waitExit(15s), 0) << activator.output();
}

// Two ListenStream lines (an IPv4 and an IPv6 address; two IPv4 ports where the host has no
// IPv6 loopback) pass two sockets: both are served, and the start-up line names both.
TEST_F(RestartTest, ServesEverySocketPassed) {
  asio::io_context io;
  asio::ip::tcp::acceptor v4(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::acceptor other(io);
  boost::system::error_code ec;
  other.open(asio::ip::tcp::v6(), ec);
  if (!ec) other.bind(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) {
    GTEST_LOG_(INFO) << "no IPv6 loopback here, a second IPv4 socket instead: " << ec.message();
    other.close(ec);
    other.open(asio::ip::tcp::v4());
    other.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  other.listen();
  const std::vector<asio::ip::tcp::endpoint> passed{v4.local_endpoint(), other.local_endpoint()};
  ChildProcess service(
      "/bin/sh", std::vector<std::string>{"-c", "export LISTEN_PID=$$ LISTEN_FDS=2; exec \"$0\"", QH_SERVICE_BINARY},
      env(), std::vector<int>{v4.native_handle(), other.native_handle()});
  ASSERT_TRUE(service.waitForOutput("quellhaven listening on", 5s)) << service.output();

  for (const auto& endpoint : passed) {
    SCOPED_TRACE(endpoint.address().to_string());
    for (int i = 0; i < 4; ++i) {
      asio::io_context client;
      auto answer = testing::runFor<base::Result<testing::RawResponse>>(
          client, testing::exchange(endpoint, testing::requestText("GET", "/healthz")), 5s);
      ASSERT_TRUE(answer && *answer) << service.output();
      EXPECT_EQ((*answer)->result_int(), 200) << (*answer)->body();
    }
  }
  const std::string output = service.output();
  const std::string line = output.substr(output.find("quellhaven listening on"));
  const std::string startLine = line.substr(0, line.find('\n'));
  for (const auto& endpoint : passed) {
    const std::string address = endpoint.address().is_v6()
                                    ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                                    : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
    EXPECT_NE(startLine.find(address), std::string::npos) << startLine;
  }
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.waitExit(15s), 0) << service.output();
}

// A restart as systemd does it with quellhaven.socket: the socket is the manager's (here the
// test's), so reports sent while one process drains and the next starts wait in its queue.
TEST_F(RestartTest, RestartOnAKeptSocketRefusesNoReport) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = listener.local_endpoint();
  const int socketFd = listener.native_handle();
  auto launch = [&] {
    return std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\"", QH_SERVICE_BINARY},
        env(), socketFd);
  };

  auto first = launch();
  ASSERT_TRUE(first->waitForOutput("quellhaven listening on", 5s)) << first->output();

  // A steady stream of reports, each on a connection of its own, across the restart.
  constexpr int kReports = 60;
  std::atomic<int> sent{0};
  std::vector<std::future<base::Result<testing::RawResponse>>> answers;
  asio::io_context clientIo;
  auto work = asio::make_work_guard(clientIo);
  std::thread clients([&] { clientIo.run(); });
  std::thread sender([&] {
    for (int i = 0; i < kReports; ++i) {
      answers.push_back(
          asio::co_spawn(clientIo, testing::exchange(endpoint, report(fmt::format("restart-{}", i))), asio::use_future));
      ++sent;
      std::this_thread::sleep_for(25ms);
    }
  });

  while (sent.load() < kReports / 3) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->waitExit(15s), 0) << first->output();
  auto second = launch();
  sender.join();
  int accepted = 0;
  for (auto& answer : answers) {
    auto res = answer.get();
    if (res && res->result_int() == 202) ++accepted;
    else ADD_FAILURE() << (res ? std::to_string(res->result_int()) : res.error().message);
  }
  work.reset();
  clients.join();
  EXPECT_EQ(accepted, kReports);
  EXPECT_EQ(storedWithPrefix("restart-"), kReports);
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  EXPECT_EQ(second->waitExit(15s), 0) << second->output();
}

}  // namespace
}  // namespace quellhaven

// The service binary stopping on SIGTERM: reports in flight are answered and stored, idle
// connections close at once, new connections are refused, and the process exits 0.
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

#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace quellhaven {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr int kReports = 50;

std::string installingReport(int n) {
  return fmt::format(R"({{"random_id":"drain-{}","type":"lxc","nsapp":"nginx","status":"installing"}})", n);
}

// PocketBase behind its proxy, which holds every request `delayMs` before passing it on, the
// service binary on it (with `env` added to its settings), and a client loop on a thread of
// its own.
class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb_.clearRecords();
    pb_.proxy().set({});
  }
  void TearDown() override {
    pb_.resume();
    pb_.proxy().set({});
  }

  // `descriptorLimit` (0: the test's own) sets the service's connection cap: half of it less 64.
  void start(std::int64_t delayMs, std::map<std::string, std::string> env, unsigned descriptorLimit = 0) {
    pb_.proxy().set({.delayMs = delayMs});
    unsigned short port = testing::freeLoopbackPort();
    env.merge(pb_.serviceEnv());
    env.emplace("LISTEN_ADDR", "127.0.0.1:" + std::to_string(port));
    if (descriptorLimit == 0) {
      service_.emplace(QH_SERVICE_BINARY, std::vector<std::string>{}, env);
    } else {
      auto [program, args] = testing::serviceWithDescriptorLimit(descriptorLimit);
      service_.emplace(program, args, env);
    }
    ASSERT_TRUE(service_->waitForOutput("quellhaven listening on", 5s)) << service_->output();
    endpoint_ = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    runner_ = std::thread([this] { io_.run(); });
  }

  ~DrainTest() override {
    work_.reset();
    if (runner_.joinable()) runner_.join();
  }

  std::int64_t storedWithPrefix(const std::string& prefix) {
    return pb_.countRecords("random_id~" + testing::filterLiteral(prefix));
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  std::optional<ChildProcess> service_;
  asio::ip::tcp::endpoint endpoint_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
};

TEST_F(DrainTest, SigtermAnswersEveryReportInFlightAndExits0) {
  // Every store request waits a second, so the reports are still in flight at the signal.
  start(1000, {{"RATE_BURST", "1000"}});
  if (HasFatalFailure()) return;
  ChildProcess& service = *service_;
  auto endpoint = endpoint_;
  asio::io_context& io = io_;

  // A keep-alive connection that has had its answer and now sits idle.
  std::optional<testing::RawClient> idle;
  bool idleReady = asio::co_spawn(
                       io,
                       [&]() -> asio::awaitable<bool> {
                         auto client = co_await testing::RawClient::connect(endpoint);
                         if (!client) co_return false;
                         idle.emplace(std::move(*client));
                         if (!co_await idle->send(testing::requestText("GET", "/nope"))) co_return false;
                         co_return static_cast<bool>(co_await idle->readResponse());
                       }(),
                       asio::use_future)
                       .get();
  ASSERT_TRUE(idleReady);

  std::vector<std::future<base::Result<testing::RawResponse>>> answers;
  for (int n = 0; n < kReports; ++n) {
    answers.push_back(asio::co_spawn(
        io, testing::exchange(endpoint, testing::requestText("POST", "/telemetry", {}, installingReport(n))),
        asio::use_future));
  }
  std::this_thread::sleep_for(500ms);  // all of them reach the service and wait on the store
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);

  auto closed = asio::co_spawn(io, idle->readUntilClosed(2s), asio::use_future).get();
  EXPECT_TRUE(closed) << "the idle connection stayed open after the signal";
  std::this_thread::sleep_for(200ms);
  bool accepted = asio::co_spawn(
                      io,
                      [endpoint]() -> asio::awaitable<bool> {
                        co_return static_cast<bool>(co_await testing::RawClient::connect(endpoint, 1s));
                      }(),
                      asio::use_future)
                      .get();
  EXPECT_FALSE(accepted) << "a new connection was accepted while draining";

  int answered202 = 0;
  for (auto& answer : answers) {
    auto res = answer.get();
    if (res && res->result_int() == 202) ++answered202;
    else ADD_FAILURE() << (res ? std::to_string(res->result_int()) + " " + res->body() : res.error().message);
  }
  EXPECT_EQ(answered202, kReports);
  EXPECT_EQ(service.waitExit(15s), 0) << service.output();
  EXPECT_NE(service.output().find("quellhaven stopped on SIGTERM: "), std::string::npos) << service.output();
  EXPECT_NE(service.output().find(" connections drained in "), std::string::npos) << service.output();

  // Read past the proxy, which still holds every request a second.
  EXPECT_EQ(storedWithPrefix("drain-"), kReports);
}

// More reports than the connection cap (96 with 256 descriptors on two cores) arrive together; those the
// service has not taken yet wait in the listen queue when the signal comes. They have been
// sent, so they are served too, not reset.
TEST_F(DrainTest, SigtermServesTheReportsWaitingInTheListenQueue) {
  // Loopback stands for a proxy here, so that one address may hold every slot.
  start(500, {{"RATE_LIMIT_RPM", "0"}, {"TRUSTED_PROXIES_CIDR", "127.0.0.1/32"}}, 256);
  if (HasFatalFailure()) return;
  constexpr int kQueued = 200;
  // Every client has connected and sent its report before the signal: those past the cap sit
  // in the listen queue with their report in the socket.
  std::atomic<int> sent{0};
  std::vector<std::future<base::Result<testing::RawResponse>>> answers;
  for (int n = 0; n < kQueued; ++n) {
    std::string report =
        fmt::format(R"({{"random_id":"backlog-{}","type":"lxc","nsapp":"nginx","status":"installing"}})", n);
    answers.push_back(asio::co_spawn(
        io_,
        [](asio::ip::tcp::endpoint endpoint, std::string request,
           std::atomic<int>& sent) -> asio::awaitable<base::Result<testing::RawResponse>> {
          auto client = co_await testing::RawClient::connect(endpoint);
          if (!client) co_return client.error();
          auto written = co_await client->send(request);
          if (!written) co_return written.error();
          ++sent;
          co_return co_await client->readResponse(false, 30s);
        }(endpoint_, testing::requestText("POST", "/telemetry", {}, report), sent),
        asio::use_future));
  }
  const auto started = std::chrono::steady_clock::now();
  while (sent.load() < kQueued && std::chrono::steady_clock::now() - started < 20s) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent.load(), kQueued) << "not every client got to send its report";
  ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
  int answered202 = 0;
  for (auto& answer : answers) {
    auto res = answer.get();
    if (res && res->result_int() == 202) ++answered202;
    else ADD_FAILURE() << (res ? std::to_string(res->result_int()) : res.error().message);
  }
  EXPECT_EQ(answered202, kQueued) << service_->output();
  EXPECT_EQ(service_->waitExit(20s), 0) << service_->output();
  EXPECT_NE(service_->output().find(fmt::format(" {} connections drained in ", kQueued)), std::string::npos)
      << service_->output();
  EXPECT_EQ(storedWithPrefix("backlog-"), kQueued);
}

TEST_F(DrainTest, SecondSignalEndsAtOnce) {
  // A store that never answers keeps a report in flight for the whole drain.
  start(0, {{"UPSTREAM_TIMEOUT_MS", "30000"}});
  if (HasFatalFailure()) return;
  pb_.pause();
  ChildProcess& service = *service_;
  auto endpoint = endpoint_;
  asio::io_context& io = io_;
  auto pending = asio::co_spawn(
      io, testing::exchange(endpoint, testing::requestText("POST", "/telemetry", {}, installingReport(0))),
      asio::use_future);
  std::this_thread::sleep_for(1s);  // the report reaches the service (later under load) and waits
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_FALSE(service.waitExit(500ms).has_value()) << "exited without draining: " << service.output();
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service.waitExit(2s), 128 + SIGTERM) << service.output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  pending.wait();
}

}  // namespace
}  // namespace quellhaven

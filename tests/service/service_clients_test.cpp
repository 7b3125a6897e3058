// The service binary under slow and hostile clients: headers sent a byte a second, a body
// slower than the store's time-out, oversized and overlong headers, a body cap overrun in the
// middle of pipelined requests. The service answers everyone else meanwhile and carries on.
#include "support/service_process.hpp"

#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quellhaven {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::TimedAnswer;

class ServiceClientsTest : public ::testing::Test {
 protected:
  void SetUp() override { pb_.clearRecords(); }

  std::map<std::string, std::string> env(std::string upstreamTimeoutMs = "4000") const {
    auto settings = pb_.serviceEnv();
    settings.insert({{"UPSTREAM_TIMEOUT_MS", std::move(upstreamTimeoutMs)}, {"RATE_LIMIT_RPM", "0"}});
    return settings;
  }

  // The statuses stored for `randomID`, oldest first.
  std::vector<std::string> stored(const std::string& randomID) {
    std::vector<std::string> statuses;
    for (const auto& item : pb_.listRecords("random_id=" + testing::filterLiteral(randomID), "created")) {
      statuses.emplace_back(item.at("status").as_string());
    }
    return statuses;
  }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
};

// What a slow client saw: how long its connection stayed open, what the service sent, and
// whether the service closed it.
struct SlowOutcome {
  std::chrono::milliseconds openFor{0};
  std::string received;
  bool closed = false;
};

// One client that sends `head` whole, then `trickle` a byte at a time, `pace` apart and over
// again, until the connection ends or `giveUp` passes.
asio::awaitable<SlowOutcome> slowSender(asio::ip::tcp::endpoint endpoint, std::string head, std::string trickle,
                                        std::chrono::milliseconds pace, std::chrono::milliseconds giveUp) {
  auto tuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
  SlowOutcome outcome;
  auto [connectError] = co_await socket->async_connect(endpoint, tuple);
  if (connectError) co_return outcome;
  const auto started = std::chrono::steady_clock::now();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The writer trickles bytes until the reader sees the connection end.
  asio::co_spawn(
      executor,
      [socket, done, pace, head = std::move(head), trickle = std::move(trickle)]() -> asio::awaitable<void> {
        auto [headError, headBytes] = co_await asio::async_write(*socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (headError) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (std::size_t i = 0; !done->load(); i = (i + 1) % trickle.size()) {
          auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(&trickle[i], 1),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          timer.expires_after(pace);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  asio::steady_timer limit(executor, giveUp);
  limit.async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->cancel();
  });
  char buffer[512];
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), tuple);
    outcome.received.append(buffer, n);
    if (ec) {
      outcome.closed = ec != asio::error::operation_aborted;
      break;
    }
  }
  outcome.openFor =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  done->store(true);
  limit.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return outcome;
}

// A request header sent a byte at a time that never ends.
asio::awaitable<SlowOutcome> slowHeader(asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds pace,
                                        std::chrono::milliseconds giveUp) {
  return slowSender(endpoint, "", "GET /healthz HTTP/1.1\r\nHost: slow\r\nX-Slow: " + std::string(64, 'a'), pace,
                    giveUp);
}

TEST_F(ServiceClientsTest, SlowHeadersAreCutAtThreeSecondsWhileOthersAreServed) {
  ServiceProcess service(env());
  constexpr int kSlowClients = 50;
  std::vector<SlowOutcome> outcomes(kSlowClients);
  std::atomic<int> finished{0};
  asio::io_context slowIo;
  for (int i = 0; i < kSlowClients; ++i) {
    asio::co_spawn(slowIo, slowHeader(service.endpoint(), 1s, 8s), [&, i](std::exception_ptr, SlowOutcome outcome) {
      outcomes[i] = std::move(outcome);
      ++finished;
    });
  }
  std::thread slowThread([&] { slowIo.run_for(15s); });

  // Meanwhile the service keeps serving everyone else.
  int probes = 0;
  while (finished.load() < kSlowClients && probes < 100) {
    TimedAnswer health = service.request("GET", "/healthz", "", 5s);
    EXPECT_EQ(health.status, 200u) << health.error;
    EXPECT_LT(health.elapsed, 1s);
    TimedAnswer report = service.request(
        "POST", "/telemetry", testing::reportJson(fmt::format("slow-neighbour-{}", probes), "installing"), 5s);
    EXPECT_EQ(report.status, 202u) << report.error << report.body;
    EXPECT_LT(report.elapsed, 1s);
    ++probes;
    std::this_thread::sleep_for(100ms);
  }
  slowThread.join();
  EXPECT_GE(probes, 5);
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received, "");
    EXPECT_GE(outcome.openFor, 2900ms);
    EXPECT_LT(outcome.openFor, 4500ms);
  }
  EXPECT_TRUE(service.answersHealthz()) << service.output();
}

// The store write's time-out starts once the body is in: a body that takes longer to arrive
// than UPSTREAM_TIMEOUT_MS is still stored.
TEST_F(ServiceClientsTest, BodySlowerThanTheStoreTimeoutIsStillStored) {
  ServiceProcess service(env("300"));
  const std::string body = testing::reportJson("slow-body-1", "installing");
  asio::io_context io;
  auto answer = testing::runFor<base::Result<testing::RawResponse>>(
      io,
      [](asio::ip::tcp::endpoint at, std::string body) -> asio::awaitable<base::Result<testing::RawResponse>> {
        auto client = co_await testing::RawClient::connect(at);
        if (!client) co_return client.error();
        std::string head = testing::requestText("POST", "/telemetry", {{"Content-Length", std::to_string(body.size())}});
        if (auto sent = co_await client->send(head); !sent) co_return sent.error();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const std::size_t piece = body.size() / 8 + 1;
        for (std::size_t at = 0; at < body.size(); at += piece) {
          timer.expires_after(150ms);
          co_await timer.async_wait(asio::use_awaitable);
          if (auto sent = co_await client->send(std::string_view(body).substr(at, piece)); !sent) co_return sent.error();
        }
        co_return co_await client->readResponse();
      }(service.endpoint(), body),
      20s);
  ASSERT_TRUE(answer && *answer) << service.output();
  EXPECT_EQ((*answer)->result_int(), 202) << (*answer)->body();
  EXPECT_EQ(stored("slow-body-1"), std::vector<std::string>{"installing"});
}

TEST_F(ServiceClientsTest, HostileRequestsAreRefusedAndTheServiceCarriesOn) {
  ServiceProcess service(env());
  std::string manyFields = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) manyFields += fmt::format("X-Field-{}: {}\r\n", i, i);
  manyFields += "\r\n";
  const std::string longLine =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1'000'000, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    const std::string& request;
    unsigned status;
  } cases[] = {
      // About 190 KB of header, within the header cap: answered like any other request.
      {"10,000 header fields", manyFields, 200},
      {"a 1 MB header line", longLine, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedAnswer answer = service.send(c.request, 10s);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_LT(answer.elapsed, 3s);
    EXPECT_TRUE(service.answersHealthz()) << service.output();
  }
}

// Pipelined reports with an oversized body in the middle: the one before is stored, the
// oversized one is answered 400 and the connection closes, so the one after is never read.
TEST_F(ServiceClientsTest, BodyCapOverrunInPipelinedRequestsClosesAfterItsAnswer) {
  ServiceProcess service(env());
  const std::string oversized = testing::reportJson("pipe-2", "installing") + std::string(1100, ' ');
  const std::string pipeline = testing::requestText("POST", "/telemetry", {}, testing::reportJson("pipe-1", "installing")) +
                               testing::requestText("POST", "/telemetry", {}, oversized) +
                               testing::requestText("POST", "/telemetry", {}, testing::reportJson("pipe-3", "installing"));
  asio::io_context io;
  testing::runFor(io, [](asio::ip::tcp::endpoint at, std::string pipeline) -> asio::awaitable<void> {
    auto client = co_await testing::RawClient::connect(at);
    EXPECT_TRUE(client);
    if (!client) co_return;
    EXPECT_TRUE(co_await client->send(pipeline));
    auto first = co_await client->readResponse();
    EXPECT_TRUE(first && first->result_int() == 202) << (first ? first->body() : first.error().message);
    auto second = co_await client->readResponse();
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_EQ(second->result_int(), 400);
      EXPECT_EQ(second->body(), "invalid body\n");
      EXPECT_EQ((*second)[boost::beast::http::field::connection], "close");
    }
    auto rest = co_await client->readUntilClosed();
    EXPECT_TRUE(rest);
    if (rest) {
      EXPECT_EQ(*rest, "");
    }
  }(service.endpoint(), pipeline));
  EXPECT_EQ(stored("pipe-1"), std::vector<std::string>{"installing"});
  EXPECT_TRUE(stored("pipe-2").empty());
  EXPECT_TRUE(stored("pipe-3").empty());
  EXPECT_TRUE(service.answersHealthz()) << service.output();
}

}  // namespace
}  // namespace quellhaven

namespace quellhaven {
namespace {

// A request header declaring a large body that a handler never reads, then the body a byte at
// a time.
asio::awaitable<SlowOutcome> trickledBody(asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds pace,
                                          std::chrono::milliseconds giveUp) {
  return slowSender(endpoint, "GET /healthz HTTP/1.1\r\nHost: trickle\r\nContent-Length: 262144\r\n\r\n", "x", pace,
                    giveUp);
}

// Sends a report from the local address `from` and returns the answer's status (0: none).
unsigned reportFrom(asio::ip::address from, asio::ip::tcp::endpoint to, const std::string& randomID) {
  asio::io_context io;
  auto status = testing::runFor<unsigned>(
      io,
      [](asio::ip::address from, asio::ip::tcp::endpoint to, std::string request) -> asio::awaitable<unsigned> {
        auto client = co_await testing::RawClient::connectFrom(from, to, 2s);
        if (!client || !co_await client->send(request, 2s)) co_return 0;
        auto answer = co_await client->readResponse(false, 2s);
        co_return answer ? answer->result_int() : 0;
      }(from, to, testing::requestText("POST", "/telemetry", {}, testing::reportJson(randomID, "installing"))),
      5s);
  return status.value_or(0);
}

// 80 connections from one address trickling a body a handler never reads, past the service's
// connection cap (64 with 256 descriptors): the answer does not wait for the body, the
// connections end soon after, and the address holds only its share, so reports from another
// address are served throughout.
TEST_F(ServiceClientsTest, TrickledBodiesFromOneAddressNeitherHoldTheirSlotsNorLockOthersOut) {
  ServiceProcess service(env(), 256);
  constexpr int kTricklers = 80;
  std::vector<SlowOutcome> outcomes(kTricklers);
  std::atomic<int> finished{0};
  asio::io_context floodIo;
  for (int i = 0; i < kTricklers; ++i) {
    asio::co_spawn(floodIo, trickledBody(service.endpoint(), 200ms, 8s), [&, i](std::exception_ptr, SlowOutcome outcome) {
      outcomes[i] = std::move(outcome);
      ++finished;
    });
  }
  std::thread floodThread([&] { floodIo.run_for(12s); });

  std::this_thread::sleep_for(300ms);
  const auto neighbour = asio::ip::make_address("127.0.0.2");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(reportFrom(neighbour, service.endpoint(), fmt::format("trickle-neighbour-{}", i)), 202u) << i;
  }
  floodThread.join();
  ASSERT_EQ(finished.load(), kTricklers);
  int answered = 0;
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.closed);
    EXPECT_LT(outcome.openFor, 3s);
    if (outcome.received.starts_with("HTTP/1.1 200 ")) ++answered;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, kTricklers / 2) << "no share was kept";
  EXPECT_TRUE(service.answersHealthz()) << service.output();
}

// Install scripts may end their sending side once the report is out: they still get the
// answer, and the report is stored.
TEST_F(ServiceClientsTest, ReportFollowedByAHalfCloseIsAnsweredAndStored) {
  ServiceProcess service(env());
  for (int i = 0; i < 5; ++i) {
    const std::string randomID = fmt::format("half-close-{}", i);
    asio::io_context io;
    auto answer = testing::runFor<base::Result<testing::RawResponse>>(
        io,
        [](asio::ip::tcp::endpoint at, std::string request) -> asio::awaitable<base::Result<testing::RawResponse>> {
          auto client = co_await testing::RawClient::connect(at);
          if (!client) co_return client.error();
          if (auto sent = co_await client->send(request); !sent) co_return sent.error();
          if (auto ended = client->endSending(); !ended) co_return ended.error();
          co_return co_await client->readResponse();
        }(service.endpoint(), testing::requestText("POST", "/telemetry", {}, testing::reportJson(randomID, "installing"))),
        10s);
    ASSERT_TRUE(answer && *answer) << service.output();
    EXPECT_EQ((*answer)->result_int(), 202) << (*answer)->body();
    EXPECT_EQ(stored(randomID), std::vector<std::string>{"installing"});
  }
  EXPECT_EQ(service.output().find("Operation canceled"), std::string::npos) << service.output();
}

}  // namespace
}  // namespace quellhaven

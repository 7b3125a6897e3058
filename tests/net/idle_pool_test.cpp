#include "net/idle_pool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

namespace quellhaven::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Pooled {
  Pooled(const asio::any_io_executor& executor, int id) : stream(executor), id(id) {}
  Stream stream;
  int id;
};

// Connected pairs over loopback: the pooled client end and the server's end.
class IdlePoolTest : public ::testing::Test {
 protected:
  std::pair<std::unique_ptr<Pooled>, tcp::socket> connectPair(int id) {
    auto client = std::make_unique<Pooled>(io_.get_executor(), id);
    client->stream.tcp().socket().connect(acceptor_.local_endpoint());
    tcp::socket server(io_);
    acceptor_.accept(server);
    return {std::move(client), std::move(server)};
  }

  static ConnectionOptions options(std::chrono::milliseconds lifetime, std::size_t maxIdle) {
    ConnectionOptions o;
    o.idleLifetime = lifetime;
    o.maxIdleConnections = maxIdle;
    return o;
  }

  // Whether the client closed its end: the server reads an end of stream.
  static bool closedByClient(tcp::socket& server) {
    char byte;
    boost::system::error_code ec;
    server.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(IdlePoolTest, ReusesTheNewestQuietConnectionFirst) {
  IdlePool<Pooled> pool(ConnectionOptions{});
  EXPECT_EQ(pool.take(), nullptr);
  auto [a, serverA] = connectPair(1);
  auto [b, serverB] = connectPair(2);
  pool.put(std::move(a));
  pool.put(std::move(b));
  EXPECT_EQ(pool.size(), 2u);
  auto first = pool.take();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 2);
  auto second = pool.take();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, 1);
  EXPECT_EQ(pool.take(), nullptr);
  EXPECT_TRUE(second->stream.tcp().socket().is_open());
}

TEST_F(IdlePoolTest, ConnectionIdleLongerThanItsLifetimeIsClosed) {
  IdlePool<Pooled> pool(options(50ms, 8));
  auto [old, server] = connectPair(1);
  pool.put(std::move(old));
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(pool.take(), nullptr);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(closedByClient(server));

  auto [fresh, freshServer] = connectPair(2);
  pool.put(std::move(fresh));
  auto again = pool.take();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, 2);
}

TEST_F(IdlePoolTest, ConnectionOnWhichAnythingArrivedIsDiscarded) {
  struct Case {
    std::string name;
    void (*peer)(tcp::socket&);
  };
  const Case cases[] = {
      {"peer closed", [](tcp::socket& s) { s.close(); }},
      {"peer shut its sending side", [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }},
      {"stray bytes", [](tcp::socket& s) { asio::write(s, asio::buffer(std::string("HTTP/1.1 408 Timeout\r\n\r\n"))); }},
  };
  for (const auto& c : cases) {
    IdlePool<Pooled> pool(ConnectionOptions{});
    auto [quiet, quietServer] = connectPair(1);
    auto [noisy, noisyServer] = connectPair(2);
    pool.put(std::move(quiet));
    pool.put(std::move(noisy));
    c.peer(noisyServer);
    std::this_thread::sleep_for(20ms);  // lets the loopback deliver what the peer did
    auto taken = pool.take();
    ASSERT_NE(taken, nullptr) << c.name;
    EXPECT_EQ(taken->id, 1) << c.name;
    EXPECT_EQ(pool.take(), nullptr) << c.name;
  }
}

TEST_F(IdlePoolTest, AFullPoolClosesItsOldestConnection) {
  IdlePool<Pooled> pool(options(30s, 2));
  auto [a, serverA] = connectPair(1);
  auto [b, serverB] = connectPair(2);
  auto [c, serverC] = connectPair(3);
  pool.put(std::move(a));
  pool.put(std::move(b));
  pool.put(std::move(c));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(closedByClient(serverA));
  EXPECT_EQ(pool.take()->id, 3);
  EXPECT_EQ(pool.take()->id, 2);
  EXPECT_EQ(pool.take(), nullptr);
}

TEST_F(IdlePoolTest, NoIdleConnectionsMeansNoneKept) {
  IdlePool<Pooled> pool(options(30s, 0));
  auto [a, server] = connectPair(1);
  pool.put(std::move(a));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(closedByClient(server));
  EXPECT_EQ(pool.take(), nullptr);
}

}  // namespace
}  // namespace quellhaven::net

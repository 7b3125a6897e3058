// ScriptedRedis: a loopback stand-in for a Redis server that misbehaves on purpose: it answers
// each command as the test's script says, stalls, or streams a reply that never ends. Runs on
// its own thread; used by the cache tests.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellhaven::testing {

struct RedisScriptReply {
  std::string bytes;        // sent first
  std::size_t streamed = 0;  // then this many filler bytes, in 64 KiB writes, as long as the client reads
  char filler = 'x';
  std::string trailer;  // sent after the filler
  bool stall = false;  // send nothing at all; keep the connection
};

class ScriptedRedis {
 public:
  // Decides the reply to one command (its arguments); runs on the server's thread.
  using Script = std::function<RedisScriptReply(const std::vector<std::string>& command)>;

  explicit ScriptedRedis(Script script)
      : script_(std::move(script)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedRedis() {
    io_.stop();
    thread_.join();
  }
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::size_t connections() const { return connections_; }
  // Filler bytes the clients took before they stopped reading or closed.
  std::size_t streamedBytes() const { return streamed_; }
  // Names of the commands received, in order ("PING", "GET", ...).
  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  // Reads commands in the form clients send them: an array of bulk strings.
  boost::asio::awaitable<void> serve(tcp::socket socket) {
    auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::string buffer;
    auto line = [&]() -> boost::asio::awaitable<std::string> {
      auto [ec, n] = co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buffer), "\r\n", tuple);
      if (ec) co_return std::string();
      std::string text = buffer.substr(0, n - 2);
      buffer.erase(0, n);
      co_return text;
    };
    for (;;) {
      std::string head = co_await line();
      if (head.size() < 2 || head[0] != '*') co_return;
      std::vector<std::string> command;
      for (int i = std::stoi(head.substr(1)); i > 0; --i) {
        std::string length = co_await line();
        if (length.size() < 2 || length[0] != '$') co_return;
        std::size_t size = std::stoul(length.substr(1)) + 2;
        if (buffer.size() < size) {
          auto [ec, n] = co_await boost::asio::async_read(
              socket, boost::asio::dynamic_buffer(buffer), boost::asio::transfer_exactly(size - buffer.size()), tuple);
          if (ec) co_return;
        }
        command.push_back(buffer.substr(0, size - 2));
        buffer.erase(0, size);
      }
      {
        std::lock_guard lock(mu_);
        commands_.push_back(command.empty() ? "" : command[0]);
      }
      RedisScriptReply reply = script_(command);
      if (reply.stall) continue;
      if (auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(reply.bytes), tuple); ec) {
        co_return;
      }
      std::string chunk(64 * 1024, reply.filler);
      for (std::size_t left = reply.streamed; left > 0;) {
        auto [ec, n] = co_await boost::asio::async_write(
            socket, boost::asio::buffer(chunk.data(), std::min(left, chunk.size())), tuple);
        streamed_ += n;
        if (ec) co_return;
        left -= n;
      }
      if (auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(reply.trailer), tuple); ec) {
        co_return;
      }
    }
  }

  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> streamed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace quellhaven::testing

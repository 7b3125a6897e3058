// Runs an http::Server for tests on 127.0.0.1 with a free port, on event loops of its own (one
// io_context and thread each, as in the service), so test code can talk to it over real
// sockets from another io_context. The destructor stops the loops and joins the threads.
#pragma once

#include "http/server.hpp"
#include "support/coro.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quellhaven::testing {

class TestServer {
 public:
  // Listens at once; throws std::runtime_error when it cannot. With `loops` event loops,
  // handlers may run in parallel as in the service.
  explicit TestServer(http::Handler handler, http::ServerOptions options = {}, int loops = 2);
  ~TestServer();

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  // The server's connection counters.
  http::ServerStats stats() const { return server_->stats(); }
  // What the server logged so far.
  CapturingLog& log() { return log_; }

 private:
  CapturingLog log_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning_;
  std::optional<http::Server> server_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::vector<std::thread> threads_;
};

}  // namespace quellhaven::testing

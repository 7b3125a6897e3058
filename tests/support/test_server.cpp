// The test server runner: listen on a free loopback port, serve on background loops.
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <stdexcept>

namespace quellhaven::testing {

TestServer::TestServer(http::Handler handler, http::ServerOptions options, int loops) {
  std::vector<boost::asio::any_io_executor> executors;
  for (int i = 0; i < std::max(1, loops); ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    executors.push_back(loops_.back()->get_executor());
    keepRunning_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  server_.emplace(std::move(executors), std::move(handler), log_.logger(), options);
  auto bound = server_->listen("127.0.0.1:0");
  if (!bound) throw std::runtime_error("test server: " + bound.error().message);
  endpoint_ = *bound;
  boost::asio::co_spawn(*loops_.front(), server_->serve(), boost::asio::detached);
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

TestServer::~TestServer() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  // Close the listener before the loop's pending work is destroyed with the io_context.
  server_.reset();
}

}  // namespace quellhaven::testing

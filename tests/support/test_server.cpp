// The test server runner: listen on a free loopback port, serve on background threads.
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>

namespace quellhaven::testing {

TestServer::TestServer(http::Handler handler, http::ServerOptions options, int threads) {
  server_.emplace(io_.get_executor(), std::move(handler), log_.logger(), options);
  auto bound = server_->listen("127.0.0.1:0");
  if (!bound) throw std::runtime_error("test server: " + bound.error().message);
  endpoint_ = *bound;
  boost::asio::co_spawn(io_, server_->serve(), boost::asio::detached);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  io_.stop();
  for (auto& thread : threads_) thread.join();
  // Close the listener before the loop's pending work is destroyed with the io_context.
  server_.reset();
}

}  // namespace quellhaven::testing

// LoopPools: one IdlePool per event loop, so that a connection is dialed, used and pooled on
// the loop of the coroutine that needs it and no I/O completion crosses cores. Used by
// store::HttpClient and redis::RedisClient.
#pragma once

#include "net/connection_options.hpp"
#include "net/idle_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace quellhaven::net {

template <class Connection>
class LoopPools {
 public:
  struct Loop {
    Loop(boost::asio::any_io_executor executor, const ConnectionOptions& options)
        : executor(std::move(executor)), idle(options) {}

    boost::asio::any_io_executor executor;  // new connections are opened on it
    IdlePool<Connection> idle;
  };

  // One pool per executor in `loops` (at least one).
  LoopPools(const std::vector<boost::asio::any_io_executor>& loops, const ConnectionOptions& options) {
    if (loops.empty()) throw std::invalid_argument("net::LoopPools needs at least one loop");
    for (const auto& executor : loops) loops_.push_back(std::make_unique<Loop>(executor, options));
  }

  // The pool of the loop `caller` runs on (a strand on a loop counts as that loop), or the
  // first loop's when it runs on none of them.
  Loop& forCaller(const boost::asio::any_io_executor& caller) { return *loops_[indexOf(caller)]; }

  // The position in `loops` of the loop `caller` runs on; 0 when it runs on none of them.
  std::size_t indexOf(const boost::asio::any_io_executor& caller) const {
    if (loops_.size() > 1 && caller) {
      auto* context = &boost::asio::query(caller, boost::asio::execution::context);
      for (std::size_t i = 0; i < loops_.size(); ++i) {
        if (&boost::asio::query(loops_[i]->executor, boost::asio::execution::context) == context) return i;
      }
    }
    return 0;
  }

  Loop& at(std::size_t index) { return *loops_.at(index); }
  std::size_t size() const { return loops_.size(); }

  Loop& first() { return *loops_.front(); }
  const Loop& first() const { return *loops_.front(); }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace quellhaven::net

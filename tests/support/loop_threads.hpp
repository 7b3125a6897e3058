// LoopThreads: a number of event loops, each run by a thread of its own, as the service runs
// one per core; for tests of what coroutines on different loops share. Coroutines are started
// with spawn() and their results awaited with a time limit, so a test fails instead of hanging.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quellhaven::testing {

class LoopThreads {
 public:
  explicit LoopThreads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<boost::asio::io_context>());
      guards_.emplace_back(loops_.back()->get_executor());
    }
    for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
  }
  // Stops the loops; what was still waiting on them is dropped with them.
  ~LoopThreads() { stop(); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void stop() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::size_t size() const { return loops_.size(); }
  boost::asio::any_io_executor executor(std::size_t i) { return loops_.at(i)->get_executor(); }
  std::vector<boost::asio::any_io_executor> executors() {
    std::vector<boost::asio::any_io_executor> all;
    for (auto& loop : loops_) all.push_back(loop->get_executor());
    return all;
  }

  // Starts `coro` on loop `i`.
  template <class T>
  std::future<T> spawn(std::size_t i, boost::asio::awaitable<T> coro) {
    return boost::asio::co_spawn(*loops_.at(i), std::move(coro), boost::asio::use_future);
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// The value of `result` once ready, or nullopt (the test failed) when it is not within `limit`
// or the coroutine threw.
template <class T>
std::optional<T> awaitFor(std::future<T>& result, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
    return std::nullopt;
  }
  try {
    return result.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "coroutine threw: " << e.what();
    return std::nullopt;
  }
}

}  // namespace quellhaven::testing

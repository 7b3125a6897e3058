// Test helpers: run a coroutine to completion on an io_context with a hard time limit, so a
// test fails instead of hanging; a logger that records its lines.
#pragma once

#include "base/logger.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::testing {

// Runs `make()`'s awaitable on `io` until it finishes or `limit` passes. Returns its value;
// a time-out or exception fails the test (ADD_FAILURE) and returns nullopt.
template <class T>
std::optional<T> runFor(boost::asio::io_context& io, boost::asio::awaitable<T> coro,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    done = true;
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run_for(limit);
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
  } else if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "coroutine threw: " << e.what();
    }
  }
  return result;
}

inline bool runFor(boost::asio::io_context& io, boost::asio::awaitable<void> coro,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto wrapped = [](boost::asio::awaitable<void> c) -> boost::asio::awaitable<bool> {
    co_await std::move(c);
    co_return true;
  };
  return runFor<bool>(io, wrapped(std::move(coro)), limit).value_or(false);
}

// runFor for fixtures that run one operation after another on the same loop: the loop is made
// ready for the next, and a failed run (already reported) gives T{}.
template <class T>
T runEach(boost::asio::io_context& io, boost::asio::awaitable<T> coro,
          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto result = runFor(io, std::move(coro), limit);
  io.restart();
  return result ? std::move(*result) : T{};
}

// A Logger whose lines are kept for inspection.
class CapturingLog {
 public:
  CapturingLog()
      : logger_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}

  base::Logger& logger() { return logger_; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Forgets the lines so far.
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // All lines joined, prefixes included.
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

}  // namespace quellhaven::testing

// AsyncMutex: a mutual-exclusion lock that coroutines on any thread can wait for without
// blocking a thread. Used by the alerter to hold its lock across a delivery.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <utility>

namespace quellhaven::base {

class AsyncMutex {
 public:
  // Releases the mutex when destroyed, unless moved from.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(executor), slot_(std::move(executor), 1) {}

  // Waits, without time limit and in arrival order, until the mutex is free and takes it.
  // Fails with operation_aborted only when the waiting coroutine is cancelled; then the mutex
  // is not held. Safe from any thread.
  boost::asio::awaitable<boost::system::error_code> lock() {
    // The channel holds at most one value: whoever managed to put it there owns the mutex.
    auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return boost::asio::error::operation_aborted;
    co_return boost::system::error_code{};
  }

  // Like lock(), but gives up at `deadline` with beast::error::timeout (the mutex then not
  // held). time_point::max() waits as lock() does.
  boost::asio::awaitable<boost::system::error_code> lockUntil(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) co_return co_await lock();
    boost::asio::steady_timer timer(executor_, deadline);
    auto [order, sendError, timerError] =
        co_await boost::asio::experimental::make_parallel_group(
            slot_.async_send(boost::system::error_code{}, boost::asio::deferred), timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    // The send may have completed even when the timer came first: then the mutex is ours.
    if (!sendError) co_return boost::system::error_code{};
    if (order[0] == 1 && !timerError) co_return boost::beast::error::timeout;
    co_return boost::asio::error::operation_aborted;
  }

  // Releases the mutex taken by lock(); the longest waiter, if any, takes it over.
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace quellhaven::base

// AsyncMutex: a mutual-exclusion lock that coroutines on any thread can wait for without
// blocking a thread. Used by the store client to hold its sign-in lock across a request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace quellhaven::store {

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

  explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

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

  // Releases the mutex taken by lock(); the longest waiter, if any, takes it over.
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace quellhaven::store

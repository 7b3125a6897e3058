// AsyncSemaphore: at most N holders at once, waited for by coroutines on any thread without
// blocking a thread, in arrival order. Used by the statistics source to bound the windows read
// from the store at once across all event loops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

namespace quellhaven::base {

class AsyncSemaphore {
 public:
  // Gives its place back when destroyed, unless moved from or empty.
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
    Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        semaphore_ = std::exchange(other.semaphore_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() {
      if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release();
    }

   private:
    AsyncSemaphore* semaphore_ = nullptr;
  };

  // `holders` (at least 1) may hold it at once.
  AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t holders)
      : places_(std::move(executor), holders == 0 ? 1 : holders) {}

  // Waits until a place is free and takes it, or gives up at `deadline` (beast::error::timeout)
  // or when the waiting coroutine is cancelled (operation_aborted); only without an error is a
  // place held, to be given back with release(). time_point::max() waits without time limit.
  // The time limit runs on the caller's executor. Safe from any thread.
  boost::asio::awaitable<boost::system::error_code> acquireUntil(std::chrono::steady_clock::time_point deadline) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    // The channel holds one value per place taken: whoever managed to put one there has a place.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      auto [ec] = co_await places_.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
      co_return ec ? error_code(asio::error::operation_aborted) : error_code{};
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, sendError, timerError] =
        co_await asio::experimental::make_parallel_group(places_.async_send(error_code{}, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The send may have completed even when the timer came first: then the place is taken.
    if (!sendError) co_return error_code{};
    if (order[0] == 1 && !timerError) co_return boost::beast::error::timeout;
    co_return asio::error::operation_aborted;
  }

  // Like acquireUntil, with a Permit that gives the place back; empty when none was taken.
  boost::asio::awaitable<std::pair<boost::system::error_code, Permit>> permitUntil(
      std::chrono::steady_clock::time_point deadline) {
    auto ec = co_await acquireUntil(deadline);
    if (ec) co_return std::pair{ec, Permit{}};
    co_return std::pair{ec, Permit{*this}};
  }

  // Gives back a place taken by acquireUntil; the longest waiter, if any, takes it over.
  void release() {
    places_.try_receive([](boost::system::error_code) {});
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> places_;
};

}  // namespace quellhaven::base

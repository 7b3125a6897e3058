// SingleFlight: one run of a piece of work per key at a time, its result shared by every caller
// that asks for the same key while it runs, on any thread. Used by the statistics source, so
// concurrent reads of one window become one read.
#pragma once

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quellhaven::base {

template <class Key, class Value>
class SingleFlight {
 public:
  using Shared = std::shared_ptr<const Value>;
  using Work = std::function<boost::asio::awaitable<Result<Value>>()>;
  // The error a caller gets when it stops waiting, made from why: beast::error::timeout or
  // operation_aborted.
  using GaveUp = std::function<Error(boost::system::error_code why)>;

  SingleFlight() : state_(std::make_shared<State>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The result of `work` for `key`: started now, as a coroutine of its own on the caller's
  // executor, unless a run for `key` is under way, whose result is then shared instead. The
  // run lasts as long as `work` lets it (its deadline is the starting caller's `deadline`, which
  // `work` should keep); when no caller waits for it any more it is cancelled (terminal) and a
  // later call starts afresh. A caller waits until the result comes, until its own `deadline`
  // when that is earlier than the run's, or until it is cancelled; for the last two it gets
  // gaveUp(beast::error::timeout) or gaveUp(operation_aborted), and the run goes on for the
  // others. An exception thrown by the run is thrown to every caller waiting for it.
  // Safe from any thread; the object must outlive the calls, not the runs.
  boost::asio::awaitable<Result<Shared>> run(Key key, std::chrono::steady_clock::time_point deadline, Work work,
                                             GaveUp gaveUp) {
    return run(std::move(key), deadline, deadline, std::move(work), std::move(gaveUp));
  }

  // The same for work with a deadline of its own, `runDeadline`, which a run started by this
  // call keeps (so that a hasty first caller does not cut the run short for those that join it
  // later); each caller still waits only until its own `deadline`.
  boost::asio::awaitable<Result<Shared>> run(Key key, std::chrono::steady_clock::time_point deadline,
                                             std::chrono::steady_clock::time_point runDeadline, Work work,
                                             GaveUp gaveUp) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    auto executor = co_await asio::this_coro::executor;
    auto mailbox = std::make_shared<Mailbox>(executor, 1);
    std::shared_ptr<Flight> flight;
    bool starts = false;
    {
      std::lock_guard lock(state_->mu);
      auto& slot = state_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>(executor, runDeadline);
        starts = true;
      }
      flight = slot;
      flight->waiters.push_back(mailbox);
    }
    if (starts) launch(state_, key, flight, std::move(work));

    error_code why;
    if (deadline < flight->deadline) {
      asio::steady_timer timer(executor, deadline);
      auto [order, received, timerError] =
          co_await asio::experimental::make_parallel_group(mailbox->async_receive(asio::deferred),
                                                           timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (received) why = order[0] == 1 && !timerError ? error_code(boost::beast::error::timeout)
                                                       : error_code(asio::error::operation_aborted);
    } else {
      auto [received] = co_await mailbox->async_receive(asio::as_tuple(asio::use_awaitable));
      if (received) why = asio::error::operation_aborted;
    }

    bool done = false;
    bool abandoned = false;
    {
      std::lock_guard lock(state_->mu);
      // The result may have come while this caller was giving up: then it is taken all the same.
      done = flight->done;
      if (!done) {
        std::erase(flight->waiters, mailbox);
        if (flight->waiters.empty()) {
          abandoned = true;
          if (auto mapped = state_->flights.find(key); mapped != state_->flights.end() && mapped->second == flight) {
            state_->flights.erase(mapped);
          }
        }
      }
    }
    if (!done) {
      // The signal belongs to the run's executor.
      if (abandoned) asio::post(flight->executor, [flight] { flight->stop.emit(asio::cancellation_type::terminal); });
      co_return gaveUp(why);
    }
    if (flight->thrown) std::rethrow_exception(flight->thrown);
    co_return *flight->outcome;
  }

  // Runs under way.
  std::size_t running() const {
    std::lock_guard lock(state_->mu);
    return state_->flights.size();
  }

 private:
  using Mailbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Flight {
    Flight(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline)
        : executor(std::move(executor)), deadline(deadline) {}

    const boost::asio::any_io_executor executor;  // where the run goes
    const std::chrono::steady_clock::time_point deadline;
    boost::asio::cancellation_signal stop;  // emitted only on `executor`
    // Guarded by State::mu until `done`; read-only after.
    std::vector<std::shared_ptr<Mailbox>> waiters;
    bool done = false;
    std::optional<Result<Shared>> outcome;
    std::exception_ptr thrown;
  };

  // Shared with the runs, which may end after the object is gone.
  struct State {
    mutable std::mutex mu;
    std::map<Key, std::shared_ptr<Flight>> flights;
  };

  static void launch(std::shared_ptr<State> state, Key key, std::shared_ptr<Flight> flight, Work work) {
    auto finished = [state, key, flight](std::exception_ptr thrown, Result<Value> result) {
      std::vector<std::shared_ptr<Mailbox>> waiters;
      {
        std::lock_guard lock(state->mu);
        if (thrown) {
          flight->thrown = thrown;
        } else if (result) {
          flight->outcome.emplace(std::make_shared<const Value>(std::move(*result)));
        } else {
          flight->outcome.emplace(result.error());
        }
        flight->done = true;
        if (auto mapped = state->flights.find(key); mapped != state->flights.end() && mapped->second == flight) {
          state->flights.erase(mapped);
        }
        waiters.swap(flight->waiters);
      }
      // Each mailbox has room for this one message, so nothing here waits.
      for (auto& waiter : waiters) waiter->try_send(boost::system::error_code{});
    };
    auto& stop = flight->stop;
    boost::asio::co_spawn(flight->executor, std::move(work),
                          boost::asio::bind_cancellation_slot(stop.slot(), std::move(finished)));
  }

  std::shared_ptr<State> state_;
};

}  // namespace quellhaven::base

#include "base/single_flight.hpp"

#include "support/loop_threads.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace quellhaven::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Flights = SingleFlight<int, std::string>;

// A piece of work that takes `time`, counting how often it started and how often it was
// cancelled, and answers "result <n>" with n the how-manieth start it was.
struct CountedWork {
  std::chrono::milliseconds time;
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};

  Flights::Work work() {
    return [this]() -> asio::awaitable<Result<std::string>> {
      const int run = ++started;
      asio::steady_timer timer(co_await asio::this_coro::executor, time);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ++cancelled;
        co_return Error{"work cancelled", ec};
      }
      co_return Result<std::string>(boost::system::in_place_value, "result " + std::to_string(run));
    };
  }
};

Error gaveUp(boost::system::error_code why) { return Error{"gave up", why}; }

asio::awaitable<Result<std::string>> ask(Flights& flights, int key, Clock::time_point deadline, Flights::Work work) {
  auto shared = co_await flights.run(key, deadline, std::move(work), gaveUp);
  if (!shared) co_return shared.error();
  co_return Result<std::string>(boost::system::in_place_value, **shared);
}

TEST(SingleFlightTest, CallersOnManyLoopsShareOneRunPerKey) {
  testing::LoopThreads loops(2);
  Flights flights;
  CountedWork slow{300ms}, other{300ms};
  std::vector<std::future<Result<std::string>>> sameKey;
  for (std::size_t i = 0; i < 8; ++i) {
    sameKey.push_back(loops.spawn(i % 2, ask(flights, 30, Clock::now() + 5s, slow.work())));
  }
  // Another key runs beside it.
  auto otherKey = loops.spawn(1, ask(flights, 7, Clock::now() + 5s, other.work()));
  for (auto& result : sameKey) {
    auto value = testing::awaitFor(result);
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, "result 1");
  }
  auto otherValue = testing::awaitFor(otherKey);
  ASSERT_TRUE(otherValue && *otherValue);
  EXPECT_EQ(slow.started.load(), 1);
  EXPECT_EQ(other.started.load(), 1);
  EXPECT_EQ(flights.running(), 0u);

  // Once a run has ended, the next caller starts a new one.
  auto later = loops.spawn(0, ask(flights, 30, Clock::now() + 5s, slow.work()));
  auto laterValue = testing::awaitFor(later);
  ASSERT_TRUE(laterValue && *laterValue);
  EXPECT_EQ(**laterValue, "result 2");
}

TEST(SingleFlightTest, ACallerWithAnEarlierDeadlineLeavesAndTheRunGoesOnForTheOthers) {
  testing::LoopThreads loops(2);
  Flights flights;
  CountedWork slow{400ms};
  auto patient = loops.spawn(0, ask(flights, 1, Clock::now() + 5s, slow.work()));
  // Joins the run on the other loop, but waits only 100 ms.
  while (flights.running() == 0) std::this_thread::sleep_for(1ms);
  const auto joined = Clock::now();
  auto hasty = loops.spawn(1, ask(flights, 1, Clock::now() + 100ms, slow.work()));
  auto hastyValue = testing::awaitFor(hasty);
  ASSERT_TRUE(hastyValue);
  ASSERT_FALSE(*hastyValue);
  EXPECT_EQ(hastyValue->error().code, boost::system::error_code(boost::beast::error::timeout));
  EXPECT_LT(Clock::now() - joined, 350ms) << "left at its own deadline, not at the run's end";
  auto patientValue = testing::awaitFor(patient);
  ASSERT_TRUE(patientValue && *patientValue);
  EXPECT_EQ(**patientValue, "result 1");
  EXPECT_EQ(slow.started.load(), 1);
  EXPECT_EQ(slow.cancelled.load(), 0);
}

TEST(SingleFlightTest, ARunNobodyWaitsForIsCancelledAndTheNextCallerStartsAfresh) {
  testing::LoopThreads loops(2);
  Flights flights;
  CountedWork slow{2s};
  // Two callers, one on each loop, both cancelled while the run is under way.
  std::vector<asio::cancellation_signal> cancels(2);
  std::vector<std::promise<Result<std::string>>> outcomes(2);
  for (std::size_t i = 0; i < 2; ++i) {
    asio::co_spawn(loops.executor(i), ask(flights, 5, Clock::now() + 10s, slow.work()),
                   asio::bind_cancellation_slot(cancels[i].slot(), [&outcomes, i](std::exception_ptr, Result<std::string> r) {
                     outcomes[i].set_value(std::move(r));
                   }));
  }
  // Each loop runs what was posted to it in order: once a marker posted after a caller has run,
  // that caller has joined the run (on a slow machine the second one may join late).
  for (std::size_t i = 0; i < 2; ++i) {
    auto marker = loops.spawn(i, []() -> asio::awaitable<int> { co_return 0; }());
    ASSERT_TRUE(testing::awaitFor(marker, 5000ms));
  }
  while (slow.started.load() == 0) std::this_thread::sleep_for(1ms);
  for (std::size_t i = 0; i < 2; ++i) {
    asio::post(loops.executor(i), [&cancels, i] { cancels[i].emit(asio::cancellation_type::terminal); });
    auto outcome = outcomes[i].get_future();
    auto value = testing::awaitFor(outcome, 1000ms);
    ASSERT_TRUE(value);
    ASSERT_FALSE(*value);
    EXPECT_EQ(value->error().code, boost::system::error_code(asio::error::operation_aborted));
  }
  // The run learns it is no longer wanted instead of running its two seconds.
  for (auto until = Clock::now() + 1s; slow.cancelled.load() == 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(slow.cancelled.load(), 1);

  CountedWork quick{10ms};
  auto fresh = loops.spawn(0, ask(flights, 5, Clock::now() + 5s, quick.work()));
  auto value = testing::awaitFor(fresh);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "result 1") << "a run of its own, not the abandoned one";
}

TEST(SingleFlightTest, WhatTheRunThrowsReachesEveryCaller) {
  testing::LoopThreads loops(2);
  Flights flights;
  std::atomic<int> started{0};
  auto failing = [&started]() -> asio::awaitable<Result<std::string>> {
    ++started;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("broken");
  };
  auto first = loops.spawn(0, ask(flights, 9, Clock::now() + 5s, failing));
  auto second = loops.spawn(1, ask(flights, 9, Clock::now() + 5s, failing));
  for (auto* result : {&first, &second}) {
    ASSERT_EQ(result->wait_for(5s), std::future_status::ready);
    EXPECT_THROW(result->get(), std::runtime_error);
  }
  EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace quellhaven::base

/*
 * Checks that the semaphore keeps its limit and its queue straight when holders and waiters live
 * on different event loop threads. Coroutines are spawned onto the loops, while the test thread
 * blocks on their futures and so decides when the next step may happen. One test measures the
 * highest number of simultaneous holders; the other fills both places and then follows waiters
 * that time out, are cancelled or are served.
 */
#include "base/async_semaphore.hpp"

#include "support/loop_threads.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace quellhaven::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleepFor(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncSemaphoreTest, HoldersOnManyLoopsNeverExceedTheLimit) {
  testing::LoopThreads loops(3);
  AsyncSemaphore semaphore(loops.executor(0), 2);
  std::atomic<int> holding{0}, most{0}, done{0};
  auto holder = [&]() -> asio::awaitable<bool> {
    auto [ec, permit] = co_await semaphore.permitUntil(Clock::time_point::max());
    if (ec) co_return false;
    const int now = ++holding;
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
    // once now is stored or another holder has recorded at least as much: with now 2 and seen 1 it
    // stores 2, with now 1 and seen 2 it stops at once.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Suspends the coroutine but leaves its loop thread free, so other holders can try for a place
    // while this one is kept.
    co_await sleepFor(2ms);
    // Must come before the permit goes out of scope; otherwise the next holder could count itself
    // while this one is still counted, and the maximum would read 3.
    --holding;
    ++done;
    co_return true;
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 30; ++i) results.push_back(loops.spawn(static_cast<std::size_t>(i) % loops.size(), holder()));
  for (auto& result : results) EXPECT_EQ(testing::awaitFor(result), true);
  EXPECT_EQ(done.load(), 30);
  // Equality also fails if the places were only ever used one at a time.
  EXPECT_EQ(most.load(), 2) << "two at once, never more";
}

TEST(AsyncSemaphoreTest, AWaiterGivesUpAtItsDeadlineOrWhenCancelledAndTheNextInLineGetsThePlace) {
  testing::LoopThreads loops(2);
  AsyncSemaphore semaphore(loops.executor(0), 2);
  // Two places taken on one loop, held until released from the test.
  auto take = [&]() -> asio::awaitable<boost::system::error_code> { co_return co_await semaphore.acquireUntil(Clock::time_point::max()); };
  auto first = loops.spawn(0, take());
  auto second = loops.spawn(0, take());
  EXPECT_EQ(testing::awaitFor(first), boost::system::error_code{});
  EXPECT_EQ(testing::awaitFor(second), boost::system::error_code{});

  // A waiter on the other loop with a deadline gives up at it.
  const auto started = Clock::now();
  auto timed = loops.spawn(1, semaphore.acquireUntil(Clock::now() + 100ms));
  EXPECT_EQ(testing::awaitFor(timed), boost::system::error_code(boost::beast::error::timeout));
  // The deadline was computed after started was read, so a waiter that keeps to it cannot finish
  // in less than 100 ms.
  EXPECT_GE(Clock::now() - started, 100ms);

  // One that is cancelled stops waiting, holding nothing.
  asio::cancellation_signal cancel;
  std::promise<boost::system::error_code> cancelledResult;
  asio::co_spawn(loops.executor(1), semaphore.acquireUntil(Clock::time_point::max()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, boost::system::error_code ec) {
                   cancelledResult.set_value(ec);
                 }));
  auto cancelled = cancelledResult.get_future();
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout) << "still waiting for a place";
  // Emitted on the waiter's own loop, because a cancellation signal must not be used concurrently
  // with the operation attached to its slot.
  asio::post(loops.executor(1), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(testing::awaitFor(cancelled), boost::system::error_code(asio::error::operation_aborted));

  // A patient waiter gets the place given back from another thread, and only then.
  auto patient = loops.spawn(1, semaphore.acquireUntil(Clock::time_point::max()));
  EXPECT_EQ(patient.wait_for(100ms), std::future_status::timeout);
  semaphore.release();
  EXPECT_EQ(testing::awaitFor(patient), boost::system::error_code{});
  // Neither of those who gave up holds a place: two releases free two places.
  semaphore.release();
  semaphore.release();
  // Neither of these two is released, so both succeed only if two places are really free.
  auto again = loops.spawn(0, take());
  auto andAgain = loops.spawn(1, take());
  EXPECT_EQ(testing::awaitFor(again, 1000ms), boost::system::error_code{});
  EXPECT_EQ(testing::awaitFor(andAgain, 1000ms), boost::system::error_code{});
}

}  // namespace
}  // namespace quellhaven::base

#include "http/descriptor_limit.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

namespace quellhaven::http {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  // Already at the hard limit: nothing to do, no failure.
  EXPECT_TRUE(raiseDescriptorLimit());
  setrlimit(RLIMIT_NOFILE, &original);
}

TEST(DescriptorLimit, ConnectionsWithinLeaveTwoDescriptorsEachAndTheReserve) {
  struct Case {
    std::size_t limit, reserved, want;
  };
  const Case cases[] = {
      {0, 64, 0},           // unlimited: no cap
      {20000, 64, 9968},    // a client and an upstream connection each
      {1024, 64, 480},
      {65, 64, 1},          // never below one
      {10, 64, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionsWithin(c.limit, c.reserved), c.want) << c.limit << " " << c.reserved;
  }
  EXPECT_EQ(connectionsWithin(20000), 9968u) << "64 descriptors are kept back by default";
  EXPECT_GT(descriptorLimit(), 0u);
}

TEST(DescriptorLimit, IdleUpstreamPoolsFitTheReserveOfASmallLimit) {
  // Up to a limit of 1024, every loop's idle connections together take at most half of the 64
  // descriptors kept back beside the connection cap.
  for (std::size_t limit : {256u, 512u, 1024u}) {
    for (std::size_t loops : {1u, 2u, 4u}) {
      EXPECT_LE(loops * idleUpstreamPerLoop(limit, loops), 32u) << limit << " " << loops;
      EXPECT_GE(idleUpstreamPerLoop(limit, loops), 2u) << "a pool keeps a connection or two at least";
    }
  }
  // A large or no limit keeps whole pools.
  EXPECT_EQ(idleUpstreamPerLoop(0, 2), idleUpstreamPerLoop(1 << 20, 2));
  EXPECT_GE(idleUpstreamPerLoop(1 << 20, 2), 128u);
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

TEST(DescriptorLimit, TheReserveGrowsWithTheLoopsAndHoldsWhatALoopOpens) {
  // Loops as the service runs them: each with a pending timer and an acceptor of its own for
  // every address served (two under socket activation with an IPv4 and an IPv6 socket).
  constexpr std::size_t kLoops = 8;
  for (std::size_t listeners : {1u, 2u}) {
    SCOPED_TRACE(listeners);
    const std::size_t before = openDescriptors();
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    for (std::size_t i = 0; i < kLoops; ++i) {
      loops.push_back(std::make_unique<boost::asio::io_context>(1));
      for (std::size_t l = 0; l < listeners; ++l) {
        acceptors.push_back(std::make_unique<boost::asio::ip::tcp::acceptor>(
            *loops.back(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)));
      }
      timers.push_back(std::make_unique<boost::asio::steady_timer>(*loops.back(), std::chrono::hours(1)));
      timers.back()->async_wait([](auto) {});
      loops.back()->poll();
    }
    // Everything the process holds now, plus every loop's idle store connections, fits in what
    // is kept back beside the connection cap.
    const std::size_t held = openDescriptors() + kLoops * idleUpstreamPerLoop(256, kLoops);
    EXPECT_LE(held, reservedDescriptors(256, kLoops, listeners)) << (openDescriptors() - before) / kLoops << " a loop";
  }
  EXPECT_GT(reservedDescriptors(256, kLoops, 2), reservedDescriptors(256, kLoops, 1));
  // A small limit on a many-core machine: the cap, two descriptors a connection, and the reserve
  // fit in the limit, with a connection left.
  for (std::size_t loops : {1u, 2u, 15u, 64u}) {
    for (std::size_t limit : {256u, 1024u, 20000u}) {
      const std::size_t reserved = reservedDescriptors(limit, loops);
      EXPECT_GT(reserved, 64 + 4 * loops) << limit << " " << loops;
      const std::size_t cap = connectionsWithin(limit, reserved);
      if (reserved + 2 < limit) {
        EXPECT_LE(2 * cap + reserved, limit) << limit << " " << loops;
      }
      EXPECT_GE(cap, 1u);
    }
  }
}

}  // namespace
}  // namespace quellhaven::http

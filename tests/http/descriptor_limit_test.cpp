#include "http/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace quellhaven::http

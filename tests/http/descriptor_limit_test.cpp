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

}  // namespace
}  // namespace quellhaven::http

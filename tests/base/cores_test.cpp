#include "base/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace quellhaven::base {
namespace {

TEST(UsableCores, CountsTheAffinityMaskNotTheMachine) {
  EXPECT_GE(usableCores(), 1u);
  EXPECT_LE(usableCores(), std::max(1u, std::thread::hardware_concurrency()));
  // A thread pinned to one CPU (as taskset pins a process) may use one core, however many the
  // machine has.
  std::size_t pinned = 0;
  bool pinnedOk = false;
  std::thread([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinnedOk = sched_setaffinity(0, sizeof(one), &one) == 0;
    pinned = usableCores();
  }).join();
  ASSERT_TRUE(pinnedOk);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace quellhaven::base

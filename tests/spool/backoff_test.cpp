// The spool worker's pause after a transient failure: doubling steps from 1 s, capped at
// 30 s, each pause between half the step and the whole step.
#include "spool/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quellhaven::spool {
namespace {

TEST(BackoffTest, PausesLieBetweenHalfAndTheWholeStep) {
  const struct {
    double random;
    std::vector<std::int64_t> pausesMs;
  } cases[] = {
      {0.0, {500, 1000, 2000, 4000, 8000, 15000, 15000}},
      {0.5, {750, 1500, 3000, 6000, 12000, 22500, 22500}},
      {0.999999, {999, 1999, 3999, 7999, 15999, 29999, 29999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    Backoff backoff([&c] { return c.random; });
    std::vector<std::int64_t> pauses;
    for (std::size_t i = 0; i < c.pausesMs.size(); ++i) pauses.push_back(backoff.next().count());
    EXPECT_EQ(pauses, c.pausesMs);
  }
}

TEST(BackoffTest, ASuccessStartsTheStepsAgain) {
  Backoff backoff([] { return 1.0; });
  backoff.next();
  backoff.next();
  EXPECT_EQ(backoff.next(), std::chrono::milliseconds(4000));
  backoff.reset();
  EXPECT_EQ(backoff.next(), std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace quellhaven::spool

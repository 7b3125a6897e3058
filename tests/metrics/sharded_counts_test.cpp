#include "metrics/sharded_counts.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quellhaven::metrics {
namespace {

TEST(ShardedCountsTest, ShardsRoundUpToAPowerOfTwo) {
  struct Case {
    std::size_t asked, held;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 4}, Case{16, 16}, Case{17, 32}}) {
    EXPECT_EQ(ShardedCounts(5, c.asked).shards(), c.held) << c.asked;
  }
}

TEST(ShardedCountsTest, TotalsAddEveryThreadsShare) {
  constexpr std::size_t kCells = 70;  // more than one cache line per shard
  constexpr int kThreads = 8;
  constexpr int kAdds = 10000;
  ShardedCounts counts(kCells, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counts, t] {
      for (int i = 0; i < kAdds; ++i) counts.add(static_cast<std::size_t>(t * 9), 2);
      counts.add(kCells - 1);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts.total(static_cast<std::size_t>(t * 9)), 2u * kAdds) << t;
  EXPECT_EQ(counts.total(kCells - 1), static_cast<std::uint64_t>(kThreads));
  EXPECT_EQ(counts.total(1), 0u);
}

}  // namespace
}  // namespace quellhaven::metrics

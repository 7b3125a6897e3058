// Counters split into shards so that event loops on different cores rarely write the same
// cache line; a scrape adds the shards up. The store of ServiceMetrics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quellhaven::metrics {

class ShardedCounts {
 public:
  // `cells` counters, each held once per shard; `shards` is rounded up to a power of two
  // (at least one). All start at zero.
  ShardedCounts(std::size_t cells, std::size_t shards);

  // Adds `n` to `cell` (< cells) in the calling thread's shard: one relaxed atomic add, no
  // lock. Threads share a shard only when their ids hash alike, which costs contention, not
  // correctness. Safe from any thread.
  void add(std::size_t cell, std::uint64_t n = 1);

  // The sum of `cell` over the shards. Concurrent adds are each seen or not; safe from any
  // thread.
  std::uint64_t total(std::size_t cell) const;

  std::size_t cells() const { return cells_; }
  std::size_t shards() const { return mask_ + 1; }

 private:
  // One cache line of counters; a shard is a run of whole lines.
  struct alignas(64) Line {
    std::atomic<std::uint64_t> counts[64 / sizeof(std::atomic<std::uint64_t>)];
  };
  static constexpr std::size_t kPerLine = sizeof(Line::counts) / sizeof(Line::counts[0]);

  std::atomic<std::uint64_t>& at(std::size_t shard, std::size_t cell) const {
    return lines_[shard * linesPerShard_ + cell / kPerLine].counts[cell % kPerLine];
  }

  std::size_t cells_;
  std::size_t linesPerShard_;
  std::size_t mask_;
  std::unique_ptr<Line[]> lines_;
};

}  // namespace quellhaven::metrics

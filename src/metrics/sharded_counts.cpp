// The shards of ShardedCounts and how a thread finds its own.
#include "metrics/sharded_counts.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <thread>

namespace quellhaven::metrics {

// With eight counters to a line, 20 cells and 6 shards give 3 lines per shard, 8 shards, mask 7
// and 24 lines; the trailing parentheses zero them.
ShardedCounts::ShardedCounts(std::size_t cells, std::size_t shards)
    : cells_(cells),
      linesPerShard_(std::max<std::size_t>(1, (cells + kPerLine - 1) / kPerLine)),
      mask_(std::bit_ceil(std::max<std::size_t>(1, shards)) - 1),
      lines_(new Line[linesPerShard_ * (mask_ + 1)]()) {}

void ShardedCounts::add(std::size_t cell, std::uint64_t n) {
  // The mask replaces a modulo, which works only because the shard count is a power of two.
  const std::size_t shard = std::hash<std::thread::id>{}(std::this_thread::get_id()) & mask_;
  at(shard, cell).fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t ShardedCounts::total(std::size_t cell) const {
  std::uint64_t sum = 0;
  for (std::size_t shard = 0; shard <= mask_; ++shard) {
    sum += at(shard, cell).load(std::memory_order_relaxed);
  }
  return sum;
}

}  // namespace quellhaven::metrics

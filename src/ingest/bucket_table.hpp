// BucketTable: the rate limiter's buckets, at most a fixed number, found by key digest through
// an open-addressed index and chained in the order their windows started, so the oldest window
// is at hand for eviction and for the sweep. Used by RateLimiter, under its lock.
#pragma once

#include "ingest/key_digest.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quellhaven::ingest {

struct Bucket {
  std::int64_t tokens = 0;                      // requests still allowed in the window
  std::chrono::steady_clock::time_point reset;  // when the window ends
};

// Not thread-safe: the owner locks around every call.
class BucketTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 30;

  // Room for `capacity` buckets (clamped to 1..kMaxCapacity). Bucket storage is allocated as
  // buckets arrive (40 bytes each, in blocks); the index, 8 bytes per bucket of capacity, is
  // reserved at once but zero pages cost nothing until used.
  explicit BucketTable(std::size_t capacity);
  ~BucketTable();

  BucketTable(const BucketTable&) = delete;
  BucketTable& operator=(const BucketTable&) = delete;

  // The bucket of `id` for a request at `now`: the stored one while its window lasts
  // (now <= reset); otherwise `fresh`, stored in its place (or for an id not yet held) and
  // counted as the newest window. An id not yet held that finds the table full first drops
  // the bucket whose window started first. One probe of the index; allocates only a new block
  // of buckets now and then. The reference holds until the next call.
  Bucket& current(const KeyId& id, TimePoint now, const Bucket& fresh);

  // Drops buckets whose window ended before `cutoff`, oldest window first, and returns how
  // many went. Windows are chained in start order, so it stops at the first that ended later;
  // with one window length and a clock that does not go back, that is all of them.
  std::size_t dropEndedBefore(TimePoint cutoff);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Bytes allocated for buckets and index.
  std::size_t bytesHeld() const;

 private:
  struct Slot;
  struct FreeDeleter {
    void operator()(std::uint32_t* p) const { std::free(p); }
  };

  Slot& slot(std::uint32_t n);
  std::size_t home(const KeyId& id) const;
  std::uint32_t takeSlot();
  void unindex(std::uint32_t n);
  void unchain(std::uint32_t n);
  void chainNewest(std::uint32_t n);

  std::size_t capacity_;
  std::size_t mask_;                                     // index size - 1
  std::unique_ptr<std::uint32_t[], FreeDeleter> index_;  // slot number + 1; 0 when empty
  unsigned blockBits_;                                   // log2 of the slots per block
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  std::uint32_t made_ = 0;  // slots ever handed out
  std::uint32_t free_;      // chain of dropped slots, through `newer`
  std::uint32_t oldest_;    // window chain, oldest start first
  std::uint32_t newest_;
  std::size_t size_ = 0;
};

}  // namespace quellhaven::ingest

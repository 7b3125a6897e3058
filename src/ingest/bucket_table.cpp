// The rate limiter's bucket table: the open-addressed index, the window chain and eviction.
#include "ingest/bucket_table.hpp"

#include <algorithm>
#include <bit>
#include <new>

namespace quellhaven::ingest {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr unsigned kMaxBlockBits = 12;  // 4096 buckets, 160 KiB, per block

}  // namespace

struct BucketTable::Slot {
  KeyId id;
  Bucket bucket;
  std::uint32_t older = kNone;
  std::uint32_t newer = kNone;
};

BucketTable::BucketTable(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxCapacity)),
      // At most half full, so probes stay short.
      mask_(std::bit_ceil(2 * capacity_) - 1),
      index_(static_cast<std::uint32_t*>(std::calloc(mask_ + 1, sizeof(std::uint32_t)))),
      blockBits_(std::min<unsigned>(kMaxBlockBits, std::bit_width(std::bit_ceil(capacity_)) - 1)),
      free_(kNone),
      oldest_(kNone),
      newest_(kNone) {
  if (!index_) throw std::bad_alloc();
}

BucketTable::~BucketTable() = default;

BucketTable::Slot& BucketTable::slot(std::uint32_t n) {
  return blocks_[n >> blockBits_][n & ((std::uint32_t{1} << blockBits_) - 1)];
}

// The digest's bits are uniform and secret, so its low bits serve as the index position.
std::size_t BucketTable::home(const KeyId& id) const { return static_cast<std::size_t>(id.lo) & mask_; }

Bucket& BucketTable::current(const KeyId& id, TimePoint now, const Bucket& fresh) {
  std::size_t pos = home(id);
  for (std::uint32_t entry; (entry = index_[pos]) != 0; pos = (pos + 1) & mask_) {
    Slot& found = slot(entry - 1);
    if (found.id != id) continue;
    if (now > found.bucket.reset) {
      found.bucket = fresh;
      unchain(entry - 1);
      chainNewest(entry - 1);
    }
    return found.bucket;
  }
  std::uint32_t n;
  if (size_ == capacity_) {
    // Full: the oldest window goes. Taking it out of the index may shift entries back into
    // the probe path just walked, so the free position is looked for again.
    n = oldest_;
    unindex(n);
    unchain(n);
    pos = home(id);
    while (index_[pos] != 0) pos = (pos + 1) & mask_;
  } else {
    n = takeSlot();
    ++size_;
  }
  Slot& made = slot(n);
  made.id = id;
  made.bucket = fresh;
  index_[pos] = n + 1;
  chainNewest(n);
  return made.bucket;
}

std::size_t BucketTable::dropEndedBefore(TimePoint cutoff) {
  std::size_t dropped = 0;
  while (oldest_ != kNone && slot(oldest_).bucket.reset < cutoff) {
    std::uint32_t n = oldest_;
    unindex(n);
    unchain(n);
    slot(n).newer = free_;
    free_ = n;
    --size_;
    ++dropped;
  }
  return dropped;
}

std::size_t BucketTable::bytesHeld() const {
  return (mask_ + 1) * sizeof(std::uint32_t) + blocks_.size() * (sizeof(Slot) << blockBits_) +
         blocks_.capacity() * sizeof(blocks_[0]);
}

std::uint32_t BucketTable::takeSlot() {
  if (free_ != kNone) {
    std::uint32_t n = free_;
    free_ = slot(n).newer;
    return n;
  }
  if ((made_ >> blockBits_) == blocks_.size()) blocks_.push_back(std::make_unique<Slot[]>(std::size_t{1} << blockBits_));
  return made_++;
}

// Linear probing with backward-shift deletion: entries after the hole move back into it
// unless that would put them before their home position, so no tombstones pile up.
void BucketTable::unindex(std::uint32_t n) {
  std::size_t hole = home(slot(n).id);
  while (index_[hole] != n + 1) hole = (hole + 1) & mask_;
  for (std::size_t next = (hole + 1) & mask_; index_[next] != 0; next = (next + 1) & mask_) {
    std::size_t nextHome = home(slot(index_[next] - 1).id);
    if (((next - nextHome) & mask_) >= ((next - hole) & mask_)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = 0;
}

void BucketTable::unchain(std::uint32_t n) {
  Slot& s = slot(n);
  (s.older == kNone ? oldest_ : slot(s.older).newer) = s.newer;
  (s.newer == kNone ? newest_ : slot(s.newer).older) = s.older;
  s.older = s.newer = kNone;
}

void BucketTable::chainNewest(std::uint32_t n) {
  Slot& s = slot(n);
  s.older = newest_;
  s.newer = kNone;
  (newest_ == kNone ? oldest_ : slot(newest_).newer) = n;
  newest_ = n;
}

}  // namespace quellhaven::ingest

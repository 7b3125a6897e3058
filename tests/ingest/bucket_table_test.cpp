#include "ingest/bucket_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace quellhaven::ingest {
namespace {

using namespace std::chrono_literals;
using TimePoint = BucketTable::TimePoint;

const TimePoint kStart = TimePoint{} + 1000h;

// Ids crafted to share index positions, so probing, wrap-around and deletion all happen.
KeyId idAt(std::uint64_t position, std::uint64_t tag) { return KeyId{tag, position}; }

Bucket freshAt(TimePoint now) { return Bucket{1, now + 60s}; }

// Uses up the token of `id`'s current window; true when it had one.
bool take(BucketTable& table, const KeyId& id, TimePoint now) {
  Bucket& bucket = table.current(id, now, freshAt(now));
  if (bucket.tokens <= 0) return false;
  --bucket.tokens;
  return true;
}

TEST(BucketTableTest, CollidingIdsStayFindableAsOthersGo) {
  // Capacity 8: an index of 16 positions. Ids at positions 14 and 15 run over the end.
  BucketTable table(8);
  std::vector<KeyId> ids;
  for (std::uint64_t tag = 0; tag < 4; ++tag) ids.push_back(idAt(14, tag));
  for (std::uint64_t tag = 0; tag < 2; ++tag) ids.push_back(idAt(15, tag));
  ids.push_back(idAt(0, 0));
  ids.push_back(idAt(1, 0));
  TimePoint now = kStart;
  for (const auto& id : ids) {
    EXPECT_TRUE(take(table, id, now));
    now += 1s;
  }
  EXPECT_EQ(table.size(), 8u);
  // Drop the first three (their windows end first), then every other id must still be held.
  EXPECT_EQ(table.dropEndedBefore(kStart + 60s + 2500ms), 3u);
  for (std::size_t i = 3; i < ids.size(); ++i) EXPECT_FALSE(take(table, ids[i], now)) << i << " lost";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(take(table, ids[i], now)) << i << " kept";
  EXPECT_EQ(table.size(), 8u);
}

// Against a plain model of the same rules, over many random steps on a small table.
TEST(BucketTableTest, MatchesAModelOfTheRules) {
  constexpr std::size_t kCapacity = 16;
  BucketTable table(kCapacity);
  struct Held {
    Bucket bucket;
    long started;  // order of the window's start
  };
  std::map<std::uint64_t, Held> model;
  long starts = 0;
  std::mt19937_64 random(7);
  TimePoint now = kStart;
  for (int step = 0; step < 20000; ++step) {
    now += std::chrono::milliseconds(random() % 3000);
    if (random() % 50 == 0) {
      TimePoint cutoff = now - 120s;
      std::size_t expected = std::erase_if(model, [&](const auto& e) { return e.second.bucket.reset < cutoff; });
      ASSERT_EQ(table.dropEndedBefore(cutoff), expected) << step;
      continue;
    }
    std::uint64_t tag = random() % 40;
    KeyId id = idAt(tag % 5 * 7, tag);  // few positions, many ids on each
    auto found = model.find(tag);
    if (found == model.end() || now > found->second.bucket.reset) {
      if (found == model.end() && model.size() == kCapacity) {
        auto oldest = std::min_element(model.begin(), model.end(),
                                       [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
        model.erase(oldest);
      }
      model[tag] = Held{Bucket{3, now + 60s}, starts++};
    }
    Bucket& want = model[tag].bucket;
    Bucket& got = table.current(id, now, Bucket{3, now + 60s});
    ASSERT_EQ(got.tokens, want.tokens) << step;
    ASSERT_EQ(got.reset, want.reset) << step;
    if (got.tokens > 0) --got.tokens, --want.tokens;
    ASSERT_EQ(table.size(), model.size()) << step;
  }
}

TEST(BucketTableTest, StorageGrowsWithBucketsNotCapacity) {
  BucketTable table(1000000);
  std::size_t empty = table.bytesHeld();
  EXPECT_LE(empty, 8u << 20) << "the index only";
  TimePoint now = kStart;
  for (std::uint64_t i = 0; i < 100; ++i) take(table, idAt(i * 977, i), now);
  EXPECT_LE(table.bytesHeld() - empty, 200u << 10);
}

}  // namespace
}  // namespace quellhaven::ingest

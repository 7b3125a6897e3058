/*
 * Exercises a counter map limited both in number of keys and in total key bytes. Keys already held
 * keep counting after it is full, while new ones share one overflow entry that is stored apart and
 * left out of size().
 */
#include "dashboard/capped_tally.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quellhaven::dashboard {
namespace {

// What a tally holds after counting `keys` in order, as key -> count, with the overflow entry's
// count under "overflow" (and its name checked).
std::map<std::string, std::int64_t> counted(CappedTally<std::int64_t>& tally, const std::vector<std::string>& keys) {
  for (const auto& key : keys) ++tally.entryFor(key).second;
  std::map<std::string, std::int64_t> seen(tally.begin(), tally.end());
  if (const auto* other = tally.overflow()) {
    EXPECT_TRUE(tally.isOverflow(*other));
    // This would overwrite a real key spelled "overflow", so the test cases must not use that word
    // as a key.
    seen["overflow"] = other->second;
  }
  return seen;
}

TEST(CappedTallyTest, ExactUntilFullThenNewKeysShareTheOverflowEntry) {
  struct Case {
    const char* name;
    std::size_t maxKeys;
    std::size_t maxKeyBytes;
    std::vector<std::string> keys;
    std::map<std::string, std::int64_t> want;
  };
  // In the ten-byte case aaaa and bbbb use 8 bytes, so cccc would need 12 and overflows. dd then
  // fits exactly, which shows that one rejected key does not close the tally, and e overflows.
  const Case cases[] = {
      {"below both bounds", 3, 100, {"a", "b", "a", "c", "a"}, {{"a", 3}, {"b", 1}, {"c", 1}}},
      {"full at three keys: known keys still count as themselves",
       3,
       100,
       {"a", "b", "c", "d", "a", "e", "d", "c"},
       {{"a", 2}, {"b", 1}, {"c", 2}, {"overflow", 3}}},
      {"full at ten bytes of keys", 100, 10, {"aaaa", "bbbb", "cccc", "dd", "aaaa", "e"}, {{"aaaa", 2}, {"bbbb", 1}, {"dd", 1}, {"overflow", 2}}},
      {"a key longer than all the room", 5, 4, {"toolong", "ok", "toolong"}, {{"ok", 1}, {"overflow", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedTally<std::int64_t> tally(c.maxKeys, c.maxKeyBytes);
    EXPECT_EQ(counted(tally, c.keys), c.want);
    EXPECT_EQ(tally.size(), c.want.size() - c.want.count("overflow"));
  }
}

TEST(CappedTallyTest, OverflowEntryIsApartFromAKeyOfTheSameName) {
  CappedTally<std::int64_t> tally(1, 100);
  // A record whose value is the very name the overflow entry is shown under.
  const std::string name(kOverflowKey);
  // The reference is used again after further entryFor calls, so the test relies on entries
  // staying where they are.
  auto& real = tally.entryFor(name);
  ++real.second;
  auto& other = tally.entryFor("x");
  ++other.second;
  ++tally.entryFor(name).second;
  EXPECT_NE(&real, &other);
  EXPECT_FALSE(tally.isOverflow(real));
  EXPECT_TRUE(tally.isOverflow(other));
  EXPECT_EQ(other.first, name);
  EXPECT_EQ(real.second, 2) << "the record's own value keeps its own count";
  EXPECT_EQ(other.second, 1);
  EXPECT_EQ(tally.find(name), &real);
  EXPECT_EQ(tally.find("x"), nullptr);
}

TEST(CappedTallyTest, DefaultBoundsHoldTenThousandKeys) {
  CappedTally<std::int64_t> tally;
  // These keys add up to 78,890 bytes, so the default byte limit must allow at least that much for
  // the key limit to be the one reached.
  for (int i = 0; i < 10'000; ++i) ++tally.entryFor("app-" + std::to_string(i)).second;
  EXPECT_EQ(tally.overflow(), nullptr);
  EXPECT_EQ(tally.size(), 10'000u);
  ++tally.entryFor("one more").second;
  ASSERT_NE(tally.overflow(), nullptr);
  EXPECT_EQ(tally.size(), 10'000u);
  EXPECT_EQ(tally.find("one more"), nullptr);
}

}  // namespace
}  // namespace quellhaven::dashboard

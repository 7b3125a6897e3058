// CappedTally: counts per text key for one window's statistics, holding no more than a fixed
// number of keys and bytes of key text whatever values the records bring; keys that find it
// full share one overflow entry. Used by the statistics accumulator. Not thread-safe: one
// accumulation owns it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quellhaven::dashboard {

// Distinct keys per tally. A real collection has a few hundred applications and a handful of
// systems, methods and versions; ten thousand leaves room for years of new ones while made-up
// values cannot make a tally hold more than about 1.5 MiB.
inline constexpr std::size_t kMaxTallyKeys = 10'000;
// Key text per tally: the service writes names of at most 64 bytes, so for its records the key
// count is reached first; names of kilobytes from other writers stop here instead.
inline constexpr std::size_t kMaxTallyKeyBytes = std::size_t{1} << 20;
// What the overflow entry is called where it is shown. The parentheses set it apart from the
// names installations report; should a record carry this very text, it keeps its own entry and
// both are shown.
inline constexpr std::string_view kOverflowKey = "(other)";

template <class Counts>
class CappedTally {
 public:
  using Entry = std::pair<const std::string, Counts>;

  explicit CappedTally(std::size_t maxKeys = kMaxTallyKeys, std::size_t maxKeyBytes = kMaxTallyKeyBytes)
      : maxKeys_(maxKeys), maxKeyBytes_(maxKeyBytes) {}
  // Entries are referred to by address.
  CappedTally(const CappedTally&) = delete;
  CappedTally& operator=(const CappedTally&) = delete;

  // The entry `key` counts in: its own, made on first sight while the tally has room for it,
  // or, once it has not, the overflow entry (named kOverflowKey) that every key turned away
  // shares. Entries stay where they are for the tally's life.
  Entry& entryFor(std::string_view key) {
    if (auto found = entries_.find(key); found != entries_.end()) return *found;
    if (entries_.size() >= maxKeys_ || key.size() > maxKeyBytes_ - keyBytes_) {
      overflowed_ = true;
      return overflow_;
    }
    keyBytes_ += key.size();
    return *entries_.try_emplace(std::string(key)).first;
  }

  // The entry of `key` when the tally holds one, else null (never the overflow entry).
  const Entry* find(std::string_view key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &*found;
  }

  // The overflow entry itself, for counts that were already turned away elsewhere (a day's
  // tally merged into a window's): from now on overflow() shows it.
  Entry& overflowEntry() {
    overflowed_ = true;
    return overflow_;
  }

  bool isOverflow(const Entry& entry) const { return &entry == &overflow_; }
  // The overflow entry once some key was turned away; null until then.
  const Entry* overflow() const { return overflowed_ ? &overflow_ : nullptr; }
  // Keys held, the overflow entry not among them.
  std::size_t size() const { return entries_.size(); }

  // The keys held with their counts, in no particular order; the overflow entry not among them.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  const std::size_t maxKeys_;
  const std::size_t maxKeyBytes_;
  std::size_t keyBytes_ = 0;
  bool overflowed_ = false;
  // Looked up by view, so a key is copied only the first time it is seen.
  std::unordered_map<std::string, Counts, KeyHash, std::equal_to<>> entries_;
  Entry overflow_{std::string(kOverflowKey), Counts{}};
};

}  // namespace quellhaven::dashboard

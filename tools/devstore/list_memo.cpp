// The per-connection memory of record list queries.
#include "list_memo.hpp"

namespace quellhaven::devstore {

// Keeps two maps keyed by query text, one of totals and one of page ends ordered by offset. The
// lookups don't check the version themselves, so at() must run with the current version before
// them.
void ListMemo::at(const Version& version) {
  if (version_ == version) return;
  version_ = version;
  totals_.clear();
  ends_.clear();
}

std::optional<std::int64_t> ListMemo::total(const std::string& query) const {
  auto found = totals_.find(query);
  if (found == totals_.end()) return std::nullopt;
  return found->second;
}

void ListMemo::rememberTotal(const std::string& query, std::int64_t total) {
  if (totals_.size() >= kTotals && !totals_.contains(query)) totals_.clear();
  totals_[query] = total;
}

std::optional<std::pair<std::int64_t, PageEnd>> ListMemo::pageEndBefore(const std::string& query,
                                                                       std::int64_t offset) const {
  auto found = ends_.find(query);
  if (found == ends_.end()) return std::nullopt;
  // upper_bound finds the first offset past the wanted one, so the entry before it is the nearest
  // usable: with 30, 60 and 90 stored, 75 finds 90 and steps back to 60.
  auto after = found->second.upper_bound(offset);
  if (after == found->second.begin()) return std::nullopt;
  --after;
  return std::make_pair(after->first, after->second);
}

void ListMemo::rememberPageEnd(const std::string& query, std::int64_t offset, PageEnd end) {
  if (offset < 1) return;
  if (ends_.size() >= kQueries && !ends_.contains(query)) ends_.clear();
  auto& ends = ends_[query];
  // A long walk keeps the ends nearest its front: the pages still to come lie past them.
  if (ends.size() >= kEndsPerQuery) ends.erase(ends.begin());
  ends[offset] = std::move(end);
}

}  // namespace quellhaven::devstore

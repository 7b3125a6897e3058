// ListMemo: what one database connection remembers between record list queries, so paging
// through a large result stays fast: the totals it counted, and where its pages sorted by
// "created" ended, so a deep page starts from the nearest known page end instead of skipping
// every row before it. Everything is tied to the connection's content version and forgotten
// when the records change, so answers are the same as without it. Used by RecordTable::list on
// the connection's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quellhaven::devstore {

// The last row of a page: its "created" text and rowid.
struct PageEnd {
  std::string created;
  std::int64_t rowid = 0;
};

class ListMemo {
 public:
  using Version = std::pair<std::int64_t, std::int64_t>;

  // Forgets everything remembered under another version.
  void at(const Version& version);

  // The total remembered for `query` (its filter and parameters).
  std::optional<std::int64_t> total(const std::string& query) const;
  void rememberTotal(const std::string& query, std::int64_t total);

  // The remembered page end of `query` (filter, parameters and order) at the largest offset
  // that is at least 1 and at most `offset`, with that offset.
  std::optional<std::pair<std::int64_t, PageEnd>> pageEndBefore(const std::string& query, std::int64_t offset) const;
  // Remembers that the row at `offset` - 1 of `query` is `end`.
  void rememberPageEnd(const std::string& query, std::int64_t offset, PageEnd end);

 private:
  // Bounds: queries with totals, queries with page ends, page ends per query.
  static constexpr std::size_t kTotals = 64;
  static constexpr std::size_t kQueries = 16;
  static constexpr std::size_t kEndsPerQuery = 1024;

  std::optional<Version> version_;
  std::unordered_map<std::string, std::int64_t> totals_;
  std::unordered_map<std::string, std::map<std::int64_t, PageEnd>> ends_;
};

}  // namespace quellhaven::devstore

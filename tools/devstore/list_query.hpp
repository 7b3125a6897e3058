// Query parameters of a request and the record list options taken from them: paging, sort,
// filter, skipTotal. Pure functions; no I/O.
#pragma once

#include "filter_sql.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellhaven::devstore {

inline constexpr std::int64_t kDefaultPerPage = 30;
inline constexpr std::int64_t kMaxPerPage = 1000;

// Decoded query parameters in the order sent ("+" is a blank, as browsers and Go encode it).
// A pair whose escapes are malformed is dropped, as Go's URL parsing drops it.
class QueryParams {
 public:
  static QueryParams parse(std::string_view rawQuery);

  // The first value sent for `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& all() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct SortKey {
  // The SQL expression: a double-quoted listed column, "RANDOM()" or "rowid".
  std::string expression;
  bool descending = false;
};

struct ListQuery {
  std::int64_t page = 1;
  std::int64_t perPage = kDefaultPerPage;
  std::vector<SortKey> sort;           // empty: the table's own order
  std::optional<SqlFragment> filter;   // nullopt: every record
  bool skipTotal = false;
};

// Reads page (default 1; 0 or less means 1), perPage (default 30; 0 or less means 30; at most
// 1000), sort ("a,-b,+c"; "@random" and "@rowid" allowed), filter and skipTotal from `params`.
// `columns` lists the names sort and filter may use. Fails when page or perPage is not an
// integer, a sort item names no listed column, or the filter is malformed or names an unknown
// field; the message is for logs.
base::Result<ListQuery> parseListQuery(const QueryParams& params, std::span<const std::string> columns);

// Go's boolean words: "1", "t", "T", "true", "TRUE", "True" are true; anything else false.
bool parseBoolWord(std::string_view text);

}  // namespace quellhaven::devstore

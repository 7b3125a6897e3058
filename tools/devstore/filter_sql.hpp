// Turns a parsed filter into a parameterised SQL condition over a fixed list of columns.
// Column names in the SQL come only from that list; every literal becomes a bound parameter.
#pragma once

#include "filter.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellhaven::devstore {

// A value bound to a "?" placeholder: NULL, integer, real or text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct SqlFragment {
  std::string sql;                // with one "?" per entry of params, in order
  std::vector<SqlValue> params;
};

// The SQL condition for `tree`. `columns` lists the names a filter may use; each must be a
// plain identifier (it is written into the SQL double-quoted). Fails when the filter names a
// field that is not listed or a number does not fit.
//   a = b, a != b: plain comparison; against '' or null a column also matches (or, for !=,
//                  no longer matches) NULL.
//   > >= < <=:     plain comparison, so text compares as text.
//   ~, !~:         LIKE / NOT LIKE with ESCAPE '\'; a text or number operand on the right
//                  without an unescaped "%" is searched as a part: wrapped in "%" with its
//                  unescaped "\", "%" and "_" escaped. ASCII letters match either case.
base::Result<SqlFragment> filterToSql(const FilterNode& tree, std::span<const std::string> columns);

// The LIKE pattern the ~ operator uses for a literal `value` (see filterToSql).
std::string likePattern(std::string_view value);

}  // namespace quellhaven::devstore

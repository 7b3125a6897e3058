// The two rules every store filter is written by: how a value becomes a literal of the
// filter language, and how the expression is escaped as a URL query component. store/ only.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace quellhaven::store {

// `value` between single quotes, as the filter language reads a text literal. Fails with
// "filter value holds a quote or backslash" when `value` holds a single quote or a backslash,
// which would end or bend the quoting; callers map that to their own error.
base::Result<std::string> filterLiteral(std::string_view value);

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string escapeFilter(std::string_view expression);

}  // namespace quellhaven::store

// The two rules every store filter is written by: how a value becomes a literal of the
// filter language, and how the expression is escaped as a URL query component. store/ only.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace quellhaven::store {

// `value` between single quotes, as PocketBase's filter language (0.39.9 and later) reads a
// text literal back as `value`: each single quote and each backslash inside gets a backslash
// in front (a lone one would end the text or escape what follows it). Any value can be written.
std::string filterLiteral(std::string_view value);

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string escapeFilter(std::string_view expression);

}  // namespace quellhaven::store

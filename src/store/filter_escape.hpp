// Escaping of store filter expressions as a URL query component.
#pragma once

#include <string>
#include <string_view>

namespace quellhaven::store {

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string escapeFilter(std::string_view expression);

}  // namespace quellhaven::store

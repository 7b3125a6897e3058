// Reading request query parameters: the first value of a name, and decimal integers read the
// lenient way the read endpoints use ("7abc" reads as 7).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellhaven::http {

// The first value of `name` in the raw query ("a=1&b=2"), percent-decoded with "+" as a blank;
// "" when absent. Pairs whose escapes are broken, or whose key holds ";", are skipped.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// The parameter's integer (leading Unicode white space, an optional sign, digits up to the
// first other character: "7abc" reads as 7), or `fallback` when it is absent, empty or holds
// no number that fits in 64 bits.
std::int64_t queryInt(std::string_view rawQuery, std::string_view name, std::int64_t fallback);

}  // namespace quellhaven::http

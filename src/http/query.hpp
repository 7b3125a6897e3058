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

// Optional leading white space, an optional sign, then digits up to the first character that
// is not one. nullopt when there is no digit or the number does not fit in 64 bits.
std::optional<std::int64_t> parseLeadingInt(std::string_view text);

// The parameter's integer, or `fallback` when it is absent, empty or unreadable.
std::int64_t queryInt(std::string_view rawQuery, std::string_view name, std::int64_t fallback);

}  // namespace quellhaven::http

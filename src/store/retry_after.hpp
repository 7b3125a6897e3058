// Reading a store answer's Retry-After: how long a busy store (or a proxy in front of it) asks
// to be left alone. Pure; used by the HTTP client's answer parser.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quellhaven::store {

// The longest wait an answer may ask for: a store that names a later time is asked again then.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// The wait a Retry-After value asks for, from `now`: delta-seconds ("120") or an HTTP date
// ("Sun, 03 Jan 2027 21:40:00 GMT"); a date already past waits 0. Capped at kMaxRetryAfter;
// nullopt for anything else.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace quellhaven::store

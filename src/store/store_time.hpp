// The store's time text ("2026-12-18 09:30:00.123Z", UTC) read as milliseconds since the epoch
// and written back. Used by the window reads (time ranges, keys) and the dashboard (local days).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellhaven::store {

// "YYYY-MM-DD HH:MM:SS" (or with "T"), optionally followed by a fraction of a second and "Z",
// as milliseconds since the epoch (UTC; the fraction is cut to milliseconds). Anything else,
// an impossible date included, is nullopt.
std::optional<std::int64_t> storeTimeMillis(std::string_view text);

// `millis` since the epoch as the store writes its times: "YYYY-MM-DD HH:MM:SS.mmmZ".
std::string storeTimeText(std::int64_t millis);

}  // namespace quellhaven::store

// Record ids and record time stamps in the store's text forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quellhaven::devstore {

inline constexpr std::size_t kRecordIdLength = 15;

// A new random id: 15 characters of [a-z0-9] from the system's random source.
// Safe from any thread.
std::string newRecordId();

// True for 15 characters of [a-z0-9].
bool isRecordId(std::string_view id);

// UTC time as "YYYY-MM-DD HH:MM:SS.mmmZ" (milliseconds truncated), so that stamps sort as
// text in time order.
std::string formatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace quellhaven::devstore

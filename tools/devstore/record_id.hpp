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

// The id the service's store client gives the record of installation `randomID`: the first 15
// bytes of SHA-256(randomID), each taken modulo 36 into [a-z0-9]. The rule is part of the stored
// data, so records this store makes itself (the seed) are named as the service would name them.
std::string derivedRecordId(std::string_view randomID);

// True for 15 characters of [a-z0-9].
bool isRecordId(std::string_view id);

// UTC time as "YYYY-MM-DD HH:MM:SS.mmmZ" (milliseconds truncated), so that stamps sort as
// text in time order.
std::string formatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace quellhaven::devstore

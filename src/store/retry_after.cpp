// Retry-After values: delta-seconds or an IMF-fixdate.
#include "store/retry_after.hpp"

#include <ctime>
#include <string>

namespace quellhaven::store {

// Trims blanks, then tries two forms in turn: a value of digits alone is added up as seconds, and
// anything else must match the date format to its last character and becomes the distance from
// `now`.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      // Stopping inside the loop keeps a digit string of any length from overflowing: "99999"
      // returns at its fourth digit.
      if (seconds >= kMaxRetryAfter.count()) return kMaxRetryAfter;
    }
    return std::chrono::seconds(seconds);
  }
  const std::string text(value);
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the parts as UTC, whatever the machine's time zone.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&parts));
  if (at <= now) return std::chrono::seconds(0);
  return std::min(kMaxRetryAfter, std::chrono::duration_cast<std::chrono::seconds>(at - now));
}

}  // namespace quellhaven::store

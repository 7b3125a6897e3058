// Fixed request windows per key.
#include "request_windows.hpp"

namespace quellhaven::devstore {

// Limits requests per key: the first opens a window, later ones use up its allowance, and refused
// ones are not counted. One lock covers pruning, lookup and counting.
bool RequestWindows::allow(const std::string& key, std::size_t maxRequests, std::chrono::seconds duration,
                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (windows_.size() > kPruneAbove) {
    std::erase_if(windows_, [now](const auto& entry) { return now - entry.second.opened >= entry.second.duration; });
  }
  Window& window = windows_[key];
  // A used of 0 marks an entry just created by the lookup, whose window has yet to open.
  if (window.used == 0 || now - window.opened >= window.duration) {
    window = Window{now, duration, 0};
  }
  if (window.used >= maxRequests) return false;
  ++window.used;
  return true;
}

}  // namespace quellhaven::devstore

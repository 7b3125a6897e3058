// Counting requests per client in fixed windows, as PocketBase's rate limiter does: a key may
// make `maxRequests` requests, then waits until `duration` has passed since its window opened.
// Used by the optional rate limits and the empty-list throttle. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quellhaven::devstore {

class RequestWindows {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one request of `key`; false when its window is already full.
  bool allow(const std::string& key, std::size_t maxRequests, std::chrono::seconds duration, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point opened;
    std::chrono::seconds duration{0};
    std::size_t used = 0;
  };
  // Bounds the memory a flood of client addresses can take: past this, ended windows go.
  static constexpr std::size_t kPruneAbove = 10000;

  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace quellhaven::devstore

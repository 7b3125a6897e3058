// Fault switches for tests: slow answers, forced error statuses and connections closed without
// an answer. Set from flags at start and changed at run time through the admin route.
// Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace quellhaven::devstore {

struct FaultSettings {
  std::int64_t delayMs = 0;      // wait this long before every answer
  int failStatus = 0;            // answer every request with this status (0: off)
  bool dropConnections = false;  // close every connection without answering
};

class Faults {
 public:
  explicit Faults(FaultSettings initial = {}) { set(initial); }

  FaultSettings get() const {
    return FaultSettings{delayMs_.load(), failStatus_.load(), dropConnections_.load()};
  }

  void set(const FaultSettings& settings) {
    delayMs_.store(settings.delayMs);
    failStatus_.store(settings.failStatus);
    dropConnections_.store(settings.dropConnections);
  }

 private:
  std::atomic<std::int64_t> delayMs_{0};
  std::atomic<int> failStatus_{0};
  std::atomic<bool> dropConnections_{false};
};

}  // namespace quellhaven::devstore

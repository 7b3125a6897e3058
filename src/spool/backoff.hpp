// Backoff: the pause before the spool worker tries the store again after a transient failure.
// Pure; the worker owns one and its tests drive it with a fixed random source.
#pragma once

#include <chrono>
#include <functional>

namespace quellhaven::spool {

// Doubling from 1 s to at most 30 s: a store back after a restart is reached within a second or
// two, and one down for long is asked twice a minute, not flooded.
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{30000};

class Backoff {
 public:
  // `random` gives a number in [0, 1); std::random_device-seeded when empty.
  explicit Backoff(std::function<double()> random = {}, std::chrono::milliseconds first = kFirstBackoff,
                   std::chrono::milliseconds cap = kMaxBackoff);

  // The pause after one more failure in a row: the step is first × 2^(failures − 1), capped,
  // and the pause lies between half the step and the whole step ("equal jitter"), so that
  // several instances restarted together spread out, yet never retry at once.
  std::chrono::milliseconds next();
  // After a success: the next failure waits a first step again.
  void reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  std::function<double()> random_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  int failures_ = 0;
};

}  // namespace quellhaven::spool

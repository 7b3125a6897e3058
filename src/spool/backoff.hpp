// Backoff: the pause before the spool worker tries the store again after a transient failure,
// and the pause of one report set aside. Pure; the worker owns one and its tests drive it with
// a fixed random source.
#pragma once

#include <chrono>
#include <functional>

namespace quellhaven::spool {

// Doubling from 1 s to at most 30 s: a store back after a restart is reached within a second or
// two, and one down for long is asked twice a minute, not flooded.
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{30000};

// A round the store's rate limiter refused wholly waits at most this long (unless Retry-After
// asks for longer): PocketBase's longest default window is 10 s, so a pause this long always
// meets a fresh one, and a longer one would slow delivery below the store's rate.
inline constexpr std::chrono::milliseconds kMaxRateLimitedPause{10000};
// After a 429, rounds start at most one per interval: PocketBase's batch rule counts per
// second from the first request of its window, and the extra 50 ms keeps a round from arriving
// just before the window turns. After this many clean rounds one more batch goes at once, until
// all do again.
inline constexpr std::chrono::milliseconds kRateLimitedRoundInterval{1050};
inline constexpr int kCleanRoundsToGrow = 10;

// A report that fails while the store takes others (a rule of a proxy refusing its text, say)
// is set aside: 10 s before its next try, doubling to at most 10 minutes, while the rest flow.
// At its 10th such failure it goes to the dead letters, at least 40 minutes after the first.
// Failures of a round that stored nothing (the store down) never count.
inline constexpr std::chrono::milliseconds kFirstSetAside{10000};
inline constexpr std::chrono::milliseconds kMaxSetAside{600000};
inline constexpr int kDeadLetterTries = 10;

// The pause of a report set aside for its `tries`-th time (≥ 1): kFirstSetAside doubled per
// earlier try, capped at kMaxSetAside.
std::chrono::milliseconds setAsidePause(int tries);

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

// AppAlertQueue: which of the applications over their failure threshold the next failing-apps
// mail reports, and what the monitor remembers to decide it: when each was last mailed, or
// since when it has waited for its first mail. Free of I/O; the Alerter keeps one under its
// lock.
#pragma once

#include "alerts/alert_text.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::alerts {

// Applications remembered at most. Names come from reports, so the memory needs a bound of
// its own; real deployments have a few hundred applications.
inline constexpr std::size_t kMaxRememberedApps = 10000;

// Not thread-safe: the owner locks around every call.
class AppAlertQueue {
 public:
  // At most `capacity` applications remembered between calls (at least 1). Past it the
  // entries that matter least are forgotten: first those waiting for their first mail that
  // were found last (they are found again, at the back of the line), then those mailed
  // longest ago, which count as never mailed afterwards, so they may be mailed again before
  // their cool-down has run out.
  explicit AppAlertQueue(std::size_t capacity = kMaxRememberedApps);

  struct Pick {
    std::vector<FailingApp> apps;  // to report now: highest rate first, ties by name
    std::size_t waiting = 0;       // further applications due, left for a later mail
  };

  // From `failing`, this check's applications over the threshold (one entry per name), the
  // ones to report at `now`, at most `limit`. An application is due unless it was mailed less
  // than `cooldown` ago. Due ones are taken longest since their last mail first: never mailed
  // first (of those, the ones found at an earlier check first, so names made up later cannot
  // overtake them), then highest rate, then name. Of a set of applications that stay over the
  // threshold every one is thus reported within ceil(size / limit) checks, and a newly failing
  // one gets its first mail within ceil(n / limit) checks, n being the applications due when it
  // was found. Notes new applications as waiting since `now`; forgets those no longer failing,
  // unless they are in their cool-down.
  Pick next(std::vector<FailingApp> failing, WallTime now, std::chrono::nanoseconds cooldown, std::size_t limit);

  // Records that `apps` were mailed at `now`.
  void mailed(const std::vector<FailingApp>& apps, WallTime now);

  // Applications remembered.
  std::size_t size() const { return apps_.size(); }

 private:
  struct Memory {
    bool mailed = false;
    WallTime since;  // the last mail; when never mailed, the first check that found it due
  };
  void trim();

  std::size_t capacity_;
  std::map<std::string, Memory, std::less<>> apps_;
};

}  // namespace quellhaven::alerts

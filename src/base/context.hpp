// Context of one piece of work on behalf of a request or task: its deadline. Cancellation
// travels with the coroutine itself: when the server sees a client go away it emits terminal
// cancellation on the request's coroutine, which aborts whatever I/O that coroutine awaits.
#pragma once

#include <algorithm>
#include <chrono>

namespace quellhaven::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: only cancellation can stop the work.
  static Context background() { return Context{Clock::time_point::max()}; }

  // A context whose deadline is `timeout` from now, or this one's if that is sooner.
  Context withTimeout(Clock::duration timeout) const {
    return Context{std::min(deadline_, Clock::now() + timeout)};
  }

  Clock::time_point deadline() const { return deadline_; }
  bool hasDeadline() const { return deadline_ != Clock::time_point::max(); }
  bool expired() const { return hasDeadline() && Clock::now() >= deadline_; }

 private:
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}
  Clock::time_point deadline_;
};

}  // namespace quellhaven::base

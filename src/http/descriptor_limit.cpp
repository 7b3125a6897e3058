// raiseDescriptorLimit: setrlimit(RLIMIT_NOFILE) with the soft limit lifted to the hard one.
#include "http/descriptor_limit.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace quellhaven::http {

// Lifts the soft descriptor limit to the hard one and turns the soft limit in force into budgets
// for client and idle upstream connections. A limit of 0 from descriptorLimit() passes through
// both budget functions as "no known bound", so they should be fed a value read after the raise.
base::Result<void> raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::error_code ec(errno, std::system_category());
    return base::Error{fmt::format("cannot read the open file limit: {}", ec.message()), {}};
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::error_code ec(errno, std::system_category());
    auto text = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
    return base::Error{fmt::format("cannot raise the open file limit from {} to {}: {}", text(soft), text(limit.rlim_max),
                             ec.message()),
                 {}};
  }
  return {};
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connectionsWithin(std::size_t limit, std::size_t reserved) {
  if (limit == 0) return 0;
  // The comparison comes first because the unsigned subtraction would wrap for a small limit. 1024
  // with 64 reserved gives 480; 60 gives 1.
  return limit > reserved + 2 ? (limit - reserved) / 2 : 1;
}

std::size_t reservedDescriptors(std::size_t limit, std::size_t loops, std::size_t listeners) {
  // An Asio loop holds an epoll, an eventfd and a timerfd descriptor; each loop also accepts
  // through a descriptor of its own for every address served, and each of those accept loops
  // may hold one client beyond the cap while an idle connection makes room for it.
  constexpr std::size_t kPerLoop = 3;
  constexpr std::size_t kPerAcceptLoop = 2;
  constexpr std::size_t kProcess = 64;
  loops = std::max<std::size_t>(loops, 1);
  listeners = std::max<std::size_t>(listeners, 1);
  return kProcess + loops * (kPerLoop + kPerAcceptLoop * listeners + idleUpstreamPerLoop(limit, loops));
}

std::size_t idleUpstreamPerLoop(std::size_t limit, std::size_t loops) {
  constexpr std::size_t kMost = 256;
  constexpr std::size_t kLeast = 2;
  if (limit == 0) return kMost;
  // max() keeps zero loops from dividing by zero. 1024 over 4 loops gives 8 each.
  return std::clamp(limit / (32 * std::max<std::size_t>(loops, 1)), kLeast, kMost);
}

}  // namespace quellhaven::http

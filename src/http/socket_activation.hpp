// The listening sockets a service manager hands down (systemd's socket activation): read from
// LISTEN_PID and LISTEN_FDS by main.cpp, each taken over by Server::adopt.
#pragma once

#include "base/error.hpp"
#include "config/config.hpp"

#include <cstddef>
#include <vector>

#include <sys/types.h>

namespace quellhaven::http {

// More sockets than any unit passes (one per ListenStream); a larger count is refused rather
// than taken as that many descriptors.
inline constexpr std::size_t kMaxPassedSockets = 64;

// The sockets passed to this process, in order: descriptors 3 to 2 + LISTEN_FDS when
// LISTEN_PID is `self`; none when either variable is unset or empty, or LISTEN_PID names
// another process (a variable inherited from a parent that was started that way). Fails with
// "LISTEN_FDS: not a number: <value>" for a value that is not a positive count, and with
// "LISTEN_FDS: <count> sockets passed, more than the <kMaxPassedSockets> served" past the bound.
base::Result<std::vector<int>> inheritedListeners(const config::EnvLookup& env, pid_t self);

}  // namespace quellhaven::http

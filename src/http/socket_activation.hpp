// The listening socket a service manager hands down (systemd's socket activation): read from
// LISTEN_PID and LISTEN_FDS by main.cpp, taken over by Server::adopt.
#pragma once

#include "base/error.hpp"
#include "config/config.hpp"

#include <optional>

#include <sys/types.h>

namespace quellhaven::http {

// The first socket passed to this process: descriptor 3 when LISTEN_PID is `self` and
// LISTEN_FDS is at least 1; nothing when either is unset or names another process (a
// variable inherited from a parent that was started that way). Fails with "LISTEN_FDS: not a
// number: <value>" for a value that is not a positive count. Sockets past the first are left
// alone.
base::Result<std::optional<int>> inheritedListener(const config::EnvLookup& env, pid_t self);

}  // namespace quellhaven::http

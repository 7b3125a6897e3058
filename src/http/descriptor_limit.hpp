// Raising the process's limit on open descriptors at start-up, so the server can hold as many
// connections as the system allows it rather than the conservative default soft limit.
#pragma once

#include "base/error.hpp"

#include <cstddef>

namespace quellhaven::http {

// Raises the soft RLIMIT_NOFILE to the hard limit. Succeeds without change when it is there
// already; fails with "cannot raise the open file limit from <soft> to <hard>: <reason>".
// Call once at start-up, before threads start.
base::Result<void> raiseDescriptorLimit();

// The soft RLIMIT_NOFILE now; 0 when it is unlimited or cannot be read.
std::size_t descriptorLimit();

// How many client connections fit in `limit` descriptors when each may need a second one for
// its upstream request and `reserved` stay free for the rest of the process (listener, event
// loop, pools). 0 (no cap) for a limit of 0; at least 1 otherwise.
std::size_t connectionsWithin(std::size_t limit, std::size_t reserved = 64);

// Descriptors kept back from the connection cap for a process of `loops` event loops serving
// `listeners` addresses: 64 for the process itself (standard streams, Redis, mail, name
// lookups) and, per loop, its poller, wake-up and timer descriptors, an acceptor per address
// (and the client it may hold beyond the cap) and its idle upstream pool. Without the per-loop share a many-core machine ran out of
// descriptors below the cap.
std::size_t reservedDescriptors(std::size_t limit, std::size_t loops, std::size_t listeners = 1);

// How many idle upstream connections each of `loops` pools may keep: idle connections are not
// counted in the connection cap, so together they take about a 32nd of `limit` and are part of
// reservedDescriptors(). Between 2 and 256 each; 256 for a limit of 0.
std::size_t idleUpstreamPerLoop(std::size_t limit, std::size_t loops);

}  // namespace quellhaven::http

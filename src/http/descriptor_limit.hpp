// Raising the process's limit on open descriptors at start-up, so the server can hold as many
// connections as the system allows it rather than the conservative default soft limit.
#pragma once

#include "http/error.hpp"

namespace quellhaven::http {

// Raises the soft RLIMIT_NOFILE to the hard limit. Succeeds without change when it is there
// already; fails with "cannot raise the open file limit from <soft> to <hard>: <reason>".
// Call once at start-up, before threads start.
Result<void> raiseDescriptorLimit();

}  // namespace quellhaven::http

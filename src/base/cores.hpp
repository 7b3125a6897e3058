// How many cores this process may run on: the count of event loops main.cpp starts.
#pragma once

#include <cstddef>

namespace quellhaven::base {

// The CPUs of this process's affinity mask (taskset, a cgroup cpuset, a container's share), or
// the machine's count when the mask cannot be read; at least 1. Safe from any thread.
std::size_t usableCores();

}  // namespace quellhaven::base

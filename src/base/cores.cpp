// usableCores: sched_getaffinity, which counts only the CPUs the process is allowed on, where
// std::thread::hardware_concurrency counts every CPU the machine has online.
#include "base/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quellhaven::base {

std::size_t usableCores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    if (int count = CPU_COUNT(&mask); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quellhaven::base

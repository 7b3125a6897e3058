// raiseDescriptorLimit: setrlimit(RLIMIT_NOFILE) with the soft limit lifted to the hard one.
#include "http/descriptor_limit.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quellhaven::http {

Result<void> raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::error_code ec(errno, std::system_category());
    return Error{fmt::format("cannot read the open file limit: {}", ec.message()), {}};
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::error_code ec(errno, std::system_category());
    auto text = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
    return Error{fmt::format("cannot raise the open file limit from {} to {}: {}", text(soft), text(limit.rlim_max),
                             ec.message()),
                 {}};
  }
  return {};
}

}  // namespace quellhaven::http

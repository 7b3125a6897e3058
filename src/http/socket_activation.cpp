// Reads systemd's socket-activation variables.
#include "http/socket_activation.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

namespace quellhaven::http {

namespace {

// Where passed sockets start (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// from_chars skips no blanks and takes no plus sign, and the end check refuses trailing text, so "
// 3", "+3" and "3x" all give nullopt, as do 0, negatives and values too large for long long.
std::optional<long long> positiveNumber(const std::string& text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace

base::Result<std::vector<int>> inheritedListeners(const config::EnvLookup& env, pid_t self) {
  auto pid = env("LISTEN_PID");
  auto fds = env("LISTEN_FDS");
  if (!pid || !fds || pid->empty() || fds->empty()) return std::vector<int>{};
  // An unreadable LISTEN_PID compares as nullopt, unequal to any pid, so it yields no sockets
  // rather than an error.
  if (positiveNumber(*pid) != static_cast<long long>(self)) return std::vector<int>{};
  auto count = positiveNumber(*fds);
  if (!count) return base::Error{fmt::format("LISTEN_FDS: not a number: {}", *fds), {}};
  // Checked before the loop narrows the count to int; the count is at least 1 here, so the
  // unsigned cast keeps its value.
  if (static_cast<unsigned long long>(*count) > kMaxPassedSockets) {
    return base::Error{fmt::format("LISTEN_FDS: {} sockets passed, more than the {} served", *count, kMaxPassedSockets),
                       {}};
  }
  std::vector<int> passed;
  // A count of 2 gives descriptors 3 and 4.
  for (int i = 0; i < static_cast<int>(*count); ++i) passed.push_back(kFirstPassedFd + i);
  return passed;
}

}  // namespace quellhaven::http

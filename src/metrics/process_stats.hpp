// The process's own figures as the official Prometheus clients export them (process_*), read
// from /proc. The parsers are pure, for tests; readProcessStats is what a scrape calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quellhaven::metrics {

struct ProcessStats {
  double CpuSeconds = 0;           // user and system time
  double ResidentBytes = 0;
  double VirtualBytes = 0;
  double StartTimeSeconds = 0;     // since the Unix epoch
  double OpenFds = 0;
  double MaxFds = 0;               // the soft limit on descriptors
};

// The fields of /proc/<pid>/stat that ProcessStats needs, in clock ticks and pages.
struct ProcStat {
  std::uint64_t UserTicks = 0;
  std::uint64_t SystemTicks = 0;
  std::uint64_t StartTicks = 0;    // after boot
  std::uint64_t VirtualBytes = 0;
  std::uint64_t ResidentPages = 0;
};

// Reads one /proc/<pid>/stat line; the command name in parentheses may hold blanks and
// parentheses of its own. nullopt when the line is cut short or a field is not a number.
std::optional<ProcStat> parseProcStat(std::string_view line);

// The "btime" of /proc/stat (boot time, seconds since the epoch); nullopt without one.
std::optional<std::uint64_t> parseBootTime(std::string_view procStat);

// This process's figures now; a figure that cannot be read stays 0. Safe from any thread.
ProcessStats readProcessStats();

}  // namespace quellhaven::metrics

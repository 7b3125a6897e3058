// /proc/self/stat, /proc/stat and /proc/self/fd read into ProcessStats for each scrape.
#include "metrics/process_stats.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace quellhaven::metrics {

namespace {

// The whole text must be one unsigned decimal number: an empty text, "-1", "12a" and a value over
// 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty text, which both parsers answer with
// nullopt.
std::string fileText(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
  // The name ends at the last ")"; the fields after it are numbered from 3 (the state).
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    // The pieces are views into `line`, so nothing is copied.
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  auto field = [&fields](std::size_t number1) -> std::optional<std::uint64_t> {
    // Field 3 sits at index 0, so field 14 is fields[11]. The last one read, field 24, needs at
    // least 22 pieces after the name.
    if (number1 - 3 >= fields.size()) return std::nullopt;
    return number(fields[number1 - 3]);
  };
  auto user = field(14), system = field(15), start = field(22), vsize = field(23), rss = field(24);
  // All or nothing: one bad field drops the whole line, so the figures are never a mix of read and
  // default values.
  if (!user || !system || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*user, *system, *start, *vsize, *rss};
}

std::optional<std::uint64_t> parseBootTime(std::string_view procStat) {
  std::size_t at = 0;
  while (at < procStat.size()) {
    // A last line without a line feed ends at the end of the text; `at` then passes the size and
    // the loop stops.
    auto end = std::min(procStat.find('\n', at), procStat.size());
    std::string_view line = procStat.substr(at, end - at);
    if (line.starts_with("btime ")) return number(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

ProcessStats readProcessStats() {
  ProcessStats out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // sysconf returns -1 on failure; the test on `ticks` keeps that out of the divisions.
  if (auto stat = parseProcStat(fileText("/proc/self/stat")); stat && ticks > 0) {
    // With 100 ticks a second, 200 user and 50 system ticks give 2.5 seconds.
    out.CpuSeconds = static_cast<double>(stat->UserTicks + stat->SystemTicks) / ticks;
    out.ResidentBytes = static_cast<double>(stat->ResidentPages) * page;
    out.VirtualBytes = static_cast<double>(stat->VirtualBytes);
    // The start is counted from boot, so without a boot time it stays 0 while the figures above
    // are kept.
    if (auto boot = parseBootTime(fileText("/proc/stat"))) {
      out.StartTimeSeconds = static_cast<double>(*boot) + static_cast<double>(stat->StartTicks) / ticks;
    }
  }
  std::error_code failed;
  std::size_t open = 0;
  // The error_code forms report a failure through `failed` instead of throwing, so an unreadable
  // directory cannot break a scrape.
  for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
       it.increment(failed)) {
    ++open;
  }
  out.OpenFds = static_cast<double>(open);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) out.MaxFds = static_cast<double>(limit.rlim_cur);
  return out;
}

}  // namespace quellhaven::metrics

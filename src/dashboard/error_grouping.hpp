// Folding free-text error messages of failed installations into short pattern labels, and the
// error analysis rows built from them. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::dashboard {

// One row of the error analysis: a label, how many distinct applications failed with it, and
// their names joined with ", " (at most 50 bytes).
struct ErrorGroup {
  std::string Pattern;
  std::int64_t Count = 0;
  std::string Apps;

  bool operator==(const ErrorGroup&) const = default;
};

// Label -> names of the applications whose failures produced it (each name once).
using ErrorPatternTable = std::map<std::string, std::set<std::string>>;

// The label of one error message. The message is trimmed of Unicode white space ("unknown"
// when nothing is left), lower-cased with the Unicode simple mapping (each byte that is not
// part of valid UTF-8 becomes one U+FFFD, as in base::repairUtf8) and cut to its first 60
// bytes; the rules are then tried on that text in this fixed order, the first whose pattern
// occurs in it giving the label:
//   "connection refused", "timeout", "no space left" -> "disk full", "permission denied",
//   "not found", "failed to download" -> "download failed", "apt" -> "apt error",
//   "dpkg" -> "dpkg error", "curl" and "wget" -> "network error", "docker" -> "docker error",
//   "systemctl" -> "systemd error", "service" -> "service error".
// Specific conditions come before tool names, so "curl: connection refused" is a refused
// connection. Without a match the text itself is the label, cut to 40 bytes plus "..." when
// longer than 40 bytes.
std::string normalizeError(std::string_view message);

// One group per label, largest Count first, ties by label; at most `n`. Apps holds the names
// in byte order as joinAppNames gives them.
std::vector<ErrorGroup> buildErrorAnalysis(const ErrorPatternTable& table, std::size_t n);

// The Apps text of a group: `names` in the order given, joined with ", ", cut to 47 bytes plus
// "..." when longer than 50 bytes.
std::string joinAppNames(const std::vector<std::string_view>& names);

}  // namespace quellhaven::dashboard

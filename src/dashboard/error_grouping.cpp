// Error texts folded into pattern labels (ICU lower-casing), and the error-analysis rows.
#include "dashboard/error_grouping.hpp"

#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quellhaven::dashboard {

namespace {

constexpr std::size_t kSearchWindowBytes = 60;
// Every character and every invalid byte gives at least one byte of the lower-cased text and
// takes at most four, so the first 60 bytes of that text come from the first 240 of the message.
constexpr std::size_t kSearchInputBytes = 4 * kSearchWindowBytes;
constexpr std::size_t kLabelBytes = 40;
constexpr std::size_t kAppsBytes = 50;
constexpr std::string_view kEllipsis = "...";

// The order of trial; see normalizeError.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kRules{{
    {"connection refused", "connection refused"},
    {"timeout", "timeout"},
    {"no space left", "disk full"},
    {"permission denied", "permission denied"},
    {"not found", "not found"},
    {"failed to download", "download failed"},
    {"apt", "apt error"},
    {"dpkg", "dpkg error"},
    {"curl", "network error"},
    {"wget", "network error"},
    {"docker", "docker error"},
    {"systemctl", "systemd error"},
    {"service", "service error"},
}};

// Lower-cased with the Unicode simple mapping. The text is repaired first, as every served text
// is (one U+FFFD per byte that is not part of valid UTF-8), so a label and the record it came
// from show the same replacements.
std::string lowerCase(std::string_view text) {
  std::string repaired(text);
  base::repairUtf8(repaired);
  std::string lowered;
  lowered.reserve(repaired.size());
  for (std::size_t i = 0; i < repaired.size();) {
    auto byte = static_cast<unsigned char>(repaired[i]);
    if (byte < 0x80) {
      lowered.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : static_cast<char>(byte));
      ++i;
      continue;
    }
    std::size_t length = base::validUtf8Length(repaired, i);  // never 0 after the repair
    UChar32 c = u_tolower(static_cast<UChar32>(base::codePointAt(repaired, i, length)));
    i += length;
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t written = 0;
    U8_APPEND_UNSAFE(buffer, written, c);
    lowered.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
  }
  return lowered;
}

}  // namespace

std::string normalizeError(std::string_view message) {
  std::string_view trimmed = base::trimUnicodeSpace(message);
  if (trimmed.empty()) return "unknown";
  std::string searched = lowerCase(trimmed.substr(0, kSearchInputBytes));
  if (searched.size() > kSearchWindowBytes) searched.resize(kSearchWindowBytes);
  for (const auto& [pattern, label] : kRules) {
    if (searched.find(pattern) != std::string::npos) return std::string(label);
  }
  if (searched.size() > kLabelBytes) {
    searched.resize(kLabelBytes);
    searched += kEllipsis;
  }
  return searched;
}

std::vector<ErrorGroup> buildErrorAnalysis(const ErrorPatternTable& table, std::size_t n) {
  std::vector<ErrorGroup> groups;
  groups.reserve(table.size());
  std::vector<std::string_view> names;
  for (const auto& [label, apps] : table) {
    names.assign(apps.begin(), apps.end());
    groups.push_back(ErrorGroup{label, static_cast<std::int64_t>(apps.size()), joinAppNames(names)});
  }
  // The table is ordered by label, so a stable sort by count leaves ties in label order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ErrorGroup& a, const ErrorGroup& b) { return a.Count > b.Count; });
  if (groups.size() > n) groups.resize(n);
  return groups;
}

std::string joinAppNames(const std::vector<std::string_view>& names) {
  std::string joined;
  for (const auto name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
    // Nothing past the cut shows.
    if (joined.size() > kAppsBytes) break;
  }
  if (joined.size() > kAppsBytes) {
    joined.resize(kAppsBytes - kEllipsis.size());
    joined += kEllipsis;
  }
  return joined;
}

}  // namespace quellhaven::dashboard

#include "dashboard/error_grouping.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quellhaven::dashboard {

namespace {

constexpr std::size_t kSearchWindowBytes = 60;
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

// The code point at `i` (advancing `i`), or a negative value for a byte that is not valid UTF-8.
UChar32 nextCodePoint(std::string_view text, std::size_t& i) {
  UChar32 c;
  auto length = static_cast<int32_t>(text.size());
  auto at = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, length, c);
  i = static_cast<std::size_t>(at);
  return c;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    UChar32 c = nextCodePoint(text, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over one code point.
    auto at = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(at);
  }
  return text.substr(begin, end - begin);
}

std::string lowerCase(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      lowered.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : static_cast<char>(byte));
      ++i;
      continue;
    }
    UChar32 c = nextCodePoint(text, i);
    c = c < 0 ? 0xFFFD : u_tolower(c);
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    lowered.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return lowered;
}

}  // namespace

std::string normalizeError(std::string_view message) {
  std::string_view trimmed = trimUnicodeSpace(message);
  if (trimmed.empty()) return "unknown";
  std::string searched = lowerCase(trimmed);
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
  for (const auto& [label, apps] : table) {
    std::string joined;
    for (const auto& app : apps) {
      if (!joined.empty()) joined += ", ";
      joined += app;
    }
    if (joined.size() > kAppsBytes) {
      joined.resize(kAppsBytes - kEllipsis.size());
      joined += kEllipsis;
    }
    groups.push_back(ErrorGroup{label, static_cast<std::int64_t>(apps.size()), std::move(joined)});
  }
  // The table is ordered by label, so a stable sort by count leaves ties in label order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ErrorGroup& a, const ErrorGroup& b) { return a.Count > b.Count; });
  if (groups.size() > n) groups.resize(n);
  return groups;
}

}  // namespace quellhaven::dashboard

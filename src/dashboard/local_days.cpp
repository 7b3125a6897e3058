// Local dates through the C library's time-zone rules (localtime_r), which follow TZ.
#include "dashboard/local_days.hpp"

#include "store/store_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <optional>

namespace quellhaven::dashboard {

namespace {

std::tm localTm(std::int64_t millis) {
  std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

std::chrono::year_month_day dateOfTm(const std::tm& local) {
  return std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday)));
}

}  // namespace

std::string dateText(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::chrono::year_month_day localDate(std::chrono::system_clock::time_point now) {
  return dateOfTm(localTm(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
}

std::int64_t localMidnightMillis(std::chrono::year_month_day date) {
  // mktime is not used: for a midnight that happens twice it returns either one, depending on
  // the conversion before it, so one day's end and the next day's start could miss an hour.
  // Only localtime_r is asked, which maps an instant to one local time whatever came before.
  constexpr std::int64_t kHour = 3600;
  const std::int64_t wall = std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch().count();
  // The offsets from UTC in force around that date; every zone keeps one for longer than the
  // spacing of these samples.
  std::int64_t offsets[13];
  std::size_t count = 0;
  for (std::int64_t hours = -36; hours <= 36; hours += 6) {
    const std::int64_t offset = localTm((wall + hours * kHour) * 1000).tm_gmtoff;
    if (std::find(offsets, offsets + count, offset) == offsets + count) offsets[count++] = offset;
  }
  // Midnight under each offset, where that offset holds then; the earliest of them when the
  // clocks go back across midnight and it comes twice.
  std::optional<std::int64_t> first;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t at = wall - offsets[i];
    if (localTm(at * 1000).tm_gmtoff == offsets[i] && (!first || at < *first)) first = at;
  }
  if (first) return *first * 1000;
  // Midnight is skipped: the day begins at the change, the first second whose date is `date`.
  // Before it midnight had not come yet under any offset, after it the date is past.
  const auto [fewest, most] = std::minmax_element(offsets, offsets + count);
  std::int64_t before = wall - *most, after = wall - *fewest;
  while (after - before > 1) {
    const std::int64_t middle = before + (after - before) / 2;
    (dateOfTm(localTm(middle * 1000)) < date ? before : after) = middle;
  }
  return after * 1000;
}

std::string_view LocalDays::dateOf(std::string_view created) {
  const auto at = store::storeTimeMillis(created);
  if (!at) return created.substr(0, 10);
  constexpr std::int64_t kDayMillis = 86'400'000;
  const std::int64_t utcDay = *at >= 0 ? *at / kDayMillis : (*at - kDayMillis + 1) / kDayMillis;
  Day& day = days_[static_cast<std::size_t>(utcDay) % days_.size()];
  if (*at < day.from || *at >= day.until) {
    const auto date = dateOfTm(localTm(*at));
    fmt::format_to_n(day.date.data(), day.date.size(), "{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    day.from = localMidnightMillis(date);
    day.until = localMidnightMillis(std::chrono::year_month_day(std::chrono::sys_days(date) + std::chrono::days(1)));
  }
  return std::string_view(day.date.data(), day.date.size());
}

std::string localTimeText(std::string_view created) {
  const auto millis = store::storeTimeMillis(created);
  if (!millis) return std::string(created);
  const std::tm local = localTm(*millis);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
}

namespace {

// A zone name as the IANA database writes it; anything else (a POSIX rule such as
// "CET-1CEST,M3.5.0", an empty text) is none.
bool plausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '+' || c == '-';
  });
}

// The part of a path after its "zoneinfo/" folder, or "" when it has none.
std::string afterZoneFolder(std::string_view path) {
  constexpr std::string_view kFolder = "zoneinfo/";
  const auto at = path.rfind(kFolder);
  if (at == std::string_view::npos) return {};
  std::string name(path.substr(at + kFolder.size()));
  // zoneinfo/posix/Area/City and zoneinfo/right/Area/City name the same zone.
  for (std::string_view tree : {"posix/", "right/"}) {
    if (name.starts_with(tree)) name.erase(0, tree.size());
  }
  return name;
}

std::string checkedZoneName(std::string name) {
  return plausibleZoneName(name) ? name : std::string();
}

}  // namespace

std::string localZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view value(tz);
    if (value.starts_with(':')) value.remove_prefix(1);
    // An empty TZ means UTC to the C library.
    if (value.empty()) return "UTC";
    if (value.front() == '/') return checkedZoneName(afterZoneFolder(value));
    return checkedZoneName(std::string(value));
  }
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) return checkedZoneName(afterZoneFolder(link.string()));
  if (!std::filesystem::exists("/etc/localtime", ec)) return "UTC";
  std::ifstream named("/etc/timezone");
  std::string name;
  if (named && std::getline(named, name)) return checkedZoneName(name);
  return {};
}

}  // namespace quellhaven::dashboard

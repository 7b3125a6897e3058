// Local dates through the C library's time-zone rules (localtime_r, mktime), which follow TZ.
#include "dashboard/local_days.hpp"

#include "store/store_time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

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

std::chrono::year_month_day localDate(std::chrono::system_clock::time_point now) {
  return dateOfTm(localTm(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
}

std::int64_t localMidnightMillis(std::chrono::year_month_day date) {
  std::tm midnight{};
  midnight.tm_year = static_cast<int>(date.year()) - 1900;
  midnight.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  midnight.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  midnight.tm_isdst = -1;  // whatever the rules say for that day
  return static_cast<std::int64_t>(std::mktime(&midnight)) * 1000;
}

std::string localZoneName() {
  if (const char* zone = std::getenv("TZ"); zone != nullptr && *zone != '\0') return zone;
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (ec || target.empty()) return "localtime";
  constexpr std::string_view kZoneInfo = "zoneinfo/";
  const auto at = target.find(kZoneInfo);
  return at == std::string::npos ? target : target.substr(at + kZoneInfo.size());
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

}  // namespace quellhaven::dashboard

// Mail subjects and bodies, time and duration texts and the alert history's JSON, for the Alerter.
#include "alerts/alert_text.hpp"

#include "base/json_writer.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

namespace quellhaven::alerts {
namespace {

// A local calendar time to the second, with the rest of that second in nanos, from 0 to
// 999,999,999.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime toLocal(WallTime time) {
  auto since = time.time_since_epoch();
  // Rounds down, not towards zero, so nanos stays non-negative before the epoch: -0.5 s becomes
  // second -1 and 500,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime out;
  out.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  std::time_t t = static_cast<std::time_t>(seconds.count());
  // The _r form fills the caller's struct instead of a shared static one, which keeps the
  // functions built on it usable from several threads.
  localtime_r(&t, &out.tm);
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// The digits of a fraction of a second with its trailing zeros removed ("5" for 0.5 s).
std::string fractionDigits(long nanos) {
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 50,000,000 ns
  // becomes "050000000", then "05". Zero would leave an empty string, so callers test for it
  // first.
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// A name or label from a report, fit for a mail line: control characters become "?", so no
// sender can break a header or the message's framing.
std::string mailText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there, and
    // every non-ASCII UTF-8 letter would turn into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// The lines both alert mails end with.
std::string alertMailEnd(const std::string& timeText) {
  return fmt::format(
      "Time: {}\n"
      "\n"
      "Please check the dashboard for more details.\n"
      "\n"
      "---\n"
      "This is an automated alert from the telemetry service.\n",
      timeText);
}

}  // namespace

std::string rfc1123Local(WallTime time) {
  // Fixed English names whatever the process locale says.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, so both index the tables
  // directly, while tm_year counts from 1900.
  const std::tm tm = toLocal(time).tm;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_zone != nullptr ? tm.tm_zone : "");
}

std::string rfc3339Local(WallTime time) {
  LocalTime local = toLocal(time);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm.tm_year + 1900,
                                local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min,
                                local.tm.tm_sec);
  // Skipped for a whole second, which would otherwise end in a bare point.
  if (local.nanos != 0) out += fmt::format(".{}", fractionDigits(local.nanos));
  long offset = local.tm.tm_gmtoff;
  // Goes by the offset alone, so any zone that is at zero just then gets "Z", not only UTC.
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken out before dividing, or both hours and minutes would carry it. An offset of
  // -12600 s gives '-', then 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
  offset = std::labs(offset);
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset / 60 % 60);
}

std::string durationText(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Magnitude as unsigned so the most negative value does not overflow.
  std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // Below one second a single unit is used, the largest that fits. 1,500,000 ns is 1 ms with
  // 500,000 left over, which is padded to six digits and trimmed to "5", giving "1.5ms".
  if (magnitude < 1'000'000'000) {
    struct Unit {
      std::uint64_t size;
      const char* name;
    };
    // Must stay ordered from largest to smallest, as the first unit that fits wins. The last one
    // always fits, because zero has already returned.
    static constexpr Unit kUnits[] = {{1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
    for (const auto& unit : kUnits) {
      if (magnitude < unit.size) continue;
      std::string text = std::to_string(magnitude / unit.size);
      if (auto rest = magnitude % unit.size; rest != 0) {
        // The width is the number of digits below the unit, so 2,050 ns keeps its zero and reads
        // 2.05 µs. Nanoseconds never get here, having no remainder.
        std::string digits = fmt::format("{:0{}d}", rest, unit.size == 1'000'000 ? 6 : 3);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
      }
      return sign + text + unit.name;
    }
  }
  // From one second up, the whole seconds are split: 5,400 s gives 1 hour, 30 minutes and 0
  // seconds.
  std::uint64_t totalSeconds = magnitude / 1'000'000'000;
  std::uint64_t hours = totalSeconds / 3600;
  std::uint64_t minutes = totalSeconds / 60 % 60;
  std::string seconds = std::to_string(totalSeconds % 60);
  if (auto nanos = magnitude % 1'000'000'000; nanos != 0) {
    seconds += fmt::format(".{}", fractionDigits(static_cast<long>(nanos)));
  }
  // Once hours are shown, zero minutes are shown too: 3,605 s reads "1h0m5s".
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

TestMailText testMail(const std::string& timeText, const std::string& host, const std::vector<std::string>& recipients) {
  TestMailText mail;
  mail.subject = "[Tessvaned] Test Alert";
  mail.body = fmt::format(
      "This is a test alert from Tessvane telemetry service.\n"
      "\n"
      "If you received this email, your alert configuration is working correctly.\n"
      "\n"
      "Time: {}\n"
      "SMTP Host: {}\n"
      "Recipients: {}\n"
      "\n"
      "---\n"
      "This is an automated test message.\n",
      timeText, host, joined(recipients));
  return mail;
}

AlertMailText alertMail(double rate, std::int64_t failed, std::int64_t total, double threshold,
                        const std::string& timeText) {
  AlertMailText mail;
  // The rate is already a percentage, so 25.0 prints as "25.0%" without scaling.
  mail.subject = fmt::format("[Tessvaned Alert] High Failure Rate: {:.1f}%", rate);
  mail.body = fmt::format(
      "Tessvane - Telemetry Alert\n"
      "\n"
      "\u26a0\ufe0f High installation failure rate detected!\n"
      "\n"
      "Current Statistics (last 24h):\n"
      "- Failure Rate: {:.1f}%\n"
      "- Failed Installations: {}\n"
      "- Total Installations: {}\n"
      "- Threshold: {:.1f}%\n"
      "\n",
      rate, failed, total, threshold);
  mail.body += alertMailEnd(timeText);
  return mail;
}

std::string alertMessage(double rate, double threshold) {
  // Both figures are rounded to one decimal, so a rate of 20.04 against a threshold of 20 reads as
  // 20.0% on both sides.
  return fmt::format("Failure rate {:.1f}% exceeded threshold {:.1f}%", rate, threshold);
}

std::string appRatesText(const std::vector<FailingApp>& apps, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < apps.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} {:.1f}%", mailText(apps[i].App), apps[i].Rate);
  }
  // The test also guards the unsigned subtraction, which would wrap if there were fewer
  // applications than the limit. Twelve applications with a limit of 10 end in ", and 2 more".
  if (apps.size() > limit) out += fmt::format(", and {} more", apps.size() - limit);
  return out;
}

AlertMailText appAlertMail(const std::vector<FailingApp>& apps, std::size_t waiting, double threshold,
                           std::int64_t minInstalls, const std::string& timeText) {
  AlertMailText mail;
  // Only the subject is shortened; the body below lists every entry of apps. The subject's "more"
  // counts entries of apps, and those in waiting appear only in the body.
  mail.subject = "[Tessvaned Alert] Failing apps: " + appRatesText(apps, kAppsInSubject);

  mail.body =
      "Tessvane - Telemetry Alert\n"
      "\n"
      "\u26a0\ufe0f High installation failure rate of single applications detected!\n"
      "\n";
  for (const auto& app : apps) {
    mail.body += fmt::format(
        "App: {}\n"
        "- Failure Rate: {:.1f}%\n"
        "- Failed Installations: {}\n"
        "- Total Installations: {}\n",
        mailText(app.App), app.Rate, app.Failed, app.Total);
    // Leaves the line out when the failures had no label, instead of printing an empty one.
    if (!app.TopError.empty()) mail.body += fmt::format("- Most Frequent Error: {}\n", mailText(app.TopError));
    mail.body += "\n";
  }
  if (waiting > 0) {
    mail.body += fmt::format("{} more applications over the threshold follow in the next alert.\n\n", waiting);
  }
  mail.body += fmt::format(
      "Window: last 24h\n"
      "Threshold: {:.1f}% (applications with at least {} installations)\n"
      "\n",
      threshold, minInstalls);
  mail.body += alertMailEnd(timeText);
  return mail;
}

std::string appAlertMessage(const FailingApp& app, double threshold) {
  return fmt::format("App {} failure rate {:.1f}% ({} of {}) exceeded threshold {:.1f}%", app.App, app.Rate,
                     app.Failed, app.Total, threshold);
}

std::string alertsDocument(bool enabled, const std::vector<AlertEvent>& history) {
  base::JsonWriter json;
  json.beginObject().member("enabled", enabled).key("history").beginArray();
  for (const auto& event : history) {
    json.beginObject()
        .member("timestamp", rfc3339Local(event.Timestamp))
        .member("type", event.Type)
        .member("message", event.Message);
    // Compared exactly, before any rounding, so a rate of 0.04 is still written.
    if (event.FailureRate != 0) json.member("failure_rate", event.FailureRate);
    if (!event.App.empty()) json.member("app", event.App);
    json.endObject();
  }
  json.endArray().endObject();
  // finish is called on the moved writer, so it has to be the last use, after the array and the
  // object are closed.
  return std::move(json).finish();
}

}  // namespace quellhaven::alerts

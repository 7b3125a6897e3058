// The words of alerting, free of I/O: mail subjects and bodies, the time and duration texts,
// and the JSON of the alert history. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quellhaven::alerts {

using WallTime = std::chrono::system_clock::time_point;

// One alert mail that the server accepted.
struct AlertEvent {
  WallTime Timestamp;
  std::string Type;  // "high_failure_rate", or "app_failure_rate" for one application
  std::string Message;
  double FailureRate = 0;  // percent; left out of the JSON when 0
  std::string App;  // the application of an "app_failure_rate" event; left out when empty
};

// `time` in local time, RFC 1123 with the zone's abbreviation: "Tue, 14 Jan 2025 09:05:00 CET".
std::string rfc1123Local(WallTime time);

// `time` in local time, RFC 3339 with the non-zero fractional seconds (up to nine digits) and
// the zone offset, "Z" for UTC: "2025-01-14T09:05:00.5+01:00".
std::string rfc3339Local(WallTime time);

// A duration as hours, minutes and seconds with leading zero units left out: 15m0s, 1h30m0s,
// 45s; below one second in ms, µs or ns (1.5ms); 0s for zero.
std::string durationText(std::chrono::nanoseconds duration);

struct TestMailText {
  std::string subject;
  std::string body;
};
// The test mail, sent at `timeText` to the server `host` for `recipients`.
TestMailText testMail(const std::string& timeText, const std::string& host, const std::vector<std::string>& recipients);

struct AlertMailText {
  std::string subject;
  std::string body;
};
// The high-failure-rate mail.
AlertMailText alertMail(double rate, std::int64_t failed, std::int64_t total, double threshold,
                        const std::string& timeText);

// "Failure rate 25.0% exceeded threshold 20.0%".
std::string alertMessage(double rate, double threshold);

// One application over its threshold, as the failing-apps mail reports it.
struct FailingApp {
  std::string App;
  std::int64_t Failed = 0;
  std::int64_t Total = 0;  // its records in the window, any status
  double Rate = 0;         // percent
  std::string TopError;    // its most frequent error label; "" when its failures had none
};

// Applications named in a failing-apps subject at most; the others are counted ("and 3 more"),
// so the header stays far below the 998 bytes a mail line may have.
inline constexpr std::size_t kAppsInSubject = 10;

// "pihole 80.0%, docker 60.0%": the first `limit` of `apps` with their rates, then ", and 3
// more" for the others. Control characters in names come out as "?".
std::string appRatesText(const std::vector<FailingApp>& apps, std::size_t limit);

// The failing-apps mail for `apps` (ordered as they are to appear), with the threshold and
// the least number of installations that made an application count; `waiting` more
// applications over the threshold are left for the next check's mail. Control characters in
// names and labels come out as "?".
AlertMailText appAlertMail(const std::vector<FailingApp>& apps, std::size_t waiting, double threshold,
                           std::int64_t minInstalls, const std::string& timeText);

// "App pihole failure rate 80.0% (8 of 10) exceeded threshold 50.0%".
std::string appAlertMessage(const FailingApp& app, double threshold);

// The /api/alerts document: {"enabled":…,"history":[…]} and a line feed; "history" is an
// array even when empty.
std::string alertsDocument(bool enabled, const std::vector<AlertEvent>& history);

}  // namespace quellhaven::alerts

// The words of alerting, free of I/O: mail subjects and bodies, the time and duration texts,
// and the JSON of the alert history. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quellhaven::alerts {

using WallTime = std::chrono::system_clock::time_point;

// One alert mail that the server accepted.
struct AlertEvent {
  WallTime Timestamp;
  std::string Type;  // always "high_failure_rate"
  std::string Message;
  double FailureRate = 0;  // percent; left out of the JSON when 0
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

// The /api/alerts document: {"enabled":…,"history":[…]} and a line feed; "history" is an
// array even when empty.
std::string alertsDocument(bool enabled, const std::vector<AlertEvent>& history);

}  // namespace quellhaven::alerts

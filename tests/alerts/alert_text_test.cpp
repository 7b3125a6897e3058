/*
 * Pins the exact text of what alerting writes: local times, durations, the three kinds of mail and
 * the history's JSON. Inputs are fixed values, and wherever the local zone shows in the result a
 * ScopedTimeZone sets it first, so the machine's own zone does not matter. Whole bodies are
 * compared, so a change of wording, blank lines or key order in the formatting code has to be made
 * here too.
 */
#include "alerts/alert_text.hpp"

#include "support/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace quellhaven::alerts {
namespace {

using namespace std::chrono_literals;

using testing::ScopedTimeZone;

// 2025-01-14 08:05:00 UTC.
const WallTime kJan14 = WallTime(std::chrono::seconds(1736841900));

TEST(AlertTime, Rfc1123InLocalTimeWithZoneAbbreviation) {
  {
    // In a POSIX zone string the offset is what must be added to local time to reach UTC, so CET-1
    // lies one hour east: 08:05 UTC reads 09:05. The M rules start summer time on the last Sunday
    // of March and end it on the last Sunday of October.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(rfc1123Local(kJan14), "Tue, 14 Jan 2025 09:05:00 CET");
    // 180 days on falls into summer time, so the same UTC clock time reads 10:05 and the
    // abbreviation changes with it.
    EXPECT_EQ(rfc1123Local(kJan14 + 24h * 180), "Sun, 13 Jul 2025 10:05:00 CEST");
  }
  ScopedTimeZone utc("UTC0");
  // This format has no fraction: the 123 ms are dropped.
  EXPECT_EQ(rfc1123Local(kJan14 + 123ms), "Tue, 14 Jan 2025 08:05:00 UTC");
}

TEST(AlertTime, Rfc3339WithNonZeroFractionAndOffset) {
  {
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(rfc3339Local(kJan14), "2025-01-14T09:05:00+01:00");
    // The fraction loses its trailing zeros: 500 ms gives .5 and 120 us gives .00012, while a full
    // nanosecond value keeps nine digits. A whole second has no fraction at all.
    EXPECT_EQ(rfc3339Local(kJan14 + 500ms), "2025-01-14T09:05:00.5+01:00");
    EXPECT_EQ(rfc3339Local(kJan14 + 123456789ns), "2025-01-14T09:05:00.123456789+01:00");
  }
  {
    // A zone name holding digits or a sign must stand in angle brackets. The positive 3:30 means
    // west of UTC: 08:05 less 3:30 is 04:35, and the text's offset has the opposite sign, -03:30.
    ScopedTimeZone tz("<-0330>3:30");
    EXPECT_EQ(rfc3339Local(kJan14 + 120us), "2025-01-14T04:35:00.00012-03:30");
  }
  ScopedTimeZone utc("UTC0");
  // An offset of zero is written as Z, not +00:00.
  EXPECT_EQ(rfc3339Local(kJan14), "2025-01-14T08:05:00Z");
}

TEST(AlertText, DurationsAsHoursMinutesSeconds) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* text;
  };
  // From one second up, the text starts at the largest unit that is not zero and keeps the smaller
  // ones even when zero: 60 minutes is 1h0m0s. Below a second a single unit with a decimal
  // fraction is used, so 1500 us is 1.5ms. Zero is 0s, and a minus sign stands once, in front.
  const Case cases[] = {
      {15min, "15m0s"}, {90min, "1h30m0s"}, {60min, "1h0m0s"}, {45s, "45s"},      {90s, "1m30s"},
      {0s, "0s"},       {1500ms, "1.5s"},   {250ms, "250ms"},  {1500us, "1.5ms"}, {-15min, "-15m0s"},
      {7ns, "7ns"},     {2us, "2\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.in), c.text) << c.in.count();
}

TEST(AlertText, TestMailSubjectAndBody) {
  auto mail = testMail("Tue, 14 Jan 2025 09:05:00 CET", "mail.example.org", {"a@x", "b@y"});
  EXPECT_EQ(mail.subject, "[Tessvaned] Test Alert");
  EXPECT_EQ(mail.body,
            "This is a test alert from Tessvane telemetry service.\n\n"
            "If you received this email, your alert configuration is working correctly.\n\n"
            "Time: Tue, 14 Jan 2025 09:05:00 CET\n"
            "SMTP Host: mail.example.org\n"
            "Recipients: a@x, b@y\n\n"
            "---\n"
            "This is an automated test message.\n");
  // Without recipients the line stays, ending after the colon and space.
  EXPECT_NE(testMail("t", "h", {}).body.find("\nRecipients: \n"), std::string::npos);
}

TEST(AlertText, AlertMailSubjectAndBody) {
  auto mail = alertMail(20.0, 2, 10, 20, "Tue, 14 Jan 2025 09:05:00 CET");
  EXPECT_EQ(mail.subject, "[Tessvaned Alert] High Failure Rate: 20.0%");
  EXPECT_EQ(mail.body,
            "Tessvane - Telemetry Alert\n\n"
            "\xE2\x9A\xA0\xEF\xB8\x8F High installation failure rate detected!\n\n"
            "Current Statistics (last 24h):\n"
            "- Failure Rate: 20.0%\n"
            "- Failed Installations: 2\n"
            "- Total Installations: 10\n"
            "- Threshold: 20.0%\n\n"
            "Time: Tue, 14 Jan 2025 09:05:00 CET\n\n"
            "Please check the dashboard for more details.\n\n"
            "---\n"
            "This is an automated alert from the telemetry service.\n");
  EXPECT_EQ(alertMail(100.0 / 3, 1, 3, 12.25, "t").subject, "[Tessvaned Alert] High Failure Rate: 33.3%");
  // 12.25 is exact in binary and lies halfway between 12.2 and 12.3; the tie goes to the even
  // digit, giving 12.2.
  EXPECT_EQ(alertMessage(66.66666666666667, 12.25), "Failure rate 66.7% exceeded threshold 12.2%");
}

TEST(AlertText, HistoryDocument) {
  EXPECT_EQ(alertsDocument(false, {}), "{\"enabled\":false,\"history\":[]}\n");
  ScopedTimeZone utc("UTC0");
  // The second event has a rate of 0, and its failure_rate key is left out. The third shows that
  // the JSON keeps the rate's full digits where the mails round to one decimal. None of the three
  // names an app, so no "app" key appears.
  std::vector<AlertEvent> history = {
      {kJan14 + 250ms, "high_failure_rate", "Failure rate 25.0% exceeded threshold 20.0%", 25},
      {kJan14, "high_failure_rate", "rate <0> & more", 0},
      {kJan14, "high_failure_rate", "m", 66.66666666666667},
  };
  EXPECT_EQ(alertsDocument(true, history),
            "{\"enabled\":true,\"history\":["
            "{\"timestamp\":\"2025-01-14T08:05:00.25Z\",\"type\":\"high_failure_rate\","
            "\"message\":\"Failure rate 25.0% exceeded threshold 20.0%\",\"failure_rate\":25},"
            "{\"timestamp\":\"2025-01-14T08:05:00Z\",\"type\":\"high_failure_rate\","
            "\"message\":\"rate \\u003c0\\u003e \\u0026 more\"},"
            "{\"timestamp\":\"2025-01-14T08:05:00Z\",\"type\":\"high_failure_rate\",\"message\":\"m\","
            "\"failure_rate\":66.66666666666667}]}\n");
}

TEST(AlertText, FailingAppsMailSubjectAndBody) {
  // The second app covers the edge cases: the tab and the 0x7f byte in its name each become ? in
  // the subject and body, and its empty error drops the "Most Frequent Error" line.
  std::vector<FailingApp> apps = {{"pihole", 8, 10, 80, "network error"}, {"my\tapp\x7f", 2, 3, 200.0 / 3, ""}};
  auto mail = appAlertMail(apps, 0, 50, 5, "Tue, 14 Jan 2025 09:05:00 CET");
  EXPECT_EQ(mail.subject, "[Tessvaned Alert] Failing apps: pihole 80.0%, my?app? 66.7%");
  EXPECT_EQ(mail.body,
            "Tessvane - Telemetry Alert\n\n"
            "\xE2\x9A\xA0\xEF\xB8\x8F High installation failure rate of single applications detected!\n\n"
            "App: pihole\n"
            "- Failure Rate: 80.0%\n"
            "- Failed Installations: 8\n"
            "- Total Installations: 10\n"
            "- Most Frequent Error: network error\n\n"
            "App: my?app?\n"
            "- Failure Rate: 66.7%\n"
            "- Failed Installations: 2\n"
            "- Total Installations: 3\n\n"
            "Window: last 24h\n"
            "Threshold: 50.0% (applications with at least 5 installations)\n\n"
            "Time: Tue, 14 Jan 2025 09:05:00 CET\n\n"
            "Please check the dashboard for more details.\n\n"
            "---\n"
            "This is an automated alert from the telemetry service.\n");
  // The history keeps the name as reported; its JSON escapes it.
  EXPECT_EQ(appAlertMessage(apps[1], 50), "App my\tapp\x7f failure rate 66.7% (2 of 3) exceeded threshold 50.0%");
  ScopedTimeZone utc("UTC0");
  // With the app set, the "app" key follows the rate, and angle brackets are escaped there just as
  // in the message.
  EXPECT_EQ(alertsDocument(true, {{kJan14, "app_failure_rate", "App <x> failure", 80, "<x>"}}),
            "{\"enabled\":true,\"history\":[{\"timestamp\":\"2025-01-14T08:05:00Z\",\"type\":\"app_failure_rate\","
            "\"message\":\"App \\u003cx\\u003e failure\",\"failure_rate\":80,\"app\":\"\\u003cx\\u003e\"}]}\n");
}

}  // namespace
}  // namespace quellhaven::alerts

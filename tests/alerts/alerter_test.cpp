/*
 * Drives the alerter from a statistics answer through threshold, cool-down and mail delivery to
 * history and log, against a fake SMTP server and a clock moved by hand. A test sets stats_ and
 * now_, runs one check to its end on io_, then compares the server's transcript, the log and
 * GetAlertHistory(). The clock stands still unless a test moves it, so cool-down limits can be hit
 * to the minute; the monitor test alone waits in real time. The transcript, log and recorded
 * queries grow over a whole test, even across several alerters, so loops compare against a count
 * taken beforehand.
 */
#include "alerts/alerter.hpp"

#include "alerts/alert_handlers.hpp"
#include "support/coro.hpp"
#include "support/fake_smtp_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <regex>
#include <set>

namespace quellhaven::alerts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeSmtpScript;
using testing::FakeSmtpServer;

// 2025-01-14 08:05:00 UTC.
const WallTime kStart = WallTime(std::chrono::seconds(1736841900));

// The alerter with a scripted statistics source, a hand-moved wall clock and a scripted mail
// server that accepts everything unless told otherwise.
class AlerterTest : public ::testing::Test {
 protected:
  // Application alerts stay off here, as their threshold is left at its default; appConfig() turns
  // them on. CheckInterval is also left alone, which the start-up line shows as 15m0s.
  AlertConfig config(double threshold = 20, std::chrono::nanoseconds cooldown = 60min) {
    AlertConfig cfg;
    cfg.Enabled = true;
    cfg.SMTPHost = "127.0.0.1";
    cfg.SMTPPort = smtp_.port();
    cfg.SMTPFrom = "alerts@quellhaven.test";
    cfg.SMTPTo = {"ops@example.test"};
    cfg.FailureThreshold = threshold;
    cfg.Cooldown = cooldown;
    cfg.SMTPTimeout = 5s;
    return cfg;
  }

  // Both lambdas capture the fixture, and the alerter gets its io_, tls_ and log_, so an alerter
  // must not outlive the test that made it.
  std::unique_ptr<Alerter> make(AlertConfig cfg) {
    StatsSource stats = [this](const base::Context& context, int days) -> asio::awaitable<base::Result<FailureCounts>> {
      // The lock is taken and released without a co_await in between, so it is never held while
      // the coroutine is suspended.
      std::lock_guard lock(statsMu_);
      queriedDays_.push_back(days);
      contextDeadlines_.push_back(context.deadline());
      // stats_ is a member and is copied here, so one assignment answers every later check until a
      // test replaces it.
      co_return stats_;
    };
    return std::make_unique<Alerter>(std::move(cfg), std::move(stats), io_.get_executor(), tls_, log_.logger(),
                                     [this] { return now_.load(); });
  }

  void check(Alerter& alerter) {
    // An io_context that has run out of work stays stopped, and a second run would return at once
    // without this restart.
    io_.restart();
    // A failed ASSERT leaves this helper only; the calling test carries on with its next line.
    ASSERT_TRUE(testing::runFor(io_, alerter.checkAndAlert()));
  }
  // Skips the statistics query and hands over the rate directly. The counts 5 and 10 are fixed and
  // need not match the rate.
  void alert(Alerter& alerter, double rate) {
    io_.restart();
    ASSERT_TRUE(testing::runFor(io_, alerter.maybeSendAlert(rate, 5, 10)));
  }

  // Subjects of the mails the server received, in order.
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    // The regex iterators point into this string, so it needs a name that outlives the loop;
    // iterating over a temporary would leave them dangling.
    std::string all = smtp_.received();
    std::regex subject("Subject: ([^\r]*)\r\n");
    for (std::sregex_iterator it(all.begin(), all.end(), subject), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }

  // Log lines without their date prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    // Cuts the 20-character prefix and the final newline: a line of 50 characters yields the 29
    // from index 20 to 48.
    for (const auto& line : log_.lines()) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  testing::CapturingLog log_;
  // std::atomic has no arithmetic for time points, so tests advance it with load() and a plain
  // assignment.
  std::atomic<WallTime> now_{kStart};
  FakeSmtpServer smtp_{FakeSmtpScript{}};
  std::mutex statsMu_;
  base::Result<FailureCounts> stats_ = FailureCounts{};
  std::vector<int> queriedDays_;
  std::vector<base::Context::Clock::time_point> contextDeadlines_;
};

TEST_F(AlerterTest, ChecksAlertOnlyWithTenFinishedAndTheRateAtTheThreshold) {
  struct Case {
    const char* name;
    FailureCounts counts;
    double threshold;
    const char* subject;  // nullptr: no alert
  };
  // The counts are successes, then failures. {8, 2} is 2 of 10, exactly 20%, and alerts; {2, 1} is
  // 33.3% but has only 3 finished, so it does not. At threshold 0 even a 0% rate alerts.
  const Case cases[] = {
      {"9 finished, all failed", {0, 9}, 20, nullptr},
      {"8 + 2 at threshold 20", {8, 2}, 20, "[Tessvaned Alert] High Failure Rate: 20.0%"},
      {"rate just below", {9, 1}, 10.000001, nullptr},
      {"threshold 0 with no failure", {10, 0}, 0, "[Tessvaned Alert] High Failure Rate: 0.0%"},
      {"one in three", {2, 1}, 20, nullptr},
      {"two thirds", {10, 20}, 50, "[Tessvaned Alert] High Failure Rate: 66.7%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mailsBefore = subjects().size();
    // A new alerter per case starts with no cool-down and an empty history; otherwise the first
    // mail would hold back the later ones.
    auto alerter = make(config(c.threshold));
    stats_ = c.counts;
    check(*alerter);
    auto history = alerter->GetAlertHistory();
    if (c.subject == nullptr) {
      EXPECT_EQ(subjects().size(), mailsBefore);
      EXPECT_TRUE(history.empty());
    } else {
      ASSERT_EQ(subjects().size(), mailsBefore + 1);
      EXPECT_EQ(subjects().back(), c.subject);
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].Type, "high_failure_rate");
      EXPECT_EQ(history[0].Timestamp, kStart);
    }
  }
  // Every check asked for one day within the 10-second deadline of its own.
  ASSERT_FALSE(queriedDays_.empty());
  for (int days : queriedDays_) EXPECT_EQ(days, 1);
  // now() is read after the check has ended, so this catches a deadline that is too long but not
  // one that is too short.
  for (auto deadline : contextDeadlines_) EXPECT_LE(deadline, base::Context::Clock::now() + kCheckTimeout);
}

TEST_F(AlerterTest, ZeroRateEntryHasNoFailureRateKey) {
  auto alerter = make(config(0));
  stats_ = FailureCounts{10, 0};
  check(*alerter);
  std::string document = alertsDocument(true, alerter->GetAlertHistory());
  // The closing brace right after the message shows that no further key follows it.
  EXPECT_NE(document.find("\"message\":\"Failure rate 0.0% exceeded threshold 0.0%\"}"), std::string::npos) << document;
  EXPECT_EQ(document.find("\"failure_rate\""), std::string::npos) << document;
}

// The first mail at 0 min blocks the one at 59 min, while at 60 min the alert goes out.
TEST_F(AlerterTest, CooldownHoldsAlertsBackUntilItHasFullyPassed) {
  auto alerter = make(config(20, 60min));
  alert(*alerter, 50);
  now_ = kStart + 59min;
  alert(*alerter, 50);
  EXPECT_EQ(subjects().size(), 1u);
  now_ = kStart + 60min;  // elapsed equal to the cool-down lets it through
  alert(*alerter, 50);
  EXPECT_EQ(subjects().size(), 2u);
  EXPECT_EQ(alerter->GetAlertHistory().size(), 2u);

  for (auto cooldown : {0min, -5min}) {
    auto eager = make(config(20, cooldown));
    // The clock does not move between these calls, so a cool-down of zero or less must let all
    // three through.
    for (int i = 0; i < 3; ++i) alert(*eager, 50);
    EXPECT_EQ(eager->GetAlertHistory().size(), 3u);
  }
}

// Only a delivered mail may start the cool-down and enter the history. The first check is refused,
// the one at 15 min succeeds, 74 min is 59 minutes later and held back, and 75 min is due again.
TEST_F(AlerterTest, FailedDeliveryLeavesNoTraceAndTheNextCheckTriesAgain) {
  std::atomic<int> mails{0};
  FakeSmtpScript script;
  script.reply = [&mails](const std::string& line) -> std::optional<std::string> {
    // The counter moves on MAIL FROM lines alone, because && skips the increment for other
    // commands. The first such line gets the 451, and nullopt leaves the answer to the server's
    // default.
    if (line.starts_with("MAIL FROM:") && mails++ == 0) return "451 4.3.0 try again later";
    return std::nullopt;
  };
  FakeSmtpServer flaky(script);
  auto cfg = config(20, 60min);
  // This mail goes to the flaky server, so subjects(), which reads smtp_, would not see it; the
  // test relies on log and history instead.
  cfg.SMTPPort = flaky.port();
  auto alerter = make(cfg);
  stats_ = FailureCounts{5, 5};
  check(*alerter);
  EXPECT_TRUE(alerter->GetAlertHistory().empty());
  now_ = kStart + 15min;
  check(*alerter);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"ERROR: failed to send alert email: 451 4.3.0 try again later",
                                                  "ALERT: sent high failure rate alert (50.0%)"}));
  auto history = alerter->GetAlertHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Timestamp, kStart + 15min);
  EXPECT_EQ(history[0].Message, "Failure rate 50.0% exceeded threshold 20.0%");
  EXPECT_EQ(history[0].FailureRate, 50);
  // The cool-down counts from the delivery that worked.
  now_ = kStart + 74min;
  check(*alerter);
  now_ = kStart + 75min;
  check(*alerter);
  EXPECT_EQ(alerter->GetAlertHistory().size(), 2u);
}

// Alerts with rates 1 to 101 push out the oldest entry, leaving 2 to 101. Rates under the
// threshold of 20 are recorded too, so maybeSendAlert() does not compare with the threshold; that
// happens earlier in the check.
TEST_F(AlerterTest, HistoryKeepsTheNewestHundred) {
  auto alerter = make(config(20, 0min));
  for (int i = 1; i <= 101; ++i) alert(*alerter, i);
  auto history = alerter->GetAlertHistory();
  ASSERT_EQ(history.size(), kMaxAlertHistory);
  EXPECT_EQ(history.front().FailureRate, 2);
  EXPECT_EQ(history.back().FailureRate, 101);
}

// A query error ends the check with one warning and no mail; it is not treated as zero failures.
TEST_F(AlerterTest, FailedStatisticsQueryIsLoggedAndSkipped) {
  auto alerter = make(config());
  stats_ = base::Error{"pocketbase list failed: 500", {}};
  check(*alerter);
  EXPECT_EQ(logLines(), std::vector<std::string>{"WARN: alert check failed: pocketbase list failed: 500"});
  EXPECT_TRUE(subjects().empty());
}

TEST_F(AlerterTest, StartLogsItsStateAndRunsTheMonitorOnlyWhenMailCanGo) {
  struct Case {
    const char* name;
    bool enabled;
    std::string host;
    std::vector<std::string> to;
    std::chrono::nanoseconds interval;
    const char* line;
  };
  const Case cases[] = {
      {"off", false, "127.0.0.1", {"a@x"}, 15min, "INFO: alerting disabled"},
      {"no host", true, "", {"a@x"}, 15min, "WARN: alerting enabled but SMTP not configured"},
      {"no recipient", true, "127.0.0.1", {}, 15min, "WARN: alerting enabled but SMTP not configured"},
      {"on", true, "127.0.0.1", {"a@x"}, 15min, "INFO: alert monitoring started (threshold: 20.0%, interval: 15m0s)"},
      {"on, 90 minutes", true, "127.0.0.1", {"a@x"}, 90min,
       "INFO: alert monitoring started (threshold: 20.0%, interval: 1h30m0s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturingLog log;
    auto cfg = config();
    cfg.Enabled = c.enabled;
    cfg.SMTPHost = c.host;
    cfg.SMTPTo = c.to;
    cfg.CheckInterval = c.interval;
    // The statistics source may be null because io_ is not run in this test, so the monitor never
    // reaches a check.
    Alerter alerter(cfg, nullptr, io_.get_executor(), tls_, log.logger());
    alerter.Start();
    ASSERT_EQ(log.lines().size(), 1u);
    // substr(20) keeps the line's newline, unlike logLines(), hence the "\n" in the expected text.
    EXPECT_EQ(log.lines()[0].substr(20), std::string(c.line) + "\n");
  }
}

TEST_F(AlerterTest, MonitorChecksOneIntervalAfterStartAndThenEveryInterval) {
  auto cfg = config();
  cfg.CheckInterval = 150ms;
  auto alerter = make(cfg);
  stats_ = base::Error{"no statistics", {}};
  alerter->Start();
  // Half an interval must pass without a query. run_for() returns on its time limit with the
  // monitor still pending, so io_ can be run again without restart().
  io_.run_for(75ms);
  EXPECT_TRUE(queriedDays_.empty()) << "checked at once";
  // Polls in short slices up to a generous limit, so a slow machine delays the test rather than
  // failing it.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (queriedDays_.size() < 3 && std::chrono::steady_clock::now() < until) io_.run_for(20ms);
  EXPECT_GE(queriedDays_.size(), 3u);
  // Each check logged its failure (the first line is the start-up line).
  auto lines = logLines();
  // One start-up line plus at least three failed checks. The repeated warnings also show that a
  // failed check does not end the monitor.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "WARN: alert check failed: no statistics");
}

TEST(MonitorTicks, MissedTicksAreDroppedNotMadeUp) {
  using TP = std::chrono::steady_clock::time_point;
  const TP t0{};
  const auto interval = std::chrono::milliseconds(100);
  // The arguments are the last tick, the present time and the interval. The result is the latest
  // grid point not after the present, but at least one interval past the last tick: at 150 ms that
  // is 200 ms.
  EXPECT_EQ(nextTick(t0 + 100ms, t0 + 150ms, interval), t0 + 200ms);
  // The check ran from 100 ms to 450 ms: the ticks at 200 and 300 ms are dropped, the one at
  // 400 ms runs at once, then the grid goes on.
  EXPECT_EQ(nextTick(t0 + 100ms, t0 + 450ms, interval), t0 + 400ms);
  EXPECT_EQ(nextTick(t0 + 400ms, t0 + 460ms, interval), t0 + 500ms);
  // A check ending exactly on a tick does not lose it: 200 ms is returned, not 300.
  EXPECT_EQ(nextTick(t0 + 100ms, t0 + 200ms, interval), t0 + 200ms);
}

// Per-application alerts: the counts of every application with a failure come with the overall
// counts of a check.
AlertConfig appConfig(AlertConfig cfg, double appThreshold = 50, std::int64_t minInstalls = 5) {
  cfg.AppFailureThreshold = appThreshold;
  cfg.AppMinInstalls = minInstalls;
  return cfg;
}

// 1000 successes and no failure give an overall rate of 0%, under the usual threshold of 20, so a
// mail that arrives must be about applications.
FailureCounts healthyOverallWith(std::vector<AppFailureCounts> apps) { return FailureCounts{1000, 0, std::move(apps)}; }

TEST_F(AlerterTest, AppAlertsReportEveryAppAtOrOverTheThresholdInOneMail) {
  struct Case {
    const char* name;
    std::vector<AppFailureCounts> apps;
    const char* subject;  // nullptr: no mail
  };
  // Each entry holds the name, failures, installations and error. gitea's 5 of 10 meets the 50%
  // threshold exactly; rare fails 4 of 4 but lacks the 5 installations; mqtt and immich tie at
  // 60%, so the name decides.
  const Case cases[] = {
      {"one app over", {{"pihole", 8, 10, "network error"}, {"docker", 1, 40, "apt error"}},
       "[Tessvaned Alert] Failing apps: pihole 80.0%"},
      {"exactly at the threshold", {{"gitea", 5, 10, ""}}, "[Tessvaned Alert] Failing apps: gitea 50.0%"},
      {"below the least installations", {{"rare", 4, 4, "timeout"}}, nullptr},
      {"below the threshold", {{"plex", 4, 10, "timeout"}}, nullptr},
      {"several, by rate, ties by name",
       {{"mqtt", 3, 5, ""}, {"immich", 3, 5, ""}, {"frigate", 9, 10, ""}, {"plex", 1, 10, ""}},
       "[Tessvaned Alert] Failing apps: frigate 90.0%, immich 60.0%, mqtt 60.0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mailsBefore = subjects().size();
    auto alerter = make(appConfig(config()));
    stats_ = healthyOverallWith(c.apps);
    check(*alerter);
    if (c.subject == nullptr) {
      EXPECT_EQ(subjects().size(), mailsBefore);
      EXPECT_TRUE(alerter->GetAlertHistory().empty());
      continue;
    }
    ASSERT_EQ(subjects().size(), mailsBefore + 1);
    EXPECT_EQ(subjects().back(), c.subject);
    // One history entry per reported application, in the mail's order.
    for (const auto& event : alerter->GetAlertHistory()) {
      EXPECT_EQ(event.Type, "app_failure_rate");
      EXPECT_EQ(event.Timestamp, kStart);
      // The space after the name stands before its rate in the subject, so a name that is merely
      // the start of a longer one does not match.
      EXPECT_NE(std::string(c.subject).find(event.App + " "), std::string::npos) << event.App;
    }
  }

  auto alerter = make(appConfig(config()));
  stats_ = healthyOverallWith({{"pihole", 8, 10, "network error"}});
  check(*alerter);
  EXPECT_EQ(logLines().back(), "ALERT: sent failing apps alert (pihole 80.0%)");
  // The test sets no TZ, so the expected timestamp is built with rfc3339Local() to match whatever
  // zone the machine uses.
  EXPECT_EQ(alertsDocument(true, alerter->GetAlertHistory()),
            "{\"enabled\":true,\"history\":[{\"timestamp\":\"" + rfc3339Local(kStart) +
                "\",\"type\":\"app_failure_rate\",\"message\":\"App pihole failure rate 80.0% (8 of 10) exceeded "
                "threshold 50.0%\",\"failure_rate\":80,\"app\":\"pihole\"}]}\n");
}

// The cool-down is kept per application: pihole is mailed at 0 min and docker at 15, so at 30 both
// wait. At 60 pihole is due again, while docker has only 45 minutes behind it.
TEST_F(AlerterTest, EachAppHasItsOwnCooldownApartFromTheOverallAlert) {
  auto alerter = make(appConfig(config(20, 60min)));
  // Overall 50% and one app over: two mails, each kind on its own cool-down.
  stats_ = FailureCounts{50, 50, {{"pihole", 8, 10, ""}}};
  check(*alerter);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"[Tessvaned Alert] High Failure Rate: 50.0%",
                                                  "[Tessvaned Alert] Failing apps: pihole 80.0%"}));
  // Inside the cool-down: pihole is held back, a newly failing app is not.
  now_ = kStart + 15min;
  stats_ = healthyOverallWith({{"pihole", 9, 10, ""}, {"docker", 6, 10, ""}});
  check(*alerter);
  ASSERT_EQ(subjects().size(), 3u);
  EXPECT_EQ(subjects().back(), "[Tessvaned Alert] Failing apps: docker 60.0%");
  now_ = kStart + 30min;
  check(*alerter);
  EXPECT_EQ(subjects().size(), 3u);
  // pihole's cool-down has run out (exactly), docker's has not.
  now_ = kStart + 60min;
  check(*alerter);
  ASSERT_EQ(subjects().size(), 4u);
  EXPECT_EQ(subjects().back(), "[Tessvaned Alert] Failing apps: pihole 90.0%");
  EXPECT_EQ(alerter->GetAlertHistory().size(), 4u);
}

// A refused mail must not count as mailed for the applications in it; otherwise pihole would be
// held back at 15 min by its 60-minute cool-down.
TEST_F(AlerterTest, FailedAppAlertIsTriedAgainAtTheNextCheck) {
  std::atomic<int> mails{0};
  FakeSmtpScript script;
  script.reply = [&mails](const std::string& line) -> std::optional<std::string> {
    if (line.starts_with("MAIL FROM:") && mails++ == 0) return "451 4.3.0 try again later";
    return std::nullopt;
  };
  FakeSmtpServer flaky(script);
  auto cfg = appConfig(config(20, 60min));
  cfg.SMTPPort = flaky.port();
  auto alerter = make(cfg);
  stats_ = healthyOverallWith({{"pihole", 8, 10, ""}});
  check(*alerter);
  EXPECT_TRUE(alerter->GetAlertHistory().empty());
  now_ = kStart + 15min;
  check(*alerter);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"ERROR: failed to send alert email: 451 4.3.0 try again later",
                                                  "ALERT: sent failing apps alert (pihole 80.0%)"}));
  auto history = alerter->GetAlertHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Timestamp, kStart + 15min);
}

// Zero or less switches application alerts off, even for an application that fails 10 of 10. The
// overall threshold differs: there 0 alerts on every rate.
TEST_F(AlerterTest, AppThresholdZeroSendsNoAppAlert) {
  for (double threshold : {0.0, -5.0}) {
    auto alerter = make(appConfig(config(), threshold));
    stats_ = healthyOverallWith({{"pihole", 10, 10, ""}});
    check(*alerter);
    EXPECT_TRUE(subjects().empty());
    EXPECT_TRUE(alerter->GetAlertHistory().empty());
  }
}

TEST_F(AlerterTest, StartNamesTheAppAlertsAfterTheMonitorLine) {
  testing::CapturingLog log;
  Alerter alerter(appConfig(config(), 50, 5), nullptr, io_.get_executor(), tls_, log.logger());
  alerter.Start();
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].substr(20), "INFO: alert monitoring started (threshold: 20.0%, interval: 15m0s)\n");
  EXPECT_EQ(log.lines()[1].substr(20), "INFO: app alerts on (threshold: 50.0%, at least 5 installs)\n");
}

// Two limits apply: a mail covers 50 applications, and its subject names the first 10, so the rest
// of that mail shows as "and 40 more". The 70 left out altogether are announced in the body.
TEST_F(AlerterTest, AMailReportsAtMostFiftyAppsAndTheRestFollow) {
  auto alerter = make(appConfig(config(20, 0min)));
  alert(*alerter, 50);  // one overall alert, to share the history with
  // 120 made-up names, one with a control character; rates 100% down to 60.3%.
  std::vector<AppFailureCounts> apps;
  for (int i = 0; i < 120; ++i) {
    // Application i fails 1000 - 2 * i of 1000 installations, so rates fall with the number and
    // app050 has 90.0%. The control character in app000 becomes a question mark in the subject.
    apps.push_back({fmt::format("app{:03d}{}", i, i == 0 ? "\x01" : ""), 1000 - 2 * i, 1000, ""});
  }
  stats_ = healthyOverallWith(apps);
  check(*alerter);
  ASSERT_EQ(subjects().size(), 2u);
  EXPECT_EQ(subjects().back(),
            "[Tessvaned Alert] Failing apps: app000? 100.0%, app001 99.8%, app002 99.6%, app003 99.4%, app004 99.2%, "
            "app005 99.0%, app006 98.8%, app007 98.6%, app008 98.4%, app009 98.2%, and 40 more");
  EXPECT_NE(smtp_.received().find("70 more applications over the threshold follow in the next alert."),
            std::string::npos);
  // One overall entry plus the 50 applications actually mailed; those still waiting are not
  // recorded.
  EXPECT_EQ(alerter->GetAlertHistory().size(), 51u);
  // With no cool-down every app is due again, but the 70 never mailed go first: the highest
  // 50 of them.
  check(*alerter);
  ASSERT_EQ(subjects().size(), 3u);
  EXPECT_EQ(subjects().back(),
            "[Tessvaned Alert] Failing apps: app050 90.0%, app051 89.8%, app052 89.6%, app053 89.4%, app054 89.2%, "
            "app055 89.0%, app056 88.8%, app057 88.6%, app058 88.4%, app059 88.2%, and 40 more");
  // 100 application entries, and the overall alert has kept its place.
  auto history = alerter->GetAlertHistory();
  // Application entries have a limit of 100 of their own, so the total may exceed
  // kMaxAlertHistory. The stored name keeps its control character, unlike the mail.
  ASSERT_EQ(history.size(), 101u);
  EXPECT_EQ(history.front().Type, "high_failure_rate");
  EXPECT_EQ(history[1].App, "app000\x01");
}

// All 60 tie at 90%, so names decide and app00 to app49 go first. If the 50 places were filled
// before the cool-down was applied, the second mail would have nothing to report.
TEST_F(AlerterTest, AppsInTheirCooldownLeaveRoomForTheRest) {
  auto alerter = make(appConfig(config(20, 60min)));
  std::vector<AppFailureCounts> apps;
  for (int i = 0; i < 60; ++i) apps.push_back({fmt::format("app{:02d}", i), 90, 100, ""});
  stats_ = healthyOverallWith(apps);
  check(*alerter);
  now_ = kStart + 15min;
  check(*alerter);
  ASSERT_EQ(subjects().size(), 2u);
  // Exactly ten names fit the subject, so there is no "and ... more" at the end.
  EXPECT_EQ(subjects().back(),
            "[Tessvaned Alert] Failing apps: app50 90.0%, app51 90.0%, app52 90.0%, app53 90.0%, app54 90.0%, "
            "app55 90.0%, app56 90.0%, app57 90.0%, app58 90.0%, app59 90.0%");
  EXPECT_EQ(alerter->GetAlertHistory().size(), 60u);
}

// 110 made-up applications failing all their installations and one real one at 80 %: each
// mail takes the applications mailed longest ago (never mailed first), so the real one is
// mailed by the third check and so is every other, whatever the cool-down.
TEST_F(AlerterTest, EveryFailingAppIsMailedWithinCeilOfAppsOverFiftyChecks) {
  std::vector<AppFailureCounts> apps;
  for (int i = 0; i < 110; ++i) apps.push_back({fmt::format("fake{:03d}", i), 5, 5, ""});
  apps.push_back({"realapp", 8, 10, "network error"});
  // Rounds up in whole numbers: (111 + 50 - 1) / 50 is 3.
  const std::size_t checks = (apps.size() + kAppsPerMail - 1) / kAppsPerMail;
  ASSERT_EQ(checks, 3u);
  for (auto cooldown : {0min, 15min, 60min}) {
    SCOPED_TRACE(cooldown.count());
    now_ = kStart;
    auto alerter = make(appConfig(config(20, cooldown)));
    // Sorted by rate alone, the 110 applications at 100% would fill every mail when there is no
    // cool-down, and realapp at 80% would never be reached.
    stats_ = healthyOverallWith(apps);
    std::set<std::string> mailed;
    std::size_t realAt = 0;
    for (std::size_t i = 1; i <= checks; ++i) {
      // The transcript keeps growing, so its length before the check marks where this check's mail
      // begins.
      const std::size_t before = smtp_.received().size();
      check(*alerter);
      // The applications of this check's mail, one "App: <name>" line each.
      const std::string mail = smtp_.received().substr(before);
      std::regex line("App: ([^\r\n]*)\r\n");
      for (std::sregex_iterator it(mail.begin(), mail.end(), line), end; it != end; ++it) {
        // A set, because with a short cool-down an application can be mailed again within the
        // three checks and must count once.
        mailed.insert((*it)[1]);
        if ((*it)[1] == "realapp" && realAt == 0) realAt = i;
      }
      now_ = now_.load() + 15min;
    }
    EXPECT_NE(realAt, 0u) << "realapp never mailed";
    EXPECT_EQ(mailed.size(), apps.size()) << "apps mailed within " << checks << " checks";
  }
}

TEST_F(AlerterTest, AppAlertsDoNotPushOverallAlertsOutOfTheHistory) {
  auto alerter = make(appConfig(config(20, 0min)));
  std::vector<AppFailureCounts> apps;
  for (int i = 0; i < 50; ++i) apps.push_back({fmt::format("app{:02d}", i), 9, 10, ""});
  stats_ = healthyOverallWith(apps);
  alert(*alerter, 30);
  for (int round = 0; round < 3; ++round) {
    now_ = now_.load() + 15min;
    check(*alerter);  // 50 application entries each
    // Places the second overall alert between two batches of application entries, which shows that
    // the history is merged by time and not listed by kind.
    if (round == 0) {
      now_ = now_.load() + 1min;
      alert(*alerter, 40);
    }
  }
  auto history = alerter->GetAlertHistory();
  // Three checks add 150 application entries, of which the newest 100 stay; the two overall
  // alerts, at 0 and 16 min, are counted apart, giving 102.
  ASSERT_EQ(history.size(), kMaxAlertHistory + 2);
  std::vector<double> overall;
  std::size_t appEntries = 0;
  for (const auto& event : history) {
    if (event.Type == "high_failure_rate") overall.push_back(event.FailureRate);
    if (event.Type == "app_failure_rate") ++appEntries;
  }
  EXPECT_EQ(overall, (std::vector<double>{30, 40}));
  EXPECT_EQ(appEntries, kMaxAlertHistory);
  // One list, oldest first: the first overall alert is the oldest entry left.
  EXPECT_EQ(history.front().FailureRate, 30);
  // Equal timestamps are allowed, as the 50 entries of one check share the same clock reading.
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_LE(history[i - 1].Timestamp, history[i].Timestamp) << i;
  EXPECT_EQ(history.back().Type, "app_failure_rate");
}

}  // namespace
}  // namespace quellhaven::alerts

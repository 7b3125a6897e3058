// The Alerter: owner of all alerting state. It delivers alert and test mail, runs the
// failure-rate monitor (a check every CheckInterval, an alert when the rate of the last day
// reaches FailureThreshold, at most one per Cooldown) and keeps the history of sent alerts.
// Built once at start-up; shared by the monitor task and the /api/alerts handlers.
#pragma once

#include "alerts/alert_config.hpp"
#include "alerts/alert_observer.hpp"
#include "base/timeouts.hpp"
#include "alerts/alert_text.hpp"
#include "alerts/app_alert_queue.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/async_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::alerts {

// One application with a failure in the window.
struct AppFailureCounts {
  std::string App;
  std::int64_t Failed = 0;
  std::int64_t Total = 0;  // its records in the window, any status
  std::string TopError;    // its most frequent error label; "" when none
};

// What the monitor needs of the statistics: the finished installations of the window and,
// when per-application alerts are on, every application with a failure.
struct FailureCounts {
  std::int64_t SuccessCount = 0;
  std::int64_t FailedCount = 0;
  std::vector<AppFailureCounts> Apps;
};

// Computes the counts of the last `days` days within the context's deadline.
using StatsSource =
    std::function<boost::asio::awaitable<base::Result<FailureCounts>>(const base::Context& context, int days)>;

// The wall clock: cool-down arithmetic and the times in mails and history entries.
using WallClock = std::function<WallTime()>;

// Deadline of one statistics query (not of the mail delivery that may follow).
inline constexpr auto kCheckTimeout = timeouts::kAlertCheck;
// Fewer finished installations than this say nothing about a failure rate.
inline constexpr std::int64_t kMinFinishedInstalls = 10;
// The newest alerts of each kind kept for /api/alerts: overall and per-application alerts
// have a history each, so a crowd of applications cannot push the overall alerts out.
inline constexpr std::size_t kMaxAlertHistory = 100;
// Applications reported in one failing-apps mail at most, so no crowd of made-up names swells
// a mail. The others due wait for the next check, and those waiting longest go first
// (AppAlertQueue), so a crowd cannot keep a real one out of the mails either.
inline constexpr std::size_t kAppsPerMail = 50;
// The test endpoint is open to whoever reaches the service: one test mail at a time, and at
// most this many started in any kTestMailWindow, enough for an operator trying settings out.
inline constexpr std::size_t kTestMailsPerMinute = 5;
inline constexpr std::chrono::seconds kTestMailWindow{60};

// The monitor's ticks fall on start + k × interval. After a check that ended at `now` and
// was started by the tick `served`, the next tick to wait for: the following one, or, when the
// check outlasted it, the latest tick already passed (so one check runs at once and the other
// missed ticks are dropped, not made up). `interval` must be positive.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point served,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration interval);

class Alerter {
 public:
  // Starts nothing. `tls` verifies mail servers and, like `log`, must outlive the Alerter;
  // mail and the monitor run on `executor`.
  Alerter(AlertConfig cfg, StatsSource stats, boost::asio::any_io_executor executor,
          boost::asio::ssl::context& tls, base::Logger& log,
          WallClock clock = [] { return std::chrono::system_clock::now(); });
  Alerter(const Alerter&) = delete;
  Alerter& operator=(const Alerter&) = delete;

  // Logs whether alerting runs and starts the monitor task when it is enabled and a mail
  // server and at least one recipient are set. Call once. The task runs until the event
  // loop stops, so the Alerter must outlive the loop's last run.
  void Start();

  // Sends the test mail, ignoring cool-down and history. Fails with "alerting not configured"
  // when alerting is off or no mail server is set, else with sendEmail's error.
  boost::asio::awaitable<base::Result<void>> TestAlert();

  // TestAlert within the test-mail limit: nullopt, with nothing sent, while another test mail
  // is in flight or when kTestMailsPerMinute have started in the last kTestMailWindow (by the
  // wall clock); otherwise TestAlert's result. A refusal for want of settings ("alerting not
  // configured") counts against nothing. Safe from any task.
  boost::asio::awaitable<std::optional<base::Result<void>>> LimitedTestAlert();

  // Delivers one mail of `type` (as AlertObserver names them) with `subject` and `body` (lines
  // ending in LF) to all recipients in one SMTP transaction, and tells the observer how it
  // went. Errors as sendMail (smtp_client.hpp) describes. Safe from any task.
  boost::asio::awaitable<base::Result<void>> sendEmail(std::string_view type, std::string subject, std::string body);

  // Who hears of each delivery (null: nobody). Set before Start and before any mail; the
  // observer must outlive the Alerter.
  void setObserver(AlertObserver* observer) { observer_ = observer; }

  // One check: the counts of the last day, then an alert when the rate reaches the threshold
  // and, with per-application alerts on, one mail for the applications over theirs (none
  // when no application is due).
  boost::asio::awaitable<void> checkAndAlert();

  // Sends one alert unless the cool-down holds it back; records it when the server took it.
  // Alerts never overlap: a second call waits until the first is done.
  boost::asio::awaitable<void> maybeSendAlert(double rate, std::int64_t failed, std::int64_t total);

  // Sends one mail for those of `apps` (this check's applications over the application
  // threshold) outside their own cool-down: at most kAppsPerMail, taken in AppAlertQueue's
  // order (never mailed first, then longest since the last mail, then highest rate, then
  // name) and listed highest rate first (ties by name); records each reported application
  // when the server took it. No mail when none is due. Shares the lock of maybeSendAlert.
  boost::asio::awaitable<void> maybeSendAppAlert(std::vector<FailingApp> apps);

  // A copy of the sent alerts: the overall and the per-application history (at most
  // kMaxAlertHistory each) merged by time, oldest first (an overall alert before an
  // application's of the same time). Never waits for a delivery in progress. Safe from any
  // thread.
  std::vector<AlertEvent> GetAlertHistory() const;

 private:
  boost::asio::awaitable<void> monitorLoop();
  // The applications of `apps` over the application threshold with enough installations.
  std::vector<FailingApp> failingApps(const std::vector<AppFailureCounts>& apps) const;
  bool appAlertsOn() const { return cfg_.AppFailureThreshold > 0; }
  // Takes the test-mail slot when the limit allows; endTestMail gives it back.
  bool beginTestMail();
  void endTestMail();

  const AlertConfig cfg_;
  const StatsSource stats_;
  boost::asio::any_io_executor executor_;
  boost::asio::ssl::context& tls_;
  base::Logger& log_;
  const WallClock clock_;
  AlertObserver* observer_ = nullptr;

  // Held across one whole alert (cool-down test, delivery, update), so alerts act as one step.
  base::AsyncMutex alertMu_;
  // Guards the fields below for short reads and writes only.
  mutable std::mutex mu_;
  std::optional<WallTime> lastAlertAt_;  // empty until the first alert: "infinitely long ago"
  std::deque<AlertEvent> alertHistory_;     // overall alerts
  std::deque<AlertEvent> appAlertHistory_;  // per-application alerts
  // Which applications are due and in what order; at most kMaxRememberedApps remembered.
  AppAlertQueue appQueue_;
  bool testMailInFlight_ = false;
  std::vector<WallTime> testMailStarts_;  // within the last kTestMailWindow; at most kTestMailsPerMinute
};

}  // namespace quellhaven::alerts

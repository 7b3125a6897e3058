// The Alerter's monitor loop, its mail deliveries and the alert history; built by the assembly.
#include "alerts/alerter.hpp"
#include "base/timeouts.hpp"

#include "alerts/smtp_client.hpp"
#include "alerts/smtp_protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace quellhaven::alerts {

namespace asio = boost::asio;

namespace {

// The alert types, as the history and the observer name them.
constexpr std::string_view kHighFailureRate = "high_failure_rate";
constexpr std::string_view kAppFailureRate = "app_failure_rate";

}  // namespace

// Pure arithmetic on its three arguments, so monitorLoop can call it after each check. An
// `interval` of zero would divide by zero below, which monitorLoop rules out by substituting the
// default.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point served,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration interval) {
  auto next = served + interval;
  // The integer division drops the remainder, which keeps the result on the grid. With a 60 s
  // interval, served = 0 and now = 150 s, next moves from 60 to 120 s; that has passed, so the
  // timer fires at once. If that check ends at 155 s, the tick after it is 180 s.
  if (next <= now) next += (now - next) / interval * interval;
  return next;
}

Alerter::Alerter(AlertConfig cfg, StatsSource stats, asio::any_io_executor executor, asio::ssl::context& tls,
                 base::Logger& log, WallClock clock)
    : cfg_(std::move(cfg)),
      stats_(std::move(stats)),
      executor_(executor),
      tls_(tls),
      log_(log),
      clock_(std::move(clock)),
      alertMu_(executor) {}

void Alerter::Start() {
  if (!cfg_.Enabled) {
    log_.line("INFO: alerting disabled");
    return;
  }
  if (cfg_.SMTPHost.empty() || cfg_.SMTPTo.empty()) {
    log_.line("WARN: alerting enabled but SMTP not configured");
    return;
  }
  // monitorLoop handles the std::exceptions of a check itself, so what arrives here was thrown
  // outside its try block, such as by the timer wait. Logging it here keeps it from escaping into
  // the event loop.
  asio::co_spawn(executor_, monitorLoop(), [this](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_.line(std::string("ERROR: alert monitor stopped: ") + e.what());
    }
  });
  log_.print("INFO: alert monitoring started (threshold: {:.1f}%, interval: {})", cfg_.FailureThreshold,
             durationText(cfg_.CheckInterval));
  if (appAlertsOn()) {
    log_.print("INFO: app alerts on (threshold: {:.1f}%, at least {} installs)", cfg_.AppFailureThreshold,
               cfg_.AppMinInstalls);
  }
}

asio::awaitable<void> Alerter::monitorLoop() {
  using Clock = asio::steady_timer::clock_type;
  // Start-up replaces a period of zero or less by the default; a ticker needs a positive one.
  const auto interval = cfg_.CheckInterval > Clock::duration::zero()
                            ? std::chrono::duration_cast<Clock::duration>(cfg_.CheckInterval)
                            : std::chrono::duration_cast<Clock::duration>(timeouts::kAlertCheckInterval);
  asio::steady_timer ticker(executor_);
  // No check at once: the first one runs a whole interval after start.
  auto tick = Clock::now() + interval;
  for (;;) {
    // An absolute time, not a delay from now, so the time a check takes is not added to the
    // period.
    ticker.expires_at(tick);
    // Kept outside the try block: a cancelled wait throws, and that has to end the loop rather
    // than be logged as a failed check.
    co_await ticker.async_wait(asio::use_awaitable);
    try {
      co_await checkAndAlert();
    } catch (const std::exception& e) {
      log_.line(std::string("WARN: alert check failed: ") + e.what());
    }
    tick = nextTick(tick, Clock::now(), interval);
  }
}

asio::awaitable<void> Alerter::checkAndAlert() {
  // A fresh deadline: the check belongs to no request.
  const base::Context context = base::Context::background().withTimeout(kCheckTimeout);
  auto counts = co_await stats_(context, 1);
  if (!counts) {
    log_.line("WARN: alert check failed: " + counts.error().message);
    co_return;
  }
  const std::int64_t failed = counts->FailedCount;
  const std::int64_t total = counts->SuccessCount + counts->FailedCount;
  // Also keeps the divisor below above zero. With 9 successes and 3 failures the total is 12 and
  // the rate 25%; with 6 and 3 the total is 9 and no rate is worked out.
  if (total >= kMinFinishedInstalls) {
    const double rate = static_cast<double>(failed) / static_cast<double>(total) * 100;
    // A rate equal to the threshold alerts too. A failed delivery is logged inside maybeSendAlert,
    // not returned, so the application alerts below still get their turn.
    if (rate >= cfg_.FailureThreshold) co_await maybeSendAlert(rate, failed, total);
  }
  // Called with no application failing too, so that the queue forgets the recovered ones.
  if (appAlertsOn()) co_await maybeSendAppAlert(failingApps(counts->Apps));
}

std::vector<FailingApp> Alerter::failingApps(const std::vector<AppFailureCounts>& apps) const {
  std::vector<FailingApp> out;
  for (const auto& app : apps) {
    // The second test matters when AppMinInstalls is zero or less, which would otherwise let a
    // total of zero reach the division.
    if (app.Total < cfg_.AppMinInstalls || app.Total <= 0) continue;
    // Total counts records of any status, unlike the overall rate, which uses finished ones only.
    // With 2 failed, 2 succeeded and 4 in other states this gives 25%, where the overall formula
    // would give 50%.
    const double rate = static_cast<double>(app.Failed) / static_cast<double>(app.Total) * 100;
    if (rate >= cfg_.AppFailureThreshold) out.push_back(FailingApp{app.App, app.Failed, app.Total, rate, app.TopError});
  }
  return out;
}

asio::awaitable<void> Alerter::maybeSendAlert(double rate, std::int64_t failed, std::int64_t total) {
  if (co_await alertMu_.lock()) co_return;  // cancelled while waiting
  // Held until the coroutine ends, delivery included. A call that waited therefore sees the
  // lastAlertAt_ its predecessor set and stops at the cool-down instead of mailing again.
  base::AsyncMutex::Guard held(alertMu_);
  {
    // The block ends before the delivery is awaited: a std::mutex held across a suspension would
    // block GetAlertHistory and might be unlocked on another thread.
    std::lock_guard lock(mu_);
    if (lastAlertAt_ && clock_() - *lastAlertAt_ < cfg_.Cooldown) co_return;
  }
  AlertMailText mail = alertMail(rate, failed, total, cfg_.FailureThreshold, rfc1123Local(clock_()));
  auto sent = co_await sendEmail(kHighFailureRate, std::move(mail.subject), std::move(mail.body));
  // A failed delivery leaves lastAlertAt_ as it was, so no cool-down starts and the next check
  // over the threshold tries again.
  if (!sent) {
    log_.line("ERROR: failed to send alert email: " + sent.error().message);
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    lastAlertAt_ = clock_();
    alertHistory_.push_back(AlertEvent{clock_(), std::string(kHighFailureRate), alertMessage(rate, cfg_.FailureThreshold), rate});
    while (alertHistory_.size() > kMaxAlertHistory) alertHistory_.pop_front();
  }
  log_.print("ALERT: sent high failure rate alert ({:.1f}%)", rate);
}

asio::awaitable<void> Alerter::maybeSendAppAlert(std::vector<FailingApp> apps) {
  if (co_await alertMu_.lock()) co_return;  // cancelled while waiting
  base::AsyncMutex::Guard held(alertMu_);
  AppAlertQueue::Pick pick;
  {
    std::lock_guard lock(mu_);
    // Must run even when nothing is failing, since it also updates what the queue remembers. With
    // 120 applications newly due and a long cool-down, successive checks mail 50, 50 and 20, with
    // 70, 20 and 0 left waiting.
    pick = appQueue_.next(std::move(apps), clock_(), cfg_.Cooldown, kAppsPerMail);
  }
  if (pick.apps.empty()) co_return;

  AlertMailText mail =
      appAlertMail(pick.apps, pick.waiting, cfg_.AppFailureThreshold, cfg_.AppMinInstalls, rfc1123Local(clock_()));
  auto sent = co_await sendEmail(kAppFailureRate, std::move(mail.subject), std::move(mail.body));
  // Picking starts no cool-down, only mailed() does, so after a failure the picked applications
  // remain due at the next check.
  if (!sent) {
    log_.line("ERROR: failed to send alert email: " + sent.error().message);
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // Read once, so all applications of one mail share the start of their cool-down and their
    // history time.
    const WallTime now = clock_();
    appQueue_.mailed(pick.apps, now);
    // One history entry per application, not per mail: two full mails of 50 fill this history.
    for (const auto& app : pick.apps) {
      appAlertHistory_.push_back(
          AlertEvent{now, std::string(kAppFailureRate), appAlertMessage(app, cfg_.AppFailureThreshold), app.Rate, app.App});
    }
    while (appAlertHistory_.size() > kMaxAlertHistory) appAlertHistory_.pop_front();
  }
  log_.line("ALERT: sent failing apps alert (" + appRatesText(pick.apps, kAppsInSubject) + ")");
}

std::vector<AlertEvent> Alerter::GetAlertHistory() const {
  std::lock_guard lock(mu_);
  std::vector<AlertEvent> merged;
  merged.reserve(alertHistory_.size() + appAlertHistory_.size());
  // Each history is in the order its alerts were sent; a wall clock set back can leave them
  // unsorted by time, so this merges front to front rather than relying on sorted input.
  auto overall = alertHistory_.begin();
  auto app = appAlertHistory_.begin();
  while (overall != alertHistory_.end() || app != appAlertHistory_.end()) {
    // The end tests come before either iterator is dereferenced. Overall alerts at 10 and 30 and
    // application alerts at 10 and 20 come out as overall 10, application 10, application 20,
    // overall 30.
    if (app == appAlertHistory_.end() || (overall != alertHistory_.end() && overall->Timestamp <= app->Timestamp)) {
      merged.push_back(*overall++);
    } else {
      merged.push_back(*app++);
    }
  }
  return merged;
}

asio::awaitable<base::Result<void>> Alerter::TestAlert() {
  if (!cfg_.Enabled || cfg_.SMTPHost.empty()) co_return base::Error{"alerting not configured", {}};
  TestMailText mail = testMail(rfc1123Local(clock_()), cfg_.SMTPHost, cfg_.SMTPTo);
  co_return co_await sendEmail("test", std::move(mail.subject), std::move(mail.body));
}

bool Alerter::beginTestMail() {
  std::lock_guard lock(mu_);
  const WallTime now = clock_();
  // A start the clock has since been set back past counts no longer either.
  std::erase_if(testMailStarts_, [now](WallTime start) {
    // A start exactly 60 s old is dropped. One that lies 10 s ahead after the clock was set back
    // still counts; one 60 s or more ahead does not.
    return now - start >= kTestMailWindow || start - now >= kTestMailWindow;
  });
  // A refusal records no start, so repeated tries do not prolong the wait. Test and update share
  // one lock, so two callers cannot both take the slot.
  if (testMailInFlight_ || testMailStarts_.size() >= kTestMailsPerMinute) return false;
  testMailInFlight_ = true;
  testMailStarts_.push_back(now);
  return true;
}

void Alerter::endTestMail() {
  std::lock_guard lock(mu_);
  // Only the flag is cleared; the start stays in testMailStarts_ and counts until its window has
  // passed.
  testMailInFlight_ = false;
}

asio::awaitable<std::optional<base::Result<void>>> Alerter::LimitedTestAlert() {
  std::optional<base::Result<void>> outcome;
  if (!cfg_.Enabled || cfg_.SMTPHost.empty()) {
    outcome = co_await TestAlert();
    co_return outcome;
  }
  // Has to return before `slot` exists: its destructor would otherwise clear the flag belonging to
  // the mail that is really in flight.
  if (!beginTestMail()) co_return outcome;
  // Given back however the send ends, cancellation included.
  struct Slot {
    Alerter& alerter;
    ~Slot() { alerter.endTestMail(); }
  } slot{*this};
  outcome = co_await TestAlert();
  co_return outcome;
}

asio::awaitable<base::Result<void>> Alerter::sendEmail(std::string_view type, std::string subject, std::string body) {
  SmtpServer server{cfg_.SMTPHost, cfg_.SMTPPort, cfg_.UseTLS, cfg_.SMTPUser, cfg_.SMTPPassword};
  // Sender and recipients are used twice, for the SMTP envelope and for composing the message
  // itself.
  SmtpMail mail{cfg_.SMTPFrom, cfg_.SMTPTo, composeMessage(cfg_.SMTPFrom, cfg_.SMTPTo, subject, body)};
  auto sent = co_await sendMail(executor_, tls_, std::move(server), std::move(mail), cfg_.SMTPTimeout);
  // Test mails pass through here as well, so the observer hears of them under the type "test"; a
  // failure is reported without its type.
  if (observer_ != nullptr) {
    if (sent) observer_->alertSent(type);
    else observer_->alertDeliveryFailed();
  }
  co_return sent;
}

}  // namespace quellhaven::alerts

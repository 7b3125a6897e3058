// Per-application failure alerts end to end: the service's own assembly on PocketBase, seeded
// with many healthy applications, one broken install script reporting through /telemetry, and
// the monitor's check mailing a real SMTP server (aiosmtpd, STARTTLS, PLAIN).
#include "alerts/alerter.hpp"

#include "support/in_process_service.hpp"
#include "support/mail_server.hpp"
#include "support/pocketbase_server.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

namespace quellhaven::alerts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each test calls startService() first, because send(), install() and check() use the running
// service's endpoint or executor. Requests go out from the test's thread and wait for their
// answer, so installations are reported strictly one after another.
class AppAlertsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is shared through PocketBaseServer::shared(), so records left by an earlier test
    // would otherwise enter the failure rates.
    pb_.clearRecords();
    // 24 applications, about 15 in 100 installations failing, all within the last day.
    pb_.seed(480, 20h);
  }

  void startService() {
    auto env = pb_.serviceEnv();
    // std::map::merge keeps the entry already present when a key is in both maps, so a setting
    // here has no effect if serviceEnv() also gives that key. The two thresholds separate the
    // alerts: with about 15 in 100 seeded installations failing, the overall rate stays far below
    // 90, while an app failing 8 of 10 times is above 60.
    env.merge(std::map<std::string, std::string>{{"RATE_LIMIT_RPM", "0"},
                                                 {"ALERT_ENABLED", "true"},
                                                 {"SMTP_HOST", "localhost"},
                                                 {"SMTP_PORT", std::to_string(mail_.port())},
                                                 {"SMTP_USER", "svc-mail"},
                                                 {"SMTP_PASSWORD", "mail-pw-2"},
                                                 {"SMTP_TO", "ops@example.test"},
                                                 {"ALERT_FAILURE_THRESHOLD", "90"},
                                                 {"ALERT_APP_FAILURE_THRESHOLD", "60"}});
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(service_.start(testing::configFrom(env)));
  }

  testing::RawResponse send(std::string_view method, std::string_view target, std::string body = "") {
    asio::io_context io;
    testing::HeaderList headers;
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    auto result = testing::runFor(
        io, testing::exchange(service_.endpoint(), testing::requestText(method, target, headers, body)), 10s);
    // Two things can be missing: the outer result when the exchange did not end within 10 s, and
    // the inner one when it ended in an error. ADD_FAILURE is used because a fatal assertion
    // cannot stand in a function that returns a value.
    if (!result || !*result) {
      ADD_FAILURE() << "no answer to " << method << " " << target;
      return {};
    }
    return result->value();
  }

  // One installation of `app` as its script reports it: "installing", then the outcome.
  void install(const std::string& app, int n, bool fails) {
    // Both reports carry this id, brokenapp-0003 for n = 3, which ties the outcome to the
    // installation it ends.
    const std::string id = fmt::format("{}-{:04d}", app, n);
    auto first = send("POST", "/telemetry",
                      fmt::format(R"({{"random_id":"{}","type":"lxc","nsapp":"{}","status":"installing"}})", id, app));
    ASSERT_EQ(first.result_int(), 202) << first.body();
    auto outcome = send("POST", "/telemetry",
                        fails ? fmt::format(R"({{"random_id":"{}","type":"lxc","nsapp":"{}","status":"failed",)"
                                            R"("error":"curl: (6) Could not resolve host: dl.example.invalid","exit_code":6}})",
                                            id, app)
                              : fmt::format(R"({{"random_id":"{}","type":"lxc","nsapp":"{}","status":"sucess"}})", id, app));
    ASSERT_EQ(outcome.result_int(), 202) << outcome.body();
  }

  // One check of the monitor, run on the service's loop as its ticker would.
  void check() {
    // The check runs on the service's executor while this thread waits on the future.
    auto done = asio::co_spawn(service_.executor(), service_.service().alerter().checkAndAlert(), asio::use_future);
    // Bounds the wait: get() alone would block for good on a check that never ends. Once it has
    // ended, get() rethrows any exception it threw.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
  }

  // Members are built in this order and destroyed in reverse: the certificate must exist before
  // the mail server and the service that take it, and the service goes before the mail server it
  // sends to.
  testing::TestCertificate certificate_ = testing::makeSelfSignedCertificate("localhost");
  testing::MailServer mail_{testing::MailServer::Mode::starttls, certificate_, "svc-mail", "mail-pw-2"};
  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  testing::InProcessService service_{certificate_};
};

TEST_F(AppAlertsServiceTest, OneBrokenAppAmongHealthyOnesIsMailedOnceAndListed) {
  startService();
  const auto& startup = service_.startupLines();
  // Must be fatal: with fewer than two lines, size() - 2 below would wrap around.
  ASSERT_GE(startup.size(), 2u);
  EXPECT_TRUE(startup[startup.size() - 2].ends_with(
      "INFO: alert monitoring started (threshold: 90.0%, interval: 15m0s)\n"));
  EXPECT_TRUE(startup.back().ends_with("INFO: app alerts on (threshold: 60.0%, at least 5 installs)\n"));

  // 8 of 10 installations of one app fail on a moved download.
  for (int n = 0; n < 10; ++n) install("brokenapp", n, n < 8);
  check();
  auto messages = mail_.waitForMessages(1, 10s);
  ASSERT_EQ(messages.size(), 1u) << service_.log().text();
  const std::string& data = messages[0].data;
  // Mail lines end in CRLF on the wire. The breaks on both sides pin the whole header line, so a
  // second app in the subject would fail the match.
  EXPECT_NE(data.find("\r\nSubject: [Tessvaned Alert] Failing apps: brokenapp 80.0%\r\n"), std::string::npos) << data;
  // "Window:" has to follow right after this app's block, which shows that no app is listed behind
  // it.
  EXPECT_NE(data.find("\r\n\r\nApp: brokenapp\r\n"
                      "- Failure Rate: 80.0%\r\n"
                      "- Failed Installations: 8\r\n"
                      "- Total Installations: 10\r\n"
                      "- Most Frequent Error: network error\r\n\r\n"
                      "Window: last 24h\r\n"
                      "Threshold: 60.0% (applications with at least 5 installations)\r\n"),
            std::string::npos)
      << data;
  EXPECT_NE(service_.log().text().find("ALERT: sent failing apps alert (brokenapp 80.0%)\n"), std::string::npos);

  auto alerts = send("GET", "/api/alerts");
  EXPECT_NE(alerts.body().find(R"("type":"app_failure_rate","message":"App brokenapp failure rate 80.0% (8 of 10) )"
                               R"(exceeded threshold 60.0%","failure_rate":80,"app":"brokenapp"})"),
            std::string::npos)
      << alerts.body();

  // The next check finds it inside its cool-down: no second mail.
  check();
  // The check has already ended here; the extra second gives a wrongly sent mail time to arrive
  // before the messages are counted.
  EXPECT_EQ(mail_.waitForMessages(2, 1s).size(), 1u);
}

}  // namespace
}  // namespace quellhaven::alerts

/*
 * Runs the two alert endpoints' handlers directly on an io_context, with no HTTP server in
 * between. The fixture builds a request, drives the handler until it answers and returns the
 * response, and each test makes its own Alerter on the fixture's loop, TLS context and log. The
 * mail limit test talks to a fake SMTP server that holds the first mail open, so that overlapping
 * posts can be watched, and then moves a hand-set clock across the minute.
 */
#include "alerts/alert_handlers.hpp"

#include "support/coro.hpp"
#include "support/fake_smtp_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quellhaven::alerts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::beast_http::status;

class AlertHandlersTest : public ::testing::Test {
 protected:
  // The method goes in both as text and as a Beast verb. string_to_verb is case-sensitive, so
  // "post" becomes verb::unknown and only methodText still shows what was sent.
  http::Response call(const http::Handler& handler, const std::string& method) {
    http::Request request;
    request.methodText = method;
    request.method = http::beast_http::string_to_verb(method);
    request.path = "/api/alerts/test";
    // An io_context that has run out of work stays stopped, so a second call in the same test
    // needs this before its handler can run.
    io_.restart();
    auto response = testing::runFor(io_, handler(request));
    return response.value_or(http::Response{});
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  testing::CapturingLog log_;
};

TEST_F(AlertHandlersTest, TestEndpointRefusesOtherMethodsAndReportsTheError) {
  AlertConfig off;
  off.SMTPHost = "127.0.0.1";
  off.SMTPTo = {"a@x"};
  Alerter alerter(off, nullptr, io_.get_executor(), tls_, log_.logger());
  auto handler = testAlertHandler(alerter);
  // The alerter is not configured either, so these answers also show that the method is checked
  // before the settings.
  for (const char* method : {"GET", "PUT", "HEAD", "post"}) {
    auto response = call(handler, method);
    EXPECT_EQ(response.status, status::method_not_allowed) << method;
    EXPECT_EQ(response.body, "method not allowed\n") << method;
  }
  auto response = call(handler, "POST");
  EXPECT_EQ(response.status, status::internal_server_error);
  EXPECT_EQ(response.body, "alerting not configured\n");
  EXPECT_EQ(response.headers[http::beast_http::field::content_type], "text/plain; charset=utf-8");

  // The opposite half of the settings: switched on but without a host, where `off` had a host and
  // recipient but was not switched on. Either gap gives the same refusal.
  AlertConfig noHost;
  noHost.Enabled = true;
  Alerter unconfigured(noHost, nullptr, io_.get_executor(), tls_, log_.logger());
  EXPECT_EQ(call(testAlertHandler(unconfigured), "POST").body, "alerting not configured\n");
}

TEST_F(AlertHandlersTest, HistoryEndpointAnswersAnyMethodWithTheConfiguredSwitch) {
  AlertConfig cfg;
  Alerter alerter(cfg, nullptr, io_.get_executor(), tls_, log_.logger());
  // The alerter's config is the same in both rounds, so "enabled" in the answer can only come from
  // the flag given to alertsHandler.
  for (bool enabled : {false, true}) {
    auto response = call(alertsHandler(enabled, alerter), enabled ? "GET" : "DELETE");
    EXPECT_EQ(response.status, status::ok);
    EXPECT_EQ(response.body, enabled ? "{\"enabled\":true,\"history\":[]}\n" : "{\"enabled\":false,\"history\":[]}\n");
    EXPECT_EQ(response.headers[http::beast_http::field::content_type], "application/json");
  }
}

// The test mail is open to anyone who reaches the service: one may be in flight, and five may
// start per minute; every other post is answered 429 as /telemetry answers it, and sends nothing.
TEST_F(AlertHandlersTest, TestMailIsOneAtATimeAndFivePerMinute) {
  // Declared before the fake server and so destroyed after it: the reply script refers to these
  // locals for as long as the server may run it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> mailsStarted{0};
  testing::FakeSmtpScript script;
  script.reply = [&](const std::string& line) -> std::optional<std::string> {
    // The first mail is held at MAIL FROM until the test lets it go.
    if (line.starts_with("MAIL FROM") && mailsStarted++ == 0) released.wait();
    return std::nullopt;
  };
  testing::FakeSmtpServer fake(script);
  AlertConfig cfg;
  cfg.Enabled = true;
  cfg.SMTPHost = "127.0.0.1";
  cfg.SMTPPort = fake.port();
  cfg.SMTPFrom = "alerts@quellhaven.test";
  cfg.SMTPTo = {"ops@example.test"};
  cfg.SMTPTimeout = 10s;
  // The alerter reads its time through this value, so the limiter's minute passes only when the
  // test moves it, however long the real mails take.
  std::atomic<WallTime> now{WallTime(std::chrono::seconds(1736841900))};
  Alerter alerter(cfg, nullptr, io_.get_executor(), tls_, log_.logger(), [&] { return now.load(); });
  auto handler = testAlertHandler(alerter);

  constexpr int kPosts = 10;
  // Sized once and never grown, since suspended handlers may still refer to their request and each
  // completion writes to its own slot.
  std::vector<http::Request> requests(kPosts);
  std::vector<http::Response> answers(kPosts);
  int answered = 0;
  io_.restart();
  for (int i = 0; i < kPosts; ++i) {
    requests[i].methodText = "POST";
    requests[i].method = http::beast_http::verb::post;
    requests[i].path = "/api/alerts/test";
    asio::co_spawn(io_, handler(requests[i]), [&, i](std::exception_ptr, http::Response response) {
      answers[i] = std::move(response);
      ++answered;
    });
  }
  // Runs one handler at a time, waiting at most 100 ms for it, so that the count and the limit are
  // looked at in between. The limit is real time, not the alerter's clock.
  auto runUntil = [&](int count) {
    auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (answered < count && std::chrono::steady_clock::now() < giveUp) io_.run_one_for(100ms);
  };
  runUntil(kPosts - 1);
  // Not an ASSERT: returning here would skip release.set_value() while the fake server still holds
  // the mail.
  EXPECT_EQ(answered, kPosts - 1) << "posts kept waiting behind the held mail";
  int refused = 0;
  for (const auto& answer : answers) {
    if (answer.status != status::too_many_requests) continue;
    ++refused;
    EXPECT_EQ(answer.body, "rate limited\n");
    EXPECT_EQ(answer.headers[http::beast_http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_EQ(refused, kPosts - 1);
  release.set_value();
  runUntil(kPosts);
  ASSERT_EQ(answered, kPosts);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.status == status::ok; }), 1);
  auto mailCommands = [&] {
    auto commands = fake.commands();
    return std::count_if(commands.begin(), commands.end(), [](const auto& c) { return c.starts_with("MAIL FROM"); });
  };
  EXPECT_EQ(mailCommands(), 1);

  // One after another, four more fit into the minute of the first; the sixth waits until that
  // minute has passed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call(handler, "POST").status, status::ok) << i;
  // One held mail and four later ones make five starts at the same clock time, so this sixth is
  // refused. The nine refusals above took none of the five places.
  EXPECT_EQ(call(handler, "POST").status, status::too_many_requests);
  now = now.load() + 59s;
  EXPECT_EQ(call(handler, "POST").status, status::too_many_requests);
  // Now exactly 60 s after the first five: the minute counts as over at 60 s, not only after it.
  now = now.load() + 1s;
  EXPECT_EQ(call(handler, "POST").status, status::ok);
  EXPECT_EQ(mailCommands(), 6);

  // A refusal for want of settings is not counted against anyone.
  AlertConfig off;
  Alerter unconfigured(off, nullptr, io_.get_executor(), tls_, log_.logger());
  auto offHandler = testAlertHandler(unconfigured);
  // Eight posts are more than the five a minute allows, yet none gets the rate limit's answer.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call(offHandler, "POST").body, "alerting not configured\n");
}

}  // namespace
}  // namespace quellhaven::alerts

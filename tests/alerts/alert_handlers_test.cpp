/*
 * Checks the two alert endpoints, first through their handlers on an io_context the test drives
 * itself, then through the running service binary. The handler tests share a fixture that runs one
 * request to its end; the rate-limit test instead starts ten requests together, holds the first
 * mail inside a fake SMTP server and moves an injected clock by hand. The last test starts the
 * service as a child process and reads the mail that arrives at a STARTTLS server.
 */
#include "alerts/alert_handlers.hpp"

#include "support/coro.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/mail_server.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/trusted_tls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>

#include <unistd.h>

namespace quellhaven::alerts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http::beast_http::status;

class AlertHandlersTest : public ::testing::Test {
 protected:
  // Runs one request to completion on the test's thread. The restart is needed because an
  // io_context that has run out of work stays stopped, and a second call would return without
  // running the handler. A missing result becomes a default Response, which the caller's
  // expectations then judge.
  http::Response call(const http::Handler& handler, const std::string& method) {
    http::Request request;
    request.methodText = method;
    // The conversion is case-sensitive: "post" becomes the unknown verb, while methodText keeps
    // the spelling as sent.
    request.method = http::beast_http::string_to_verb(method);
    request.path = "/api/alerts/test";
    io_.restart();
    auto response = testing::runFor(io_, handler(request));
    return response.value_or(http::Response{});
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  testing::CapturingLog log_;
};

TEST_F(AlertHandlersTest, TestEndpointRefusesOtherMethodsAndReportsTheError) {
  // Host and recipient are set but Enabled is left alone; noHost below is the reverse, enabled
  // without a host. Both must give the same "not configured" answer.
  AlertConfig off;
  off.SMTPHost = "127.0.0.1";
  off.SMTPTo = {"a@x"};
  Alerter alerter(off, nullptr, io_.get_executor(), tls_, log_.logger());
  auto handler = testAlertHandler(alerter);
  for (const char* method : {"GET", "PUT", "HEAD", "post"}) {
    auto response = call(handler, method);
    EXPECT_EQ(response.status, status::method_not_allowed) << method;
    EXPECT_EQ(response.body, "method not allowed\n") << method;
  }
  auto response = call(handler, "POST");
  EXPECT_EQ(response.status, status::internal_server_error);
  EXPECT_EQ(response.body, "alerting not configured\n");
  EXPECT_EQ(response.headers[http::beast_http::field::content_type], "text/plain; charset=utf-8");

  AlertConfig noHost;
  noHost.Enabled = true;
  Alerter unconfigured(noHost, nullptr, io_.get_executor(), tls_, log_.logger());
  EXPECT_EQ(call(testAlertHandler(unconfigured), "POST").body, "alerting not configured\n");
}

TEST_F(AlertHandlersTest, HistoryEndpointAnswersAnyMethodWithTheConfiguredSwitch) {
  AlertConfig cfg;
  Alerter alerter(cfg, nullptr, io_.get_executor(), tls_, log_.logger());
  for (bool enabled : {false, true}) {
    // The Alerter's config stays at its defaults in both rounds, so the "enabled" in the body has
    // to come from the handler's own argument.
    auto response = call(alertsHandler(enabled, alerter), enabled ? "GET" : "DELETE");
    EXPECT_EQ(response.status, status::ok);
    EXPECT_EQ(response.body, enabled ? "{\"enabled\":true,\"history\":[]}\n" : "{\"enabled\":false,\"history\":[]}\n");
    EXPECT_EQ(response.headers[http::beast_http::field::content_type], "application/json");
  }
}

// The test mail is open to anyone who reaches the service: one may be in flight, and five may
// start per minute; every other post is answered 429 as /telemetry answers it, and sends nothing.
TEST_F(AlertHandlersTest, TestMailIsOneAtATimeAndFivePerMinute) {
  // Declared before the fake server, as are the counter and the script, because the reply callback
  // refers to them and they must outlive it. The wait blocks whichever thread runs the script, so
  // that cannot be the test's thread, which is the one that calls set_value.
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
  // Long enough for the held mail to survive until the nine refusals are in.
  cfg.SMTPTimeout = 10s;
  // Time for the rate limit stands still unless the test moves it, so slow runs cannot let the
  // minute pass.
  std::atomic<WallTime> now{WallTime(std::chrono::seconds(1736841900))};
  Alerter alerter(cfg, nullptr, io_.get_executor(), tls_, log_.logger(), [&] { return now.load(); });
  auto handler = testAlertHandler(alerter);

  constexpr int kPosts = 10;
  // Sized up front and not grown later, so references to the elements stay valid while the
  // coroutines are pending.
  std::vector<http::Request> requests(kPosts);
  std::vector<http::Response> answers(kPosts);
  int answered = 0;
  io_.restart();
  for (int i = 0; i < kPosts; ++i) {
    requests[i].methodText = "POST";
    requests[i].method = http::beast_http::verb::post;
    requests[i].path = "/api/alerts/test";
    // Nothing runs yet: the coroutines wait for runUntil to drive io_. That happens on this thread
    // alone, so the completions can raise the plain int without a lock. The index is captured by
    // value because the loop variable is gone by then.
    asio::co_spawn(io_, handler(requests[i]), [&, i](std::exception_ptr, http::Response response) {
      answers[i] = std::move(response);
      ++answered;
    });
  }
  // Runs in slices of at most 100ms so the count and the deadline are looked at again; a stuck
  // handler ends in a failed expectation after 10s instead of a hang.
  auto runUntil = [&](int count) {
    auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (answered < count && std::chrono::steady_clock::now() < giveUp) io_.run_one_for(100ms);
  };
  runUntil(kPosts - 1);
  // EXPECT rather than ASSERT, since returning here would tear down the fake server while its
  // script still waits for the release.
  EXPECT_EQ(answered, kPosts - 1) << "posts kept waiting behind the held mail";
  int refused = 0;
  for (const auto& answer : answers) {
    // The held post's slot still contains a default Response and is passed over, leaving nine
    // refusals to count.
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
  // Counted from what the server received, which shows that the refused posts sent no mail.
  auto mailCommands = [&] {
    auto commands = fake.commands();
    return std::count_if(commands.begin(), commands.end(), [](const auto& c) { return c.starts_with("MAIL FROM"); });
  };
  EXPECT_EQ(mailCommands(), 1);

  // One after another, four more fit into the minute of the first; the sixth waits until that
  // minute has passed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call(handler, "POST").status, status::ok) << i;
  // The clock has not moved, so 1 + 4 = 5 mails have started in this minute and the limit is
  // reached. The nine earlier refusals cannot have counted, or the four posts above would not have
  // fitted.
  EXPECT_EQ(call(handler, "POST").status, status::too_many_requests);
  // At 59s the five starts still count; one second later, at exactly 60s, they no longer do. The
  // mail that then goes out makes 1 + 4 + 1 = 6.
  now = now.load() + 59s;
  EXPECT_EQ(call(handler, "POST").status, status::too_many_requests);
  now = now.load() + 1s;
  EXPECT_EQ(call(handler, "POST").status, status::ok);
  EXPECT_EQ(mailCommands(), 6);

  // A refusal for want of settings is not counted against anyone.
  AlertConfig off;
  Alerter unconfigured(off, nullptr, io_.get_executor(), tls_, log_.logger());
  auto offHandler = testAlertHandler(unconfigured);
  // Eight is more than the five allowed per minute, so a counted refusal would show up as "rate
  // limited" from the sixth post on.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call(offHandler, "POST").body, "alerting not configured\n");
}

// The service binary with alerting pointed at a real mail server (STARTTLS, PLAIN), trusting
// the server's certificate through SSL_CERT_FILE.
TEST(AlertsServiceTest, TestMailGoesOutThroughTheService) {
  // The certificate's name has to match SMTP_HOST below, because the service verifies the server
  // it connects to.
  auto certificate = testing::makeSelfSignedCertificate("localhost");
  testing::MailServer mailServer(testing::MailServer::Mode::starttls, certificate, "svc-mail", "mail-pw-1");
  // A writable array, since mkstemp replaces the X's in place; afterwards it holds the real file
  // name.
  char caPath[] = "/tmp/qh-ca-XXXXXX";
  int fd = ::mkstemp(caPath);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the certificate is on disk before
  // the service starts.
  std::ofstream(caPath) << certificate.certificatePem;

  auto port = testing::freeLoopbackPort();
  testing::ChildProcess service(QH_SERVICE_BINARY, {},
                                {{"PB_URL", "http://127.0.0.1:9"},
                                 {"PB_IDENTITY", "svc@example.com"},
                                 {"PB_PASSWORD", "secret-pw"},
                                 {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                                 {"ALERT_ENABLED", "true"},
                                 {"SMTP_HOST", "localhost"},
                                 {"SMTP_PORT", std::to_string(mailServer.port())},
                                 {"SMTP_USER", "svc-mail"},
                                 {"SMTP_PASSWORD", "mail-pw-1"},
                                 {"SMTP_TO", "ops@example.test, oncall@example.test"},
                                 {"SSL_CERT_FILE", caPath}});
  // Connecting before this line appears could be refused, as the port is not open yet.
  ASSERT_TRUE(service.waitForOutput("quellhaven listening on", 5s)) << service.output();
  // Threshold and interval are not among the variables passed above, so these are the service's
  // defaults.
  EXPECT_NE(service.output().find("INFO: alert monitoring started (threshold: 20.0%, interval: 15m0s)"),
            std::string::npos)
      << service.output();

  asio::io_context io;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto sent = testing::runFor(io, testing::exchange(endpoint, testing::requestText("POST", "/api/alerts/test")));
  // Both layers must hold a value before the response is read below.
  ASSERT_TRUE(sent && *sent) << service.output();
  EXPECT_EQ((*sent)->result_int(), 200);
  EXPECT_EQ((*sent)->body(), "test alert sent");
  EXPECT_EQ((**sent)[http::beast_http::field::content_type], "text/plain; charset=utf-8");

  auto messages = mailServer.waitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  const std::string& data = messages[0].data;
  // SMTP_FROM is not passed above, so the sender is the service's default.
  EXPECT_TRUE(data.starts_with("From: quellhaven@localhost\r\nTo: ops@example.test, oncall@example.test\r\n"
                               "Subject: [Tessvaned] Test Alert\r\n"))
      << data;
  // The time varies from run to run, so its shape is matched instead of a fixed text.
  EXPECT_TRUE(std::regex_search(data, std::regex("\r\nTime: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                 "\\d{2}:\\d{2}:\\d{2} \\S+\r\nSMTP Host: localhost\r\n"
                                                 "Recipients: ops@example.test, oncall@example.test\r\n")))
      << data;
  EXPECT_TRUE(messages[0].meta.at("tls").as_bool());

  io.restart();
  auto history = testing::runFor(io, testing::exchange(endpoint, testing::requestText("GET", "/api/alerts")));
  ASSERT_TRUE(history && *history);
  // The history stays empty although a test mail has just gone out: test mails are not recorded in
  // it.
  EXPECT_EQ((*history)->body(), "{\"enabled\":true,\"history\":[]}\n");
  // Searched last, so the output of both requests is covered: the mail password must not appear in
  // the log.
  EXPECT_EQ(service.output().find("mail-pw-1"), std::string::npos);
  ::unlink(caPath);
}

}  // namespace
}  // namespace quellhaven::alerts

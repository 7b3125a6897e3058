// The alert endpoints of the service binary, run as a process, sending through a real mail
// server. Moved here from tests/alerts/ with the other whole-process tests.
#include "support/coro.hpp"
#include "support/mail_server.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/test_tls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <unistd.h>

namespace quellhaven::alerts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The service binary with alerting pointed at a real mail server (STARTTLS, PLAIN), trusting
// the server's certificate through SSL_CERT_FILE.
TEST(AlertsServiceTest, TestMailGoesOutThroughTheService) {
  auto certificate = testing::makeSelfSignedCertificate("localhost");
  testing::MailServer mailServer(testing::MailServer::Mode::starttls, certificate, "svc-mail", "mail-pw-1");
  char caPath[] = "/tmp/qh-ca-XXXXXX";
  int fd = ::mkstemp(caPath);
  ASSERT_GE(fd, 0);
  ::close(fd);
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
  ASSERT_TRUE(service.waitForOutput("quellhaven listening on", 5s)) << service.output();
  EXPECT_NE(service.output().find("INFO: alert monitoring started (threshold: 20.0%, interval: 15m0s)"),
            std::string::npos)
      << service.output();

  asio::io_context io;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto sent = testing::runFor(io, testing::exchange(endpoint, testing::requestText("POST", "/api/alerts/test")));
  ASSERT_TRUE(sent && *sent) << service.output();
  EXPECT_EQ((*sent)->result_int(), 200);
  EXPECT_EQ((*sent)->body(), "test alert sent");
  EXPECT_EQ((**sent)[boost::beast::http::field::content_type], "text/plain; charset=utf-8");

  auto messages = mailServer.waitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  const std::string& data = messages[0].data;
  EXPECT_TRUE(data.starts_with("From: quellhaven@localhost\r\nTo: ops@example.test, oncall@example.test\r\n"
                               "Subject: [Tessvaned] Test Alert\r\n"))
      << data;
  EXPECT_TRUE(std::regex_search(data, std::regex("\r\nTime: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                 "\\d{2}:\\d{2}:\\d{2} \\S+\r\nSMTP Host: localhost\r\n"
                                                 "Recipients: ops@example.test, oncall@example.test\r\n")))
      << data;
  EXPECT_TRUE(messages[0].meta.at("tls").as_bool());

  io.restart();
  auto history = testing::runFor(io, testing::exchange(endpoint, testing::requestText("GET", "/api/alerts")));
  ASSERT_TRUE(history && *history);
  EXPECT_EQ((*history)->body(), "{\"enabled\":true,\"history\":[]}\n");
  EXPECT_EQ(service.output().find("mail-pw-1"), std::string::npos);
  ::unlink(caPath);
}

}  // namespace
}  // namespace quellhaven::alerts

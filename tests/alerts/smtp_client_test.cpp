/*
 * Sends mail through sendMail and compares its error text, empty for success, with what the server
 * saw. The fixtures share one io_context, a self-signed certificate for localhost and a TLS
 * context that trusts it. Real servers check delivery, login and TLS in both modes; scripted ones
 * cover refusals, exact command order, silence and oversized replies. The real servers live for a
 * whole suite and keep their messages, so tests count from a snapshot taken before each send,
 * whereas scripted servers are made afresh inside each test.
 */
#include "alerts/smtp_client.hpp"

#include "alerts/smtp_protocol.hpp"
#include "support/coro.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/mail_server.hpp"
#include "support/trusted_tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

namespace quellhaven::alerts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeSmtpScript;
using testing::FakeSmtpServer;
using testing::MailServer;

constexpr const char* kUser = "alert-user";
constexpr const char* kPassword = "s3cret-Pa55";

// What sendMail returned, as text: "" for success.
std::string outcome(const std::optional<base::Result<void>>& result) {
  // An empty optional means the coroutine was still running when runFor gave up, which is
  // different from an error that sendMail itself returned, such as its own timeout.
  if (!result) return "<did not finish>";
  return *result ? "" : result->error().message;
}

class SmtpTest : public ::testing::Test {
 protected:
  // Runs one sendMail to its end on the test thread. The restart is needed because an io_context
  // that has run out of work stays stopped, and a second send in the same test would return at
  // once without doing anything.
  std::string send(SmtpServer server, SmtpMail mail, std::chrono::nanoseconds timeout = 5s) {
    io_.restart();
    return outcome(testing::runFor(io_, sendMail(io_.get_executor(), tls_, std::move(server), std::move(mail), timeout)));
  }

  // The message is composed before from and to are moved into the SmtpMail; the other way round
  // its headers would be built from emptied strings. The envelope and the headers therefore name
  // the same addresses.
  static SmtpMail mail(std::vector<std::string> to, std::string from = "alerts@quellhaven.test") {
    std::string message = composeMessage(from, to, "subject", "body\n");
    return SmtpMail{std::move(from), std::move(to), std::move(message)};
  }

  // Static because SetUpTestSuite hands it to the mail servers before any fixture object exists,
  // and because tls_ in every test must trust the same certificate those servers present.
  static inline testing::TestCertificate certificate_ = testing::makeSelfSignedCertificate("localhost");
  asio::io_context io_;
  asio::ssl::context tls_ = testing::clientContextTrusting(certificate_);
};

// Against a real SMTP server: one with STARTTLS, one with TLS from the first byte. Both
// announce AUTH PLAIN, 8BITMIME and SMTPUTF8; the STARTTLS one offers AUTH only under TLS.
class SmtpRealServerTest : public SmtpTest {
 protected:
  // Both servers are started once and serve all the tests of this suite. Messages from earlier
  // tests remain in them, so an absolute message count means nothing here.
  static void SetUpTestSuite() {
    starttls_ = new MailServer(MailServer::Mode::starttls, certificate_, kUser, kPassword);
    implicit_ = new MailServer(MailServer::Mode::tls, certificate_, kUser, kPassword);
  }
  static void TearDownTestSuite() {
    delete starttls_;
    delete implicit_;
  }

  // The host is a parameter so that a test can reach the same server under a name its certificate
  // does not cover; the password is one so that a login can be made to fail.
  static SmtpServer server(const MailServer& mailServer, bool implicitTLS, std::string host = "localhost",
                           std::string password = kPassword) {
    return SmtpServer{std::move(host), mailServer.port(), implicitTLS, kUser, std::move(password)};
  }

  static inline MailServer* starttls_ = nullptr;
  static inline MailServer* implicit_ = nullptr;
};

// The body collects what is easily damaged on the way: lines starting with one or two dots, a line
// that is only a dot, which would end the data early if sent as is, non-ASCII text and an empty
// line.
TEST_F(SmtpRealServerTest, BothModesDeliverTheMessageByteForByte) {
  const std::string body = "First line\n.starts with a dot\n..two dots\n.\nGr\u00fc\u00dfe \u26a0\ufe0f\n\nlast\n";
  const std::vector<std::string> to = {"ops@example.test", "oncall@example.test"};
  const std::string message = composeMessage("alerts@quellhaven.test", to, "[Tessvaned] Subject . ü", body);
  // The server undoes the doubled dots; what it keeps is the message with CR LF line ends.
  std::string expected;
  for (char c : message) {
    // Adds a CR only where one is lacking. The headers already end in CR LF and stay as they are,
    // while the body's bare line feeds change: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (c == '\n' && (expected.empty() || expected.back() != '\r')) expected.push_back('\r');
    expected.push_back(c);
  }

  for (bool implicitTLS : {false, true}) {
    SCOPED_TRACE(implicitTLS ? "implicit TLS" : "STARTTLS");
    const MailServer& mailServer = implicitTLS ? *implicit_ : *starttls_;
    // Asking for zero messages with no waiting time returns what has arrived so far, which serves
    // as the starting count.
    std::size_t before = mailServer.waitForMessages(0, 0ms).size();
    EXPECT_EQ(send(server(mailServer, implicitTLS), SmtpMail{"alerts@quellhaven.test", to, message}), "");
    auto received = mailServer.waitForMessages(before + 1);
    ASSERT_EQ(received.size(), before + 1);
    const auto& got = received.back();
    EXPECT_EQ(got.data, expected);
    EXPECT_EQ(got.meta.at("mail_from").as_string(), "alerts@quellhaven.test");
    EXPECT_EQ(got.meta.at("rcpt_tos").as_array(), (boost::json::array{to[0], to[1]}));
    // The client adds these options to MAIL FROM because the server announced both extensions.
    EXPECT_EQ(got.meta.at("mail_options").as_array(), (boost::json::array{"BODY=8BITMIME", "SMTPUTF8"}));
    EXPECT_EQ(got.meta.at("login").as_string(), kUser);
    EXPECT_TRUE(got.meta.at("tls").as_bool());
  }
}

// The same refusal reads differently by mode: with TLS from the first byte the failed step comes
// first, as in "SMTP auth failed: 535 …", and with STARTTLS the server's reply stands alone. An
// empty recipient list is not caught by the client; it goes on to DATA and the server's 503 is
// what comes back.
TEST_F(SmtpRealServerTest, RefusalsCarryTheStepPrefixOnlyInImplicitTlsMode) {
  struct Case {
    const char* name;
    bool implicitTLS;
    std::string host;
    std::string password;
    std::vector<std::string> to;
    std::string error;  // exact, or the start of it when it ends in "…"
  };
  const Case cases[] = {
      {"wrong password, TLS", true, "localhost", "wrong", {"a@x.test"},
       "SMTP auth failed: 535 5.7.8 Authentication credentials invalid"},
      {"wrong password, STARTTLS", false, "localhost", "wrong", {"a@x.test"},
       "535 5.7.8 Authentication credentials invalid"},
      {"refused recipient, TLS", true, "localhost", kPassword, {"a@x.test", "refused@x.test", "c@x.test"},
       "SMTP RCPT failed: 550 5.1.1 mailbox unavailable"},
      {"refused recipient, STARTTLS", false, "localhost", kPassword, {"refused@x.test"},
       "550 5.1.1 mailbox unavailable"},
      {"no recipients, TLS", true, "localhost", kPassword, {}, "SMTP DATA failed: 503 Error: need RCPT command"},
      {"no recipients, STARTTLS", false, "localhost", kPassword, {}, "503 Error: need RCPT command"},
      // The certificate names localhost only.
      {"other name, TLS", true, "127.0.0.1", kPassword, {"a@x.test"}, "TLS dial failed: certificate verify failed…"},
      {"other name, STARTTLS", false, "127.0.0.1", kPassword, {"a@x.test"}, "certificate verify failed…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MailServer& mailServer = c.implicitTLS ? *implicit_ : *starttls_;
    std::size_t before = mailServer.waitForMessages(0, 0ms).size();
    std::string error = send(server(mailServer, c.implicitTLS, c.host, c.password), mail(c.to));
    if (c.error.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, hence the 3. Only the start is
      // compared, since the TLS library's detail after it may vary.
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(mailServer.waitForMessages(0, 0ms).size(), before) << "a message was accepted";
  }
}

// Calls sendMail directly because send always uses tls_, which trusts the test certificate. The
// host name matches here, so the missing trust in the issuer is the only reason left to refuse.
TEST_F(SmtpRealServerTest, UntrustedCertificateIsRefused) {
  asio::ssl::context systemRoots(asio::ssl::context::tls_client);
  systemRoots.set_default_verify_paths();
  auto result = testing::runFor(io_, sendMail(io_.get_executor(), systemRoots, server(*implicit_, true),
                                              mail({"a@x.test"}), 5s));
  EXPECT_TRUE(outcome(result).starts_with("TLS dial failed: certificate verify failed")) << outcome(result);
}

// Against a scripted server, plain mode: what a real server will not do.
class SmtpFakeServerTest : public SmtpTest {};

TEST_F(SmtpFakeServerTest, CredentialsNeverGoUnencryptedToAnotherHost) {
  FakeSmtpScript script;
  // The server does offer AUTH, so it is the client's own rule that stops the login and not a
  // missing extension.
  script.extensions = {"AUTH PLAIN LOGIN", "8BITMIME"};
  // 127.0.0.2 is loopback too, but not one of the names PLAIN trusts without TLS.
  FakeSmtpServer fake(script, "127.0.0.2");
  EXPECT_EQ(send(SmtpServer{"127.0.0.2", fake.port(), false, kUser, kPassword}, mail({"a@x.test"})),
            "unencrypted connection");
  EXPECT_EQ(fake.commands(), std::vector<std::string>{"EHLO localhost"});
  // Looks for the password both in its encoded form and as plain text in everything the server
  // received.
  EXPECT_EQ(fake.received().find(plainAuthResponse(kUser, kPassword)), std::string::npos);
  EXPECT_EQ(fake.received().find(kPassword), std::string::npos);

  // The same server named by a local name gets them.
  FakeSmtpServer local(script);
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", local.port(), false, kUser, kPassword}, mail({"a@x.test"})), "");
  // The credentials travel on the AUTH line itself as an initial response, directly after EHLO at
  // index 0.
  EXPECT_EQ(local.commands().at(1), "AUTH PLAIN " + plainAuthResponse(kUser, kPassword));
}

TEST_F(SmtpFakeServerTest, CredentialsNeedAuthAmongTheExtensions) {
  FakeSmtpServer fake(FakeSmtpScript{});
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port(), false, kUser, kPassword}, mail({"a@x.test"})),
            "smtp: server doesn't support AUTH");
  EXPECT_EQ(fake.commands(), std::vector<std::string>{"EHLO localhost"});

  // Only one of user and password: no AUTH at all, the mail goes out as is.
  FakeSmtpServer second(FakeSmtpScript{});
  // An empty password switches authentication off, so a server without AUTH is no obstacle and the
  // send succeeds.
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", second.port(), false, kUser, ""}, mail({"a@x.test"})), "");
  for (const auto& command : second.commands()) EXPECT_FALSE(command.starts_with("AUTH")) << command;
}

TEST_F(SmtpFakeServerTest, FirstRefusedRecipientEndsTheTransaction) {
  FakeSmtpScript script;
  // Returning nullopt leaves the scripted server's normal answer in place, so only the second
  // recipient is refused. Its two-line reply must come back as one error: the code once, then the
  // texts joined by a line feed.
  script.reply = [](const std::string& line) -> std::optional<std::string> {
    if (line == "RCPT TO:<b@x.test>") return "550-5.1.1 <b@x.test>:\r\n550 Recipient address rejected";
    return std::nullopt;
  };
  FakeSmtpServer fake(script);
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port(), false}, mail({"a@x.test", "b@x.test", "c@x.test"})),
            "550 5.1.1 <b@x.test>:\nRecipient address rejected");
  // The third recipient is not tried and DATA is not sent, so the first recipient gets no mail
  // either.
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"EHLO localhost", "MAIL FROM:<alerts@quellhaven.test> BODY=8BITMIME",
                                                       "RCPT TO:<a@x.test>", "RCPT TO:<b@x.test>"}));
}

// MAIL FROM may carry only options for extensions the server announced. SIZE is announced in the
// first case but adds nothing to the command; after a refused EHLO the client falls back to HELO,
// knows no extensions and sends the bare address.
TEST_F(SmtpFakeServerTest, CommandSequenceAndWireData) {
  struct Case {
    const char* name;
    bool refuseEhlo;
    std::vector<std::string> extensions;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"EHLO with 8BITMIME and SMTPUTF8", false, {"SIZE 1000", "8BITMIME", "SMTPUTF8"},
       {"EHLO localhost", "MAIL FROM:<alerts@quellhaven.test> BODY=8BITMIME SMTPUTF8", "RCPT TO:<a@x.test>", "DATA",
        "QUIT"}},
      {"EHLO refused, HELO", true, {}, {"EHLO localhost", "HELO localhost", "MAIL FROM:<alerts@quellhaven.test>",
                                        "RCPT TO:<a@x.test>", "DATA", "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpScript script;
    script.refuseEhlo = c.refuseEhlo;
    script.extensions = c.extensions;
    FakeSmtpServer fake(script);
    std::string message = composeMessage("alerts@quellhaven.test", {"a@x.test"}, "s", "a\n.b\n");
    EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port(), false}, SmtpMail{"alerts@quellhaven.test", {"a@x.test"}, message}),
              "");
    EXPECT_EQ(fake.commands(), c.commands);
    // Checks the raw bytes: the blank line after the headers, ".b" with its dot doubled, then the
    // lone dot that ends the data, with QUIT following directly.
    EXPECT_NE(fake.received().find("\r\n\r\na\r\n..b\r\n.\r\nQUIT\r\n"), std::string::npos) << fake.received();
  }
}

// A CR or LF in an address would let the rest of it be read as a further SMTP command. Sender and
// recipients are both checked, including a bad recipient behind a good one, and zero connections
// shows that the check comes before dialling.
TEST_F(SmtpFakeServerTest, LineBreaksInAddressesAreRefusedBeforeConnecting) {
  FakeSmtpServer fake(FakeSmtpScript{});
  const std::string kError = "smtp: A line must not contain CR or LF";
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port(), false}, mail({"a@x.test"}, "x@y\r\nRCPT TO:<evil@x>")), kError);
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port(), false}, mail({"a@x.test", "b@x\nDATA"})), kError);
  EXPECT_EQ(fake.connections(), 0u);
}

// Cut to 16 bits, such a port would come out as the real one: 40000 + 65536 = 105536, which wraps
// to 40000. The send would then reach the running server, so the connection count must stay zero.
TEST_F(SmtpFakeServerTest, PortOutsideTheTcpRangeIsNotWrapped) {
  FakeSmtpServer fake(FakeSmtpScript{});
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port() + 65536, false}, mail({"a@x.test"})),
            "dial tcp 127.0.0.1:" + std::to_string(fake.port() + 65536) + ": invalid port");
  EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port() + 65536, true}, mail({"a@x.test"})),
            "TLS dial failed: dial tcp 127.0.0.1:" + std::to_string(fake.port() + 65536) + ": invalid port");
  EXPECT_EQ(fake.connections(), 0u);
}

// The timeout has to cover a wait for the greeting in plain mode and for the TLS handshake in
// implicit mode. The five-second bound is loose on purpose, to tell a working 300 ms limit from
// none without failing on a slow machine.
TEST_F(SmtpFakeServerTest, SilentServerIsGivenUpOnAfterTheTimeout) {
  FakeSmtpScript script;
  script.silent = true;
  FakeSmtpServer fake(script);
  for (bool implicitTLS : {false, true}) {
    SCOPED_TRACE(implicitTLS ? "implicit TLS" : "plain");
    auto started = std::chrono::steady_clock::now();
    std::string error = send(SmtpServer{"127.0.0.1", fake.port(), implicitTLS}, mail({"a@x.test"}), 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(error.find("timeout"), std::string::npos) << error;
    if (implicitTLS) {
      EXPECT_TRUE(error.starts_with("TLS dial failed: ")) << error;
    }
  }
}

// A mail server that, on every connection, sends `line` over and over until `limit` bytes are
// out, then keeps the connection silent: the endless greeting of a hostile server, made finite
// so that a client without a cap ends in its time-out rather than in a huge allocation.
class RepeatingServer {
 public:
  // Port 0 lets the system pick a free one. The acceptor is already listening when the constructor
  // ends, so port() is valid at once and a client may connect even before the thread has begun to
  // accept.
  RepeatingServer(std::string line, std::size_t limit)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(
        io_,
        [this, line = std::move(line), limit]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each connection gets its own coroutine, so one that has fallen silent does not keep
            // the next from being accepted.
            asio::co_spawn(io_, repeat(std::move(socket), line, limit), asio::detached);
          }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RepeatingServer() {
    // The accept loop never runs out of work, so without the stop the join would wait forever.
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::size_t sent() const { return sent_; }

 private:
  asio::awaitable<void> repeat(asio::ip::tcp::socket socket, std::string line, std::size_t limit) {
    // Whole copies of the line are gathered until the block holds at least 16 KiB, which keeps
    // writes large and lets each block end where a line ends. A line of 2006 bytes is taken nine
    // times, 18054 bytes.
    std::string block;
    while (block.size() < 16 * 1024) block += line;
    for (std::size_t out = 0; out < limit;) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
      sent_ += n;
      if (ec) co_return;
      out += n;
    }
    char byte;
    // Keeps the socket open until the client sends something or closes. Returning here would
    // destroy the socket, and the client would see the end of the stream instead of silence.
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// A reply is capped as a whole, in lines and in bytes, not only line by line: an endless
// greeting or EHLO reply ends the send with an error instead of filling memory.
TEST_F(SmtpFakeServerTest, EndlessGreetingEndsTheSendAtTheReplyCap) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"short lines", "220-fake.test hello\r\n", "SMTP reply too long: more than 100 lines"},
      {"long lines", "220-" + std::string(2000, 'x') + "\r\n", "SMTP reply too long: more than 65536 bytes"},
      {"one line without an end", "220 xxxxxxxx", "SMTP reply too long: more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4 << 20 is 4 MiB, 64 times the byte cap, so the server still has plenty to send when the
    // client gives up.
    RepeatingServer server(c.line, 4 << 20);
    EXPECT_EQ(send(SmtpServer{"127.0.0.1", server.port(), false}, mail({"a@x.test"}), 3s), c.error);
  }
}

TEST_F(SmtpFakeServerTest, EhloReplyIsCappedInLinesAndBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    std::string error;  // "" for a delivered mail
  };
  // The reply has one line ahead of the extensions, so 99 of them make exactly 100 lines, which
  // still passes, and 100 make 101. Forty extensions of 2002 bytes come to 80080 bytes, over the
  // byte cap with far fewer than 100 lines.
  const Case cases[] = {
      {"100 lines", std::vector<std::string>(99, "X-EXT"), ""},
      {"101 lines", std::vector<std::string>(100, "X-EXT"), "SMTP reply too long: more than 100 lines"},
      {"40 lines of 2000 bytes", std::vector<std::string>(40, "X-" + std::string(2000, 'E')),
       "SMTP reply too long: more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpScript script;
    script.extensions = c.extensions;
    FakeSmtpServer fake(script);
    EXPECT_EQ(send(SmtpServer{"127.0.0.1", fake.port(), false}, mail({"a@x.test"})), c.error);
  }
}

}  // namespace
}  // namespace quellhaven::alerts

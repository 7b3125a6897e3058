// The SMTP conversation: reply reading and the two command sequences, over a connection
// dialed (and upgraded to TLS) by net/.
#include "alerts/smtp_client.hpp"

#include "alerts/smtp_protocol.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <optional>

namespace quellhaven::alerts {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Every phase is bounded by the conversation's deadline alone; a reply longer than the cap is
// not an SMTP reply.
const net::ConnectionOptions kSmtpOptions{.maxAnswerBytes = kMaxReplyBytes};

// One line as read: its text without the line end, and the bytes it took on the wire.
struct Line {
  std::string text;
  std::size_t wireBytes = 0;
};

base::Error failure(std::string message) { return base::Error{std::move(message), {}}; }

// One connection: plain TCP, with TLS layered on it from the start or after STARTTLS. Every
// read and write shares the conversation's deadline.
class Connection {
 public:
  Connection(const asio::any_io_executor& executor, Clock::time_point deadline)
      : stream_(executor), deadline_(deadline) {
    stream_.expiresAt(deadline);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Connects to the server; with `tls`, TLS from the first byte (the certificate must be
  // trusted by `tls` and name server.host).
  asio::awaitable<base::Result<void>> connect(const SmtpServer& server, asio::ssl::context* tls) {
    // The setting is read without range checks; a port that does not exist is not wrapped.
    if (server.port < 1 || server.port > 65535) {
      co_return failure(fmt::format("dial tcp {}:{}: invalid port", server.host, server.port));
    }
    const net::Peer peer{server.host, static_cast<unsigned short>(server.port), tls, {}};
    auto failed = co_await net::dial(stream_, peer, deadline_, kSmtpOptions);
    if (!failed) co_return base::Result<void>{};
    if (failed->step == net::DialStep::handshake) co_return base::Error::fromCode(failed->code);
    co_return failure(fmt::format("dial tcp {}:{}: {}", server.host, server.port, failed->code.message()));
  }

  // Starts TLS on the connection: the certificate must be trusted by `context` and name `host`.
  asio::awaitable<base::Result<void>> startTLS(asio::ssl::context& context, const std::string& host) {
    buffer_.clear();
    if (auto ec = co_await net::startTls(stream_, context, host, deadline_, kSmtpOptions)) {
      co_return base::Error::fromCode(ec);
    }
    co_return base::Result<void>{};
  }

  bool tls() const { return stream_.tls(); }

  asio::awaitable<base::Result<void>> write(std::string_view bytes) {
    auto [ec, n] = co_await stream_.visit(
        [&](auto& stream) { return asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)); });
    if (ec) co_return base::Error::fromCode(ec);
    co_return base::Result<void>{};
  }

  // Reads one whole reply, continuation lines included, within the caps of ReplyAssembler:
  // past them nothing more is read and the reply fails.
  asio::awaitable<base::Result<SmtpReply>> readReply() {
    ReplyAssembler assembler;
    for (;;) {
      auto line = co_await readLine(assembler.bytesLeft());
      if (!line) co_return line.error();
      auto added = assembler.add(line->text, line->wireBytes);
      if (!added) co_return added.error();
      if (*added) co_return std::move(**added);
    }
  }

  // Sends one command line and reads its reply, which must carry the `expect` code.
  asio::awaitable<base::Result<SmtpReply>> command(std::string line, int expect) {
    line.append("\r\n");
    if (auto sent = co_await write(line); !sent) co_return sent.error();
    co_return checked(co_await readReply(), expect);
  }

  static base::Result<SmtpReply> checked(base::Result<SmtpReply> reply, int expect) {
    if (reply && !replyMatches(reply->code, expect)) return failure(reply->refusal());
    return reply;
  }

  void close() { stream_.close(); }

 private:
  // One line of at most `limit` bytes, line end included; a longer one is not read to its end.
  asio::awaitable<base::Result<Line>> readLine(std::size_t limit) {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        if (end + 1 > limit) co_return ReplyAssembler::tooLong(false);
        Line line{buffer_.substr(0, end), end + 1};
        buffer_.erase(0, end + 1);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        co_return line;
      }
      if (buffer_.size() >= limit) co_return ReplyAssembler::tooLong(false);
      std::array<char, 4096> chunk;
      const std::size_t asked = std::min(chunk.size(), limit - buffer_.size());
      auto [ec, n] = co_await stream_.visit([&](auto& stream) {
        return stream.async_read_some(asio::buffer(chunk.data(), asked), asio::as_tuple(asio::use_awaitable));
      });
      buffer_.append(chunk.data(), n);
      if (ec) co_return base::Error::fromCode(ec);
    }
  }

  net::Stream stream_;
  const Clock::time_point deadline_;  // of the whole conversation
  std::string buffer_;
};

// The commands of one transaction with what they need to remember: whether EHLO (or HELO)
// has been sent and which extensions the server listed.
class Session {
 public:
  Session(Connection& connection, const SmtpServer& server) : conn_(connection), server_(server) {}

  bool hasCredentials() const { return !server_.user.empty() && !server_.password.empty(); }
  bool hasExtension(const std::string& name) const { return extensions_ && extensions_->contains(name); }

  asio::awaitable<base::Result<void>> greeting() {
    auto reply = Connection::checked(co_await conn_.readReply(), 220);
    if (!reply) co_return reply.error();
    co_return base::Result<void>{};
  }

  // EHLO, or HELO when EHLO is refused; sent once, its outcome remembered. A reply that
  // could not be read (broken connection, past the reply caps) is no refusal: it ends here.
  asio::awaitable<base::Result<void>> hello() {
    if (!didHello_) {
      didHello_ = true;
      bool refused = false;
      if (auto ehloSent = co_await ehlo(&refused); !ehloSent && !refused) {
        helloError_ = ehloSent.error();
      } else if (!ehloSent) {
        auto helo = co_await conn_.command("HELO localhost", 250);
        if (!helo) helloError_ = helo.error();
      }
    }
    if (helloError_) co_return *helloError_;
    co_return base::Result<void>{};
  }

  // STARTTLS, the TLS handshake, then EHLO again: the extensions may differ under TLS.
  asio::awaitable<base::Result<void>> startTLS(asio::ssl::context& tls) {
    if (auto hi = co_await hello(); !hi) co_return hi;
    if (auto reply = co_await conn_.command("STARTTLS", 220); !reply) co_return reply.error();
    if (auto upgraded = co_await conn_.startTLS(tls, server_.host); !upgraded) co_return upgraded;
    co_return co_await ehlo();
  }

  asio::awaitable<base::Result<void>> auth() {
    if (auto hi = co_await hello(); !hi) co_return hi;
    // Checked before anything of the credentials is written to the connection.
    if (!plainAuthAllowed(conn_.tls(), server_.host)) co_return failure("unencrypted connection");
    auto reply = co_await conn_.command("AUTH PLAIN " + plainAuthResponse(server_.user, server_.password), 235);
    if (!reply) co_return reply.error();
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> mail(const std::string& from) {
    if (hasLineBreak(from)) co_return lineBreakError();
    if (auto hi = co_await hello(); !hi) co_return hi;
    std::string line = "MAIL FROM:<" + from + ">";
    if (hasExtension("8BITMIME")) line += " BODY=8BITMIME";
    if (hasExtension("SMTPUTF8")) line += " SMTPUTF8";
    co_return discardReply(co_await conn_.command(std::move(line), 250));
  }

  asio::awaitable<base::Result<void>> rcpt(const std::string& to) {
    if (hasLineBreak(to)) co_return lineBreakError();
    co_return discardReply(co_await conn_.command("RCPT TO:<" + to + ">", 25));
  }

  asio::awaitable<base::Result<void>> data() { co_return discardReply(co_await conn_.command("DATA", 354)); }

  asio::awaitable<base::Result<void>> writeMessage(const std::string& message) {
    co_return co_await conn_.write(encodeData(message));
  }

  asio::awaitable<base::Result<void>> endData() {
    if (auto sent = co_await conn_.write(kEndOfData); !sent) co_return sent;
    co_return discardReply(Connection::checked(co_await conn_.readReply(), 250));
  }

  asio::awaitable<base::Result<void>> quit() { co_return discardReply(co_await conn_.command("QUIT", 221)); }

  static base::Error lineBreakError() { return failure("smtp: A line must not contain CR or LF"); }

 private:
  // Sets `*refused` when the server answered with another code than 250.
  asio::awaitable<base::Result<void>> ehlo(bool* refused = nullptr) {
    if (auto sent = co_await conn_.write("EHLO localhost\r\n"); !sent) co_return sent.error();
    auto reply = co_await conn_.readReply();
    if (!reply) co_return reply.error();
    if (!replyMatches(reply->code, 250)) {
      if (refused != nullptr) *refused = true;
      co_return failure(reply->refusal());
    }
    extensions_ = parseExtensions(*reply);
    co_return base::Result<void>{};
  }

  static base::Result<void> discardReply(const base::Result<SmtpReply>& reply) {
    if (!reply) return reply.error();
    return {};
  }

  Connection& conn_;
  const SmtpServer& server_;
  bool didHello_ = false;
  std::optional<base::Error> helloError_;
  std::optional<std::map<std::string, std::string>> extensions_;
};

// Runs `step`; a failure comes back wrapped with `prefix`.
#define QH_SMTP_STEP(prefix, step)                                  \
  do {                                                              \
    if (auto stepResult = (step); !stepResult) {                    \
      co_return stepResult.error().wrapped(prefix);                 \
    }                                                               \
  } while (false)

// Same, unwrapped.
#define QH_SMTP_PLAIN_STEP(step)                         \
  do {                                                   \
    if (auto stepResult = (step); !stepResult) {         \
      co_return stepResult.error();                      \
    }                                                    \
  } while (false)

asio::awaitable<base::Result<void>> sendImplicitTLS(Connection& conn, asio::ssl::context& tls,
                                                    const SmtpServer& server, const SmtpMail& mail) {
  if (auto dialed = co_await conn.connect(server, &tls); !dialed) co_return dialed.error().wrapped("TLS dial failed");
  Session session(conn, server);
  QH_SMTP_STEP("SMTP client failed", co_await session.greeting());
  if (session.hasCredentials()) QH_SMTP_STEP("SMTP auth failed", co_await session.auth());
  QH_SMTP_STEP("SMTP MAIL failed", co_await session.mail(mail.from));
  for (const auto& to : mail.to) QH_SMTP_STEP("SMTP RCPT failed", co_await session.rcpt(to));
  QH_SMTP_STEP("SMTP DATA failed", co_await session.data());
  QH_SMTP_STEP("SMTP write failed", co_await session.writeMessage(mail.message));
  co_return co_await session.endData();
}

asio::awaitable<base::Result<void>> sendPlain(Connection& conn, asio::ssl::context& tls, const SmtpServer& server,
                                              const SmtpMail& mail) {
  if (hasLineBreak(mail.from)) co_return Session::lineBreakError();
  for (const auto& to : mail.to) {
    if (hasLineBreak(to)) co_return Session::lineBreakError();
  }
  QH_SMTP_PLAIN_STEP(co_await conn.connect(server, nullptr));
  Session session(conn, server);
  QH_SMTP_PLAIN_STEP(co_await session.greeting());
  QH_SMTP_PLAIN_STEP(co_await session.hello());
  if (session.hasExtension("STARTTLS")) QH_SMTP_PLAIN_STEP(co_await session.startTLS(tls));
  if (session.hasCredentials()) {
    // A server that lists no AUTH (or lists nothing, having refused EHLO) cannot take them.
    if (!session.hasExtension("AUTH")) co_return failure("smtp: server doesn't support AUTH");
    QH_SMTP_PLAIN_STEP(co_await session.auth());
  }
  QH_SMTP_PLAIN_STEP(co_await session.mail(mail.from));
  for (const auto& to : mail.to) QH_SMTP_PLAIN_STEP(co_await session.rcpt(to));
  QH_SMTP_PLAIN_STEP(co_await session.data());
  QH_SMTP_PLAIN_STEP(co_await session.writeMessage(mail.message));
  QH_SMTP_PLAIN_STEP(co_await session.endData());
  co_return co_await session.quit();
}

#undef QH_SMTP_STEP
#undef QH_SMTP_PLAIN_STEP

}  // namespace

asio::awaitable<base::Result<void>> sendMail(asio::any_io_executor executor, asio::ssl::context& tls,
                                             SmtpServer server, SmtpMail mail, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // Closing the connection on the way out also ends the TLS session above it.
  Connection conn(executor, deadline);
  if (server.implicitTLS) co_return co_await sendImplicitTLS(conn, tls, server, mail);
  co_return co_await sendPlain(conn, tls, server, mail);
}

}  // namespace quellhaven::alerts

/*
 * Serves a minimal SMTP dialogue from coroutines that all run on one background thread. An accept
 * loop counts each connection and starts a detached session, which reads a line, records it, picks
 * a reply and writes it, until the client leaves or a default QUIT ends it. The script is not
 * changed after construction, so sessions read it without locking. What the test's thread reads
 * back, the commands, the raw bytes and the connection count, is guarded by mu_.
 */
#include "support/fake_smtp_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>

namespace quellhaven::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// "mail FROM:<a>" gives "MAIL"; a line without a space is taken whole. The lambda takes unsigned
// char because std::toupper is undefined for negative values.
std::string upperVerb(const std::string& line) {
  std::string verb = line.substr(0, line.find(' '));
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  return verb;
}

}  // namespace

struct FakeSmtpServer::Session {
  static asio::awaitable<void> run(FakeSmtpServer& server, tcp::socket socket) {
    auto write = [&](std::string text) -> asio::awaitable<bool> {
      text += "\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
    // Outlives the single reads, since async_read_until may take in more than one line. Only the
    // first n bytes, CR LF included, are removed, so pipelined commands wait here for the next
    // call.
    std::string buffer;
    auto readLine = [&]() -> asio::awaitable<std::optional<std::string>> {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      std::string line = buffer.substr(0, n);
      buffer.erase(0, n);
      co_return line;
    };

    const FakeSmtpScript& script = server.script_;
    if (script.silent) {
      // Wait for the client to give up; anything it sends is still recorded.
      for (;;) {
        auto line = co_await readLine();
        if (!line) co_return;
        server.record("", *line);
      }
    }
    if (!co_await write("220 fake.test ESMTP")) co_return;
    for (;;) {
      auto raw = co_await readLine();
      if (!raw) co_return;
      std::string line = raw->substr(0, raw->size() - 2);
      server.record(line, *raw);
      // A scripted reply replaces the default action as well as its text: after a scripted answer
      // to QUIT the session keeps reading. The function runs on the server's thread.
      std::optional<std::string> answer = script.reply ? script.reply(line) : std::nullopt;
      std::string verb = upperVerb(line);
      if (!answer) {
        if (verb == "EHLO") {
          if (script.refuseEhlo) {
            answer = "502 5.5.2 EHLO not supported";
          } else {
            // A hyphen after the code means more lines follow, a space marks the last. Extensions
            // A and B give "250-fake.test", "250-A", "250 B"; write() adds the final CR LF.
            std::string text = script.extensions.empty() ? "250 fake.test" : "250-fake.test";
            for (std::size_t i = 0; i < script.extensions.size(); ++i) {
              text += (i + 1 == script.extensions.size() ? "\r\n250 " : "\r\n250-") + script.extensions[i];
            }
            answer = text;
          }
        } else if (verb == "HELO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
          answer = "250 2.0.0 OK";
        } else if (verb == "AUTH") {
          answer = "235 2.7.0 Authentication successful";
        } else if (verb == "QUIT") {
          co_await write("221 2.0.0 Bye");
          co_return;
        } else if (verb == "DATA") {
          answer = "354 End data with <CR><LF>.<CR><LF>";
        } else {
          answer = "502 5.5.2 Command not recognized";
        }
      }
      if (!co_await write(*answer)) co_return;
      // Scripted replies count too: one starting with 354 opens the data phase, while a 554 leaves
      // the client in command mode. Data lines are recorded raw, with dots still doubled, up to
      // the lone dot.
      if (verb == "DATA" && answer->starts_with("354")) {
        for (;;) {
          auto dataLine = co_await readLine();
          if (!dataLine) co_return;
          server.record("", *dataLine);
          if (*dataLine == ".\r\n") break;
        }
        if (!co_await write("250 2.0.0 queued")) co_return;
      }
    }
  }
};

// The accept loop is spawned before the thread starts, because run() returns at once when it has
// no work. The port is also known by then, so port() needs no lock.
FakeSmtpServer::FakeSmtpServer(FakeSmtpScript script, const std::string& address)
    : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          {
            std::lock_guard lock(mu_);
            ++connections_;
          }
          asio::co_spawn(io_, Session::run(*this, std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// The join must come before the members are destroyed, as the sessions use them.
FakeSmtpServer::~FakeSmtpServer() {
  io_.stop();
  thread_.join();
}

// An empty `line` means raw bytes only, which keeps message data out of commands_.
void FakeSmtpServer::record(const std::string& line, const std::string& raw) {
  std::lock_guard lock(mu_);
  if (!line.empty()) commands_.push_back(line);
  received_ += raw;
}

std::vector<std::string> FakeSmtpServer::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::string FakeSmtpServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t FakeSmtpServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace quellhaven::testing

// FakeSmtpServer: a scripted SMTP server on a loopback address (plain TCP only) for the cases a
// real server will not produce: missing extensions, refusals, silence. Runs on its own thread
// and records every command line and every byte it received.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quellhaven::testing {

struct FakeSmtpScript {
  // Lines after the first of the EHLO reply ("AUTH PLAIN", "8BITMIME", ...).
  std::vector<std::string> extensions = {"8BITMIME"};
  bool refuseEhlo = false;  // answer EHLO with 502 (HELO still works)
  bool silent = false;      // accept connections and never send a byte
  // Decides the reply to a command line (without CR LF); nullopt for the default reply:
  // 250 for EHLO/HELO/MAIL/RCPT/RSET/NOOP, 354 for DATA (then 250 after the data), 235 for
  // AUTH, 221 for QUIT (then close), 502 otherwise.
  std::function<std::optional<std::string>(const std::string& line)> reply;
};

class FakeSmtpServer {
 public:
  // Listens on `address` (a loopback address) at a free port.
  explicit FakeSmtpServer(FakeSmtpScript script, const std::string& address = "127.0.0.1");
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  unsigned short port() const { return port_; }
  // Command lines received, in order (the message data is not among them).
  std::vector<std::string> commands() const;
  // Every byte received on every connection.
  std::string received() const;
  std::size_t connections() const;

 private:
  struct Session;
  void record(const std::string& line, const std::string& raw);

  FakeSmtpScript script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::string received_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace quellhaven::testing

// An SMTP client for alert mail: one message to one server in one conversation, either over
// TLS from the first byte (implicit TLS) or over a plain connection that is upgraded with
// STARTTLS when the server offers it. Runs on the caller's event loop and never blocks a
// thread; every conversation is bounded by a deadline.
#pragma once

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quellhaven::alerts {

struct SmtpServer {
  std::string host;  // name or address; also the TLS server name and the host PLAIN is bound to
  std::int64_t port = 0;
  bool implicitTLS = false;
  // PLAIN authentication happens only when both are non-empty.
  std::string user;
  std::string password;
};

struct SmtpMail {
  std::string from;
  std::vector<std::string> to;
  std::string message;  // composeMessage()'s text; encoded for DATA on the way out
};

// Delivers `mail` to `server`. `tls` verifies the server's certificate (against its trusted
// roots) and must outlive the call; the certificate must also name `server.host`. Returns no
// error once the server has accepted the data. The whole conversation ends after `timeout`.
//
// Implicit TLS: errors read "TLS dial failed: …", "SMTP client failed: …", "SMTP auth
// failed: …", "SMTP MAIL failed: …", "SMTP RCPT failed: …", "SMTP DATA failed: …", "SMTP write
// failed: …", and the end-of-data refusal unprefixed; no QUIT is sent.
// Plain/STARTTLS: the sender and recipients must hold no CR or LF ("smtp: A line must not
// contain CR or LF"); credentials need AUTH among the extensions ("smtp: server doesn't
// support AUTH"); errors are unprefixed; QUIT ends a successful conversation.
// Both: PLAIN credentials go only over TLS or to "localhost", "127.0.0.1" or "::1", otherwise
// "unencrypted connection" and the password is never sent. A refusal reads "<code> <text>".
// Safe to call concurrently: each call has its own connection.
boost::asio::awaitable<base::Result<void>> sendMail(boost::asio::any_io_executor executor,
                                                    boost::asio::ssl::context& tls, SmtpServer server,
                                                    SmtpMail mail, std::chrono::nanoseconds timeout);

}  // namespace quellhaven::alerts

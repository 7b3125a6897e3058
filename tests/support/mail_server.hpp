// A real SMTP server for tests: aiosmtpd (Debian python3-aiosmtpd) on 127.0.0.1 at a free
// port, with PLAIN authentication and STARTTLS or TLS from the first byte, presenting the
// given certificate. Messages it accepts are read back with waitForMessages().
#pragma once

#include "support/process.hpp"
#include "support/test_tls.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quellhaven::testing {

class MailServer {
 public:
  enum class Mode { starttls, tls };

  struct Message {
    std::string data;          // as received, dot transparency undone, CR LF kept
    boost::json::object meta;  // mail_from, rcpt_tos, mail_options, login, tls
  };

  // Starts the server and waits until it accepts connections; throws std::runtime_error when
  // it does not come up. Recipients starting with "refused" are refused.
  MailServer(Mode mode, const TestCertificate& certificate, const std::string& user, const std::string& password);
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  unsigned short port() const { return port_; }

  // The messages accepted so far, in order, once there are at least `count` (or after
  // `limit`, with what there is).
  std::vector<Message> waitForMessages(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quellhaven::testing

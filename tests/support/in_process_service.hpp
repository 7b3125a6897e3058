// InProcessService: the service's own assembly (assembly/service.hpp) on a client loop of its
// own, served over loopback by a TestServer. The set-up of the in-process end-to-end tests.
#pragma once

#include "assembly/service.hpp"
#include "config/config.hpp"
#include "support/coro.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quellhaven::testing {

// What loadConfigFrom reads from `env` alone (the process environment is not looked at);
// PB_IDENTITY and PB_PASSWORD must be in it.
config::Config configFrom(const std::map<std::string, std::string>& env);

class InProcessService {
 public:
  // Starts the client loop (one thread); nothing is built yet. With `trusted`, the service's
  // TLS client trusts that certificate (for a mail server of the test's own).
  InProcessService();
  explicit InProcessService(const TestCertificate& trusted);
  // Stops serving, then drops the components, then the loop.
  ~InProcessService();
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  // Builds the assembly from `config` (replacing any earlier one) and serves its handler;
  // returns false, with the test failed, when the assembly refuses the configuration. The
  // lines the start-up logs (cache choice, alerting) are dropped, so log() holds what the
  // handlers wrote.
  bool start(config::Config config);

  assembly::Service& service() { return *service_; }
  // The loop the components run on (the alert monitor among them).
  boost::asio::any_io_executor executor() { return clientIo_.get_executor(); }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return server_->endpoint(); }
  // The service's log (handler lines); the frame's own log is the TestServer's.
  CapturingLog& log() { return log_; }
  // The log lines of the last start-up.
  const std::vector<std::string>& startupLines() const { return startupLines_; }

 private:
  void stop();

  CapturingLog log_;
  std::vector<std::string> startupLines_;
  boost::asio::io_context clientIo_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread clientThread_;
  boost::asio::ssl::context tls_;
  config::Config config_;
  std::unique_ptr<assembly::Service> service_;
  std::optional<TestServer> server_;
};

}  // namespace quellhaven::testing

// ServiceProcess: the service binary started on a free loopback port with chosen settings, and
// timed requests to it, for the tests that drive the whole process (faults of its peers,
// hostile clients, what it logs). The process is killed at the end of the test.
#pragma once

#include "support/process.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quellhaven::testing {

// One answer and how long it took; `status` 0 when none came (then `error` says why).
struct TimedAnswer {
  unsigned status = 0;
  std::string body;
  RawResponse response;
  std::chrono::milliseconds elapsed{0};
  std::string error;
};

class ServiceProcess {
 public:
  // Starts the binary with `env` plus LISTEN_ADDR and waits until it accepts connections;
  // fails the test (ADD_FAILURE) when it does not within 5 s.
  explicit ServiceProcess(std::map<std::string, std::string> env);
  // Same, with the process's open-file limit (soft and hard) set to `descriptorLimit`, which
  // sets its connection cap (half of it less 64) and each address's share (a quarter of that).
  ServiceProcess(std::map<std::string, std::string> env, unsigned descriptorLimit);

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  ChildProcess& process() { return *process_; }
  std::string output() const { return process_->output(); }

  // Sends one request on a new connection and waits up to `limit` for the answer.
  TimedAnswer request(const std::string& method, const std::string& target, const std::string& body = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Same, with the request's bytes given whole.
  TimedAnswer send(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Whether the process is still running and answers /healthz (with any status).
  bool answersHealthz() const;

 private:
  boost::asio::ip::tcp::endpoint endpoint_;
  std::unique_ptr<ChildProcess> process_;
};

// The program and arguments that run the service binary with its open-file limit (soft and
// hard) set to `descriptorLimit`, through the shell's ulimit.
std::pair<std::string, std::vector<std::string>> serviceWithDescriptorLimit(unsigned descriptorLimit);

// A report as an install script sends it.
std::string reportJson(const std::string& randomID, const std::string& status);

}  // namespace quellhaven::testing

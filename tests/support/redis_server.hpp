// Test helper: a real redis-server on a free loopback port, without persistence, stopped at
// the end of the test (or earlier, to test a Redis that goes away).
#pragma once

#include "support/process.hpp"

#include <memory>
#include <string>

namespace quellhaven::testing {

class RedisServer {
 public:
  // Whether the redis-server binary is installed (tests skip when it is not).
  static bool available();

  // Starts the server and waits until it accepts connections; `password` turns on
  // requirepass. `port` 0 picks a free one. Fails the test (ADD_FAILURE) when it does not
  // come up.
  explicit RedisServer(const std::string& password = "", unsigned short port = 0);

  // "redis://127.0.0.1:<port>", with ":<password>@" when one is set.
  std::string url() const;
  unsigned short port() const { return port_; }

  // Stops the server at once.
  void stop();

 private:
  unsigned short port_ = 0;
  std::string password_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quellhaven::testing

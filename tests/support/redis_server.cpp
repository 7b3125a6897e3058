/*
 * Runs a redis-server child process for a test and blocks the constructor until the port takes
 * connections. The port is settled before the start, so the command line, the readiness probe and
 * url() all agree on it.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quellhaven::testing {

namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";

// Probes with a plain connect. When socket() fails, fd is -1, the connect fails too and the answer
// is false.
bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool RedisServer::available() { return ::access(kRedisServer, X_OK) == 0; }

RedisServer::RedisServer(const std::string& password, unsigned short port)
    : port_(port != 0 ? port : freeLoopbackPort()), password_(password) {
  std::vector<std::string> args{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                "--appendonly", "no", "--protected-mode", "no"};
  if (!password.empty()) {
    args.push_back("--requirepass");
    args.push_back(password);
  }
  process_ = std::make_unique<ChildProcess>(kRedisServer, args, std::map<std::string, std::string>{});
  // Up to 100 probes with 50 ms between them, so a server that never comes up costs about 5 s.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (accepts(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A non-fatal failure: the constructor still returns normally and the test runs on, with the
  // child's output in the message.
  ADD_FAILURE() << "redis-server did not start: " << process_->output();
}

std::string RedisServer::url() const {
  std::string auth = password_.empty() ? "" : ":" + password_ + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
}

void RedisServer::stop() {
  if (process_) {
    process_->kill();
  }
}

}  // namespace quellhaven::testing

/*
 * Runs a program through posix_spawn with its output collected in a temporary file, which output()
 * and waitForOutput() read back while the child runs or after it has ended. An exit can be
 * collected only once, so waitExit() and kill() share reaped_: whichever collects it sets the
 * flag, and later calls leave the pid alone. freeLoopbackPort() stands apart and has the kernel
 * choose a port.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quellhaven::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, int passedFd)
    : ChildProcess(program, args, env, passedFd >= 0 ? std::vector<int>{passedFd} : std::vector<int>{}) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::vector<int>& passedFds) {
  char pathTemplate[] = "/tmp/qh-child-XXXXXX";
  int fd = ::mkstemp(pathTemplate);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  outputPath_ = pathTemplate;

  // The stores own the strings argv and envp point into, so each is filled completely before its
  // pointers are taken: growth could move the strings.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one open file and its offset, so their writes follow each other instead of
  // overwriting.
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Each goes to a descriptor above all of them first, so that putting one in place cannot
  // overwrite another still to be moved (one may be 3 or 4 here already).
  int spare = 10;
  // With {3, 12}, spare becomes 13: 3 goes to 13 and 12 to 14, then 13 to 3 and 14 to 4.
  for (int passed : passedFds) spare = std::max(spare, passed + 1);
  for (std::size_t i = 0; i < passedFds.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, passedFds[i], spare + static_cast<int>(i));
  }
  for (std::size_t i = 0; i < passedFds.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, spare + static_cast<int>(i), 3 + static_cast<int>(i));
    posix_spawn_file_actions_addclose(&actions, spare + static_cast<int>(i));
  }
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  // posix_spawn returns its error number, so the cleanup above cannot disturb the check.
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  kill();
  ::unlink(outputPath_.c_str());
}

// Polls every 10 ms and looks at least once, even with a zero limit.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The status is not kept, so a call after the exit was collected ends here.
  return std::nullopt;
}

std::string ChildProcess::output() const {
  std::ifstream in(outputPath_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text written during the final sleep.
  return output().find(text) != std::string::npos;
}

void ChildProcess::kill() {
  // Once reaped, the pid may belong to another process, which must not get the signal.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

unsigned short freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind pick a free port; getsockname then reads which one.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quellhaven::testing

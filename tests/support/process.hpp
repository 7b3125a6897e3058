// Test helper: runs a program as a child process with a chosen environment, its standard error
// (and output) going to a temporary file, and stops it at the end of the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` and exactly the variables in `env` (nothing inherited).
  // With `passedFd` not -1, that descriptor is also handed to the child as its descriptor 3
  // (where a service manager puts the sockets it passes down).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, int passedFd = -1);
  // Same, handing the child each of `passedFds` in order as its descriptors 3, 4, ...
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::vector<int>& passedFds);
  ~ChildProcess();  // kills the child if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `limit` for the exit; the exit status, or nullopt when still running
  // (or killed by a signal).
  std::optional<int> waitExit(std::chrono::milliseconds limit);

  // Everything the child wrote to standard error and standard output so far.
  std::string output() const;

  // Polls output() until it contains `text` or `limit` passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string outputPath_;
  bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freeLoopbackPort();

}  // namespace quellhaven::testing

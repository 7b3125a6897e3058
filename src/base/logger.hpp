// The process logger: one line per call on standard error, prefixed with the local date and
// time ("2025/03/01 14:05:09 "). Lines from different threads never interleave.
// Safe to use from any thread. Never pass it secrets (passwords, tokens).
//
// Logged values come from clients and from the store, so a message can never make more than
// one line or steer a terminal: every control character (C0 including tab, CR and LF, DEL,
// and C1 U+0080 to U+009F) and every byte that is not part of valid UTF-8 is written as \xNN,
// byte by byte (a C1 control as its two bytes, \xc2\x9b). Other text, valid non-ASCII
// UTF-8 and backslashes included, is written unchanged.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quellhaven::base {

class Logger {
 public:
  // Receives each complete line, prefix and trailing newline included.
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error.
  Logger();
  explicit Logger(Sink sink);

  // Writes prefix, escaped message and a line feed. A single line feed ending `message` is
  // taken as that line feed rather than escaped.
  void line(std::string_view message);

  template <class... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

  // Logs the message, then ends the process with exit status 1.
  [[noreturn]] void fatal(std::string_view message);

 private:
  std::mutex mu_;
  Sink sink_;
};

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string logPrefixNow();

}  // namespace quellhaven::base

#include "base/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quellhaven::base {
namespace {

void writeAllToStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string logPrefixNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

Logger::Logger() : sink_(writeAllToStderr) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::line(std::string_view message) {
  std::string text = logPrefixNow();
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(mu_);
  sink_(text);
}

void Logger::fatal(std::string_view message) {
  line(message);
  std::_Exit(1);
}

}  // namespace quellhaven::base

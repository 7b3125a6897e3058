// The process logger's line prefix, escaping of control bytes and single-write output.
#include "base/logger.hpp"

#include "base/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quellhaven::base {
namespace {

void writeAllToStderr(std::string_view text) {
  while (!text.empty()) {
    // write() may accept only part of the text; the loop drops that part and sends the rest.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// U+0080 to U+009F, written C2 80 to C2 9F.
bool isC1Control(std::string_view text, std::size_t i, std::size_t len) {
  // In valid UTF-8 the second byte is at least 0x80, so only the upper bound is tested.
  return len == 2 && static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

void appendByteEscape(std::string& out, unsigned char c) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Appends `text`, runs that need no escape copied whole.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : validUtf8Length(text, i);
    bool escape = len == 0 || (len == 1 && isControl(c)) || isC1Control(text, i, len);
    std::size_t step = len == 0 ? 1 : len;
    if (escape) {
      // For "a", ESC, "b" this flushes "a"; \x1b follows, and the append after the loop writes
      // "b".
      out.append(text.substr(copied, i - copied));
      for (std::size_t k = i; k < i + step; ++k) appendByteEscape(out, static_cast<unsigned char>(text[k]));
      copied = i + step;
    }
    i += step;
  }
  out.append(text.substr(copied));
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
  // One trailing line feed is the line's own end; every other one is escaped.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string text = logPrefixNow();
  text.reserve(text.size() + message.size() + 1);
  appendEscaped(text, message);
  text.push_back('\n');
  std::lock_guard lock(mu_);
  sink_(text);
}

void Logger::fatal(std::string_view message) {
  line(message);
  // Runs no destructors or atexit handlers, so the line has to be written first.
  std::_Exit(1);
}

}  // namespace quellhaven::base

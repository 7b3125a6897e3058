// CappedLog: a kind of log line that any sender can cause (a refused report, a report set
// aside), written in full a few times an interval and counted beyond that.
#pragma once

#include "base/logger.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quellhaven::spool {

// Lines of one kind (a refused report, a report set aside) written in full per
// timeouts::kRefusalLogInterval; the rest are counted in one line at its end, so that senders
// of reports the store refuses cannot flood the log.
inline constexpr int kLinesInFullPerInterval = 5;

// Log lines of one kind, capped: the first kLinesInFullPerInterval of an interval (which starts
// with its first line) are written as given, the others counted; flush() writes the count as
// `summary` (a format taking the count) once the interval is over. Used on one executor.
class CappedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  CappedLog(base::Logger& log, Clock clock, std::string summary);
  void line(std::string text);
  void flush();
  // When flush() has a count to write (time_point::max() when it has none).
  std::chrono::steady_clock::time_point summaryDue() const;

 private:
  base::Logger& log_;
  Clock clock_;
  std::string summary_;
  bool open_ = false;
  std::chrono::steady_clock::time_point started_{};
  int written_ = 0;
  std::int64_t counted_ = 0;
};

}  // namespace quellhaven::spool

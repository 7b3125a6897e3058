/*
 * Limits how many log lines of one kind are written per interval and sums up the rest in one line.
 * The first line opens an interval; lines past the limit are only counted, and flush() writes that
 * count and closes the interval once its time is up. No timer runs here: the owner has to call
 * flush(), at the time summaryDue() gives, or the count waits for the next line. With eight lines
 * in one interval, five are written and the summary says 3.
 */
#include "spool/capped_log.hpp"

#include "base/timeouts.hpp"

#include <fmt/format.h>

namespace quellhaven::spool {

using std::chrono::steady_clock;

CappedLog::CappedLog(base::Logger& log, Clock clock, std::string summary)
    : log_(log), clock_(std::move(clock)), summary_(std::move(summary)) {}

void CappedLog::line(std::string text) {
  // An interval that has run out is closed first, so its summary comes before the new line and the
  // new line opens an interval of its own.
  flush();
  if (!open_) {
    open_ = true;
    started_ = clock_();
    written_ = 0;
    counted_ = 0;
  }
  if (written_ < kLinesInFullPerInterval) {
    ++written_;
    log_.print("{}", text);
  } else {
    ++counted_;
  }
}

void CappedLog::flush() {
  if (!open_ || clock_() - started_ < timeouts::kRefusalLogInterval) return;
  if (counted_ > 0) log_.print("{}", fmt::format(fmt::runtime(summary_), counted_));
  // Closed even when nothing was counted; otherwise later lines would still be measured against
  // the used-up limit.
  open_ = false;
}

steady_clock::time_point CappedLog::summaryDue() const {
  // The far-future value lets a caller take the earliest of several due times without a special
  // case.
  return open_ && counted_ > 0 ? started_ + timeouts::kRefusalLogInterval : steady_clock::time_point::max();
}

}  // namespace quellhaven::spool

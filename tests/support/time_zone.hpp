// TZ set for a scope (POSIX rules, so no time zone database is needed), the previous value back
// afterwards. For tests of local dates and times.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quellhaven::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* rules) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", rules, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace quellhaven::testing

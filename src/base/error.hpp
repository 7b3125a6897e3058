// The error value every component returns for expected failures: a message that names the
// failing step (prefixes added as it travels up) and, when I/O failed underneath, its code.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quellhaven::base {

struct Error {
  std::string message;
  // The I/O cause at the bottom of the chain, if any (time-out, refused, cancelled...).
  boost::system::error_code code;

  static Error fromCode(boost::system::error_code ec) { return Error{ec.message(), ec}; }

  // "prefix: message", keeping the cause.
  Error wrapped(std::string_view prefix) const {
    std::string text;
    text.reserve(prefix.size() + 2 + message.size());
    text.append(prefix).append(": ").append(message);
    return Error{std::move(text), code};
  }
};

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() throw when used on an error (a bug at the call site).
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

}  // namespace quellhaven::base

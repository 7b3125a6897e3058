// The rule for sending a request once more after a failure, shared by the store and Redis
// clients; and the tests of an I/O error's kind it rests on. Pure functions, no I/O.
#pragma once

#include <boost/system/error_code.hpp>

namespace quellhaven::net {

// A deadline passed (the stream's time-out or the kernel's).
bool isTimeout(const boost::system::error_code& ec);
// The operation was cancelled (by the caller or the channel it waited on).
bool isCancelled(const boost::system::error_code& ec);

// What one failed attempt left behind.
struct FailedAttempt {
  boost::system::error_code code;
  bool reused = false;         // the connection came from the idle pool
  bool requestSent = false;    // the whole request was written
  bool answerStarted = false;  // some byte of the answer arrived
  bool repeatable = false;     // carrying the request out twice does no harm (GET, PUT, ...)
  bool callerCancelled = false;  // the caller asked to stop
};

// Whether the request goes once more, on a fresh connection. Only a reused connection may have
// been closed by the server while it sat idle; if nothing of the answer arrived, the request
// then never reached the server. A request that changes data and was sent whole may have been
// carried out, so it is not sent twice. Never after a time-out or a cancellation, and never
// for a failure on a fresh connection (which is what a resend uses).
bool mayResend(const FailedAttempt& attempt);

}  // namespace quellhaven::net

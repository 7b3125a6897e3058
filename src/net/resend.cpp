// The resend rule and the error kinds it reads.
#include "net/resend.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/beast/core/error.hpp>

namespace quellhaven::net {

namespace asio = boost::asio;

bool isTimeout(const boost::system::error_code& ec) {
  return ec == boost::beast::error::timeout || ec == asio::error::timed_out;
}

bool isCancelled(const boost::system::error_code& ec) {
  // A closed channel reports its own code, which does not equal operation_aborted, so both are
  // compared.
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

bool mayResend(const FailedAttempt& attempt) {
  // Redis callers leave requestSent false and set repeatable, so for them the outcome rests on
  // reused, answerStarted and the code.
  return attempt.reused && (attempt.repeatable || !attempt.requestSent) && !attempt.answerStarted &&
         !isTimeout(attempt.code) && !isCancelled(attempt.code) && !attempt.callerCancelled;
}

}  // namespace quellhaven::net

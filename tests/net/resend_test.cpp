#include "net/resend.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quellhaven::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

const error_code kReset = asio::error::connection_reset;
const error_code kEndOfStream = asio::error::eof;

struct Case {
  std::string name;
  FailedAttempt attempt;
  bool resend;
};

TEST(ResendTest, OnlyAReusedConnectionFailingBeforeTheAnswerGoesOnceMore) {
  const Case cases[] = {
      {"reused, reset before the answer", {.code = kReset, .reused = true, .requestSent = true, .repeatable = true}, true},
      {"reused, closed before the answer", {.code = kEndOfStream, .reused = true, .requestSent = true, .repeatable = true}, true},
      {"reused, write failed, not repeatable", {.code = kReset, .reused = true, .requestSent = false}, true},
      {"fresh connection", {.code = kReset, .reused = false, .requestSent = true, .repeatable = true}, false},
      {"fresh connection, nothing written", {.code = kReset, .reused = false}, false},
      {"answer had begun", {.code = kReset, .reused = true, .requestSent = true, .answerStarted = true, .repeatable = true}, false},
      {"sent whole and not repeatable", {.code = kReset, .reused = true, .requestSent = true, .repeatable = false}, false},
      {"stream time-out", {.code = boost::beast::error::timeout, .reused = true, .repeatable = true}, false},
      {"kernel time-out", {.code = asio::error::timed_out, .reused = true, .repeatable = true}, false},
      {"cancelled operation", {.code = asio::error::operation_aborted, .reused = true, .repeatable = true}, false},
      {"cancelled channel", {.code = asio::experimental::error::channel_cancelled, .reused = true, .repeatable = true}, false},
      {"caller cancelled", {.code = kReset, .reused = true, .repeatable = true, .callerCancelled = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mayResend(c.attempt), c.resend) << c.name;
}

TEST(ResendTest, ErrorKinds) {
  EXPECT_TRUE(isTimeout(boost::beast::error::timeout));
  EXPECT_TRUE(isTimeout(asio::error::timed_out));
  EXPECT_FALSE(isTimeout(asio::error::operation_aborted));
  EXPECT_FALSE(isTimeout(error_code{}));
  EXPECT_TRUE(isCancelled(asio::error::operation_aborted));
  EXPECT_TRUE(isCancelled(asio::experimental::error::channel_cancelled));
  EXPECT_FALSE(isCancelled(kReset));
}

}  // namespace
}  // namespace quellhaven::net

// A raw-socket HTTP/1.1 client for tests: sends bytes exactly as given (so tests can speak
// broken HTTP), reads answers and watches for the server closing the connection. Every read
// and write has a time limit, so a silent server fails the test instead of hanging it.
// Not thread-safe: one coroutine per client.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellhaven::testing {

using RawResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kRawClientTimeout{5000};

class RawClient {
 public:
  // Connects to `endpoint` (loopback only in tests).
  static boost::asio::awaitable<base::Result<RawClient>> connect(boost::asio::ip::tcp::endpoint endpoint,
                                                                 std::chrono::milliseconds timeout = kRawClientTimeout);

  // Connects from the local address `from` (another loopback address, such as 127.0.0.2, for
  // a second client host).
  static boost::asio::awaitable<base::Result<RawClient>> connectFrom(boost::asio::ip::address from,
                                                                     boost::asio::ip::tcp::endpoint endpoint,
                                                                     std::chrono::milliseconds timeout = kRawClientTimeout);

  // Ends the sending side (a half-close): the server reads end of stream, the client can
  // still read.
  base::Result<void> endSending();

  // Writes `bytes` as they are.
  boost::asio::awaitable<base::Result<void>> send(std::string_view bytes,
                                                  std::chrono::milliseconds timeout = kRawClientTimeout);

  // Reads one response (an interim "100 Continue" counts as one). `headRequest`: the answer
  // belongs to a HEAD request, so no body follows whatever Content-Length says.
  boost::asio::awaitable<base::Result<RawResponse>> readResponse(bool headRequest = false,
                                                                 std::chrono::milliseconds timeout = kRawClientTimeout);

  // Reads until the server closes the connection and returns every byte that came before
  // (including bytes already buffered). Fails with beast::error::timeout when the
  // connection is still open after `timeout`.
  boost::asio::awaitable<base::Result<std::string>> readUntilClosed(std::chrono::milliseconds timeout = kRawClientTimeout);

  // Closes the socket at once.
  void close();
  // Closes the socket with a reset (RST) instead of an orderly end.
  void reset();

 private:
  explicit RawClient(boost::beast::tcp_stream stream) : stream_(std::move(stream)) {}

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// "METHOD target HTTP/1.1" with "Host: test", the given headers, and Content-Length plus the
// body when `body` is not empty.
std::string requestText(std::string_view method, std::string_view target, const HeaderList& headers = {},
                        std::string_view body = {});

// Connects, sends `request`, reads one response and closes.
boost::asio::awaitable<base::Result<RawResponse>> exchange(boost::asio::ip::tcp::endpoint endpoint,
                                                           std::string request, bool headRequest = false);

}  // namespace quellhaven::testing

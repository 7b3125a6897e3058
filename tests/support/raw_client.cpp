// The raw-socket test client: plain Beast reads and writes under tcp_stream time limits.
#include "support/raw_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <vector>

namespace quellhaven::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Makes operations return their error code as a value instead of throwing, so each caller can turn
// it into a Result.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<base::Result<RawClient>> RawClient::connect(asio::ip::tcp::endpoint endpoint,
                                                            std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  auto [ec] = co_await stream.async_connect(endpoint, kUseTuple);
  if (ec) co_return base::Error::fromCode(ec).wrapped("connect");
  // A tcp_stream deadline stays in force for later operations until it is changed, so it is lifted
  // once the connection stands.
  stream.expires_never();
  co_return RawClient(std::move(stream));
}

// Lets a test choose the client address the server sees. The socket must be opened and bound
// before connecting; port 0 leaves the local port to the system. `from` must be of the same
// address family as `endpoint`, or the bind fails.
asio::awaitable<base::Result<RawClient>> RawClient::connectFrom(asio::ip::address from, asio::ip::tcp::endpoint endpoint,
                                                                std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  stream.socket().open(endpoint.protocol(), ec);
  if (!ec) stream.socket().bind(asio::ip::tcp::endpoint(from, 0), ec);
  if (ec) co_return base::Error::fromCode(ec).wrapped("bind");
  stream.expires_after(timeout);
  auto [connectError] = co_await stream.async_connect(endpoint, kUseTuple);
  if (connectError) co_return base::Error::fromCode(connectError).wrapped("connect");
  stream.expires_never();
  co_return RawClient(std::move(stream));
}

// Closes only the sending half: the server sees end of stream, while its response can still be
// read.
base::Result<void> RawClient::endSending() {
  boost::system::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return base::Error::fromCode(ec).wrapped("shutdown");
  return {};
}

// async_write continues until all bytes are out, under one deadline. `bytes` is only a view, so
// the caller keeps the data alive until this completes. A timeout closes the stream, so the client
// cannot be used afterwards.
asio::awaitable<base::Result<void>> RawClient::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  stream_.expires_after(timeout);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kUseTuple);
  stream_.expires_never();
  if (ec) co_return base::Error::fromCode(ec).wrapped("send");
  co_return base::Result<void>();
}

asio::awaitable<base::Result<RawResponse>> RawClient::readResponse(bool headRequest,
                                                                   std::chrono::milliseconds timeout) {
  beast::http::response_parser<beast::http::string_body> parser;
  // Lifts Beast's default limit so that large bodies can be read.
  parser.body_limit(boost::none);
  // A response to HEAD may announce a Content-Length yet carry no body; without the skip the
  // parser would wait for those bytes.
  parser.skip(headRequest);
  stream_.expires_after(timeout);
  // Bytes read past the end of this response stay in buffer_ for the next call.
  auto [ec, n] = co_await beast::http::async_read(stream_, buffer_, parser, kUseTuple);
  stream_.expires_never();
  if (ec) co_return base::Error::fromCode(ec).wrapped("read response");
  co_return base::Result<RawResponse>(boost::system::in_place_value, parser.release());
}

asio::awaitable<base::Result<std::string>> RawClient::readUntilClosed(std::chrono::milliseconds timeout) {
  // Starts with what an earlier readResponse() left over, which would otherwise be missing from
  // the result.
  std::string data = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  // Set once for the whole loop, so a server sending a byte now and then cannot extend the wait.
  stream_.expires_after(timeout);
  std::vector<char> chunk(4096);
  boost::system::error_code failure;
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), kUseTuple);
    data.append(chunk.data(), n);
    // A reset counts as closed, just like an orderly end. Other errors, the timeout included, fail
    // the call and discard the collected data.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
    if (ec) {
      failure = ec;
      break;
    }
  }
  stream_.expires_never();
  if (failure) co_return base::Error::fromCode(failure).wrapped("wait for close");
  co_return base::Result<std::string>(boost::system::in_place_value, std::move(data));
}

void RawClient::reset() {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes the close send a reset and drop unsent data, so it must be
  // set before closing.
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream_.socket().close(ignored);
}

void RawClient::close() {
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

// POST to /x with body "abc" and no headers gives the request line, "Host: test", "Content-Length:
// 3", a blank line and "abc". With an empty body no length is added; headers are copied as given.
std::string requestText(std::string_view method, std::string_view target, const HeaderList& headers,
                        std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

// `request` is taken by value so that it lives in the coroutine while send() views it.
asio::awaitable<base::Result<RawResponse>> exchange(asio::ip::tcp::endpoint endpoint, std::string request,
                                                    bool headRequest) {
  auto client = co_await RawClient::connect(endpoint);
  if (!client) co_return client.error();
  if (auto sent = co_await client->send(request); !sent) co_return sent.error();
  auto response = co_await client->readResponse(headRequest);
  // Closed before the result is looked at, so a failed read ends the connection too.
  client->close();
  co_return response;
}

}  // namespace quellhaven::testing

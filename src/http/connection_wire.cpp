// What a connection reads and writes besides the request header: the background read that
// watches for the client between and during requests, the request body (read or drained),
// the answer, and the lingering close. Part of Connection (connection.hpp).
#include "http/connection.hpp"

#include "base/message_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <tuple>

namespace quellhaven::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

void Connection::trackBuffer() {
  std::size_t now = buffer_.capacity();
  if (now == reportedBuffer_) return;
  state_->readBufferBytes += now - reportedBuffer_;  // wraps correctly when it shrank
  reportedBuffer_ = now;
  std::size_t largest = state_->largestReadBuffer.load();
  while (now > largest && !state_->largestReadBuffer.compare_exchange_weak(largest, now)) {
  }
}

void Connection::startWatch() {
  // A large request leaves a large buffer behind; a waiting connection keeps only a small one.
  if (buffer_.capacity() > kRetainedBufferBytes) buffer_.shrink_to_fit();
  auto space = buffer_.prepare(kFirstReadChunk);
  trackBuffer();
  watch_->pending = true;
  stream_.socket().async_read_some(space,
                                   [watch = watch_](boost::system::error_code ec, std::size_t n) {
                                     watch->pending = false;
                                     watch->completed = true;
                                     watch->error = ec;
                                     watch->bytes = n;
                                     // End of stream or a reset: the client is gone.
                                     if (ec && watch->handlerRunning) {
                                       watch->cancelHandler.emit(asio::cancellation_type::terminal);
                                     }
                                     if (watch->waiting) watch->wake.cancel();
                                   });
}

asio::awaitable<bool> Connection::awaitWatch(std::chrono::milliseconds timeout) {
  while (watch_->pending) {
    if (draining()) co_return false;
    watch_->wake.expires_after(timeout);
    watch_->waiting = true;
    auto [ec] = co_await watch_->wake.async_wait(kUseTuple);
    watch_->waiting = false;
    if (!ec) co_return false;  // the time ran out
  }
  co_return true;
}

boost::system::error_code Connection::takeWatch() {
  watch_->completed = false;
  buffer_.commit(watch_->bytes);
  trackBuffer();
  return watch_->error;
}

asio::awaitable<void> Connection::stopWatch() {
  if (!watch_->pending) co_return;
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
  while (watch_->pending) {
    watch_->wake.expires_at(asio::steady_timer::time_point::max());
    watch_->waiting = true;
    co_await watch_->wake.async_wait(kUseTuple);
    watch_->waiting = false;
  }
  watch_->completed = false;  // its bytes, if any, are not wanted any more
}

asio::awaitable<boost::system::error_code> Connection::readRestOfBody(RequestParser& parser) {
  base::ReadLimits limits;
  limits.framingBytes = kMaxChunkFramingBytes;
  limits.perReadTimeout = options_.bodyReadTimeout;
  limits.readChunk = kReadChunk;
  auto ec = co_await readParsed(stream_, buffer_, parser, base::ReadUntil::message, limits);
  stream_.expires_never();
  trackBuffer();
  co_return ec;
}

asio::awaitable<base::Result<std::string>> Connection::readBody(BodyState& body, std::int64_t limit) {
  if (body.requested) co_return base::Error{"http: request body read twice", asio::error::already_started};
  body.requested = true;
  RequestParser& parser = *body.parser;
  auto finish = [&](bool ok) {
    (ok ? body.done : body.failed) = true;
    // Read whole, the request leaves the wire to the background read.
    if (ok && watch_->handlerRunning && buffer_.size() == 0 && !watch_->pending && !watch_->completed) startWatch();
  };
  const base::Error tooLarge{"http: request body too large", bodyTooLargeError()};

  if (parser.is_done()) {
    body.done = true;
    co_return base::Result<std::string>(boost::system::in_place_value);
  }
  std::uint64_t cap = limit < 0 ? 0 : static_cast<std::uint64_t>(limit);
  if (auto declared = parser.content_length(); declared && *declared > cap) {
    finish(false);
    co_return tooLarge;
  }
  if (parser.get().version() >= 11 && body.expectsContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(options_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
    stream_.expires_never();
    if (ec) {
      finish(false);
      co_return base::Error::fromCode(ec);
    }
  }
  parser.body_limit(cap);
  auto ec = co_await readRestOfBody(parser);
  if (ec == beast_http::error::body_limit) {
    finish(false);
    co_return tooLarge;
  }
  if (ec) {
    finish(false);
    co_return base::Error::fromCode(ec);
  }
  finish(true);
  co_return base::Result<std::string>(boost::system::in_place_value, std::move(parser.get().body()));
}

asio::awaitable<bool> Connection::drainBody(BodyState& body) {
  if (body.requested) co_return false;
  // The client waits for our go-ahead before it sends the body: it will never come.
  if (body.expectsContinue) co_return false;
  RequestParser& parser = *body.parser;
  if (auto declared = parser.content_length(); declared && *declared > options_.maxDrainBytes) co_return false;
  body.requested = true;
  parser.body_limit(options_.maxDrainBytes);
  auto ec = co_await readRestOfBody(parser);
  parser.get().body().clear();
  co_return !ec;
}

asio::awaitable<bool> Connection::write(Response response, const beast_http::request_header<>& request,
                                        bool close) {
  beast_http::response<beast_http::string_body> out;
  static_cast<beast_http::fields&>(out.base()) = std::move(response.headers);
  out.result(response.status);
  out.version(11);
  out.erase(beast_http::field::content_length);
  out.erase(beast_http::field::transfer_encoding);
  out.erase(beast_http::field::connection);
  if (out.find(beast_http::field::date) == out.end()) out.set(beast_http::field::date, date_.now());
  unsigned code = static_cast<unsigned>(response.status);
  if (code / 100 != 1 && code != 204 && code != 304) {
    // HEAD gets the length of the body it would have had, without the body.
    out.content_length(response.body.size());
    if (request.method() != beast_http::verb::head) out.body() = std::move(response.body);
  }
  if (close) {
    out.set(beast_http::field::connection, "close");
  } else if (request.version() == 10) {
    out.set(beast_http::field::connection, "keep-alive");
  }
  beast_http::response_serializer<beast_http::string_body> serializer(out);
  boost::system::error_code ec;
  // Most answers fit the socket's send buffer at once; only what is left waits for the client.
  while (!ec && !serializer.is_done()) beast_http::write_some(stream_.socket(), serializer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  // The time-out covers each write, so a slow reader keeps the connection only while it
  // keeps taking bytes.
  while (!ec && !serializer.is_done()) {
    stream_.expires_after(options_.writeTimeout);
    std::size_t n = 0;
    std::tie(ec, n) = co_await beast_http::async_write_some(stream_, serializer, kUseTuple);
  }
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<void> Connection::lingeringClose() {
  co_await stopWatch();
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  // Small: this frame is held by every connection closing after its answer, which in a burst
  // of one-report connections is thousands at once; what a client still sends is rare.
  std::array<char, kLingerReadChunk> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerMaxBytes) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
    dropped += n;
  }
  stream_.socket().close(ignored);
}

}  // namespace quellhaven::http

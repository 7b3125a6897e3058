// What a connection reads and writes besides the request header: the background read that
// watches for the client between and during requests, the request body (read or drained),
// the answer, and the lingering close. Part of Connection (connection.hpp).
#include "http/connection.hpp"

#include "base/message_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>

namespace quellhaven::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

void Connection::trackBuffer() {
  std::size_t now = buffer_.capacity();
  if (now == reportedBuffer_) return;
  registry_->trackReadBuffer(reportedBuffer_, now);
  reportedBuffer_ = now;
}

void Connection::startWatch() {
  // A large request leaves a large buffer behind; a waiting connection keeps only a small one.
  if (buffer_.capacity() > kRetainedBufferBytes) buffer_.shrink_to_fit();
  trackBuffer();
  watch_->pending = true;
  armWatch();
}

void Connection::armWatch() {
  stream_.socket().async_wait(tcp::socket::wait_read, [watch = watch_](boost::system::error_code ec) {
    if (watch->owner != nullptr) {
      watch->owner->onReadable(ec);
      return;
    }
    watch->pending = false;  // the connection is gone; nothing is left to tell
  });
}

void Connection::onReadable(boost::system::error_code ec) {
  std::size_t n = 0;
  if (!ec) {
    n = stream_.socket().read_some(buffer_.prepare(kFirstReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      armWatch();  // readable, then not: wait again
      return;
    }
    trackBuffer();
  }
  // Whatever arrived (a request, or the end), the connection is no longer one to evict.
  loop_.setIdle(*watch_, false);
  watch_->pending = false;
  watch_->completed = true;
  watch_->error = ec;
  watch_->bytes = n;
  // A reset or a failed read: the client is gone. End of stream only says it sends no more;
  // a client may end its side after the request and still wait for the answer.
  if (ec && ec != asio::error::eof && watch_->handlerRunning) {
    watch_->cancelHandler.emit(asio::cancellation_type::terminal);
  }
  if (watch_->waiting) watch_->wake.cancel();
}

asio::awaitable<bool> Connection::awaitWatch(std::chrono::milliseconds timeout) {
  // The sweep closes the socket once the time is up, which ends the read with an error.
  stream_.expires_after(timeout);
  while (watch_->pending) {
    if (draining()) co_return false;
    watch_->wake.expires_at(asio::steady_timer::time_point::max());
    watch_->waiting = true;
    co_await watch_->wake.async_wait(kUseTuple);
    watch_->waiting = false;
  }
  stream_.expires_never();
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

asio::awaitable<boost::system::error_code> Connection::readRestOfBody(RequestParser& parser,
                                                                      std::chrono::milliseconds timeout) {
  base::ReadLimits limits;
  limits.framingBytes = kMaxChunkFramingBytes;
  limits.readChunk = kReadChunk;
  // One deadline for the whole body: a client sending a byte now and then must not keep it.
  stream_.expires_after(timeout);
  auto ec = co_await readParsed(stream_, buffer_, parser, base::ReadUntil::message, limits);
  stream_.expires_never();
  trackBuffer();
  if (ec && stream_.timedOut()) ec = boost::beast::error::timeout;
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
    if (ec && stream_.timedOut()) ec = boost::beast::error::timeout;
    if (ec) {
      finish(false);
      co_return base::Error::fromCode(ec);
    }
  }
  parser.body_limit(cap);
  auto ec = co_await readRestOfBody(parser, options_.bodyTimeout);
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

bool Connection::canDrainBody(const BodyState& body) const {
  if (body.requested) return false;
  // The client waits for our go-ahead before it sends the body: it will never come.
  if (body.expectsContinue) return false;
  auto declared = body.parser->content_length();
  return !declared || *declared <= options_.maxDrainBytes;
}

asio::awaitable<bool> Connection::drainBody(BodyState& body) {
  RequestParser& parser = *body.parser;
  body.requested = true;
  parser.body_limit(options_.maxDrainBytes);
  auto ec = co_await readRestOfBody(parser, std::min(options_.unreadBodyTimeout, options_.bodyTimeout));
  parser.get().body().clear();
  co_return !ec;
}

namespace {

// The status line and header fields of an answer, as they go on the wire.
// `chunked`: the body follows in chunks (a streamed answer to an HTTP/1.1 client); otherwise
// its length is given, or for a streamed answer to an HTTP/1.0 client nothing (the close ends it).
std::string answerHead(const Response& response, std::string_view date, bool bodyAllowed, std::size_t bodyBytes,
                       bool close, bool http10, bool chunked) {
  std::string head;
  head.reserve(256);
  const unsigned code = static_cast<unsigned>(response.status);
  head.append("HTTP/1.1 ").append(std::to_string(code)).push_back(' ');
  head.append(beast_http::obsolete_reason(response.status)).append("\r\n");
  bool hasDate = false;
  for (const auto& field : response.headers) {
    // The framing is the server's to write.
    switch (field.name()) {
      case beast_http::field::content_length:
      case beast_http::field::transfer_encoding:
      case beast_http::field::connection:
        continue;
      case beast_http::field::date:
        hasDate = true;
        break;
      default:
        break;
    }
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  if (!hasDate) head.append("Date: ").append(date).append("\r\n");
  if (bodyAllowed && chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (bodyAllowed && !response.bodySource) {
    head.append("Content-Length: ").append(std::to_string(bodyBytes)).append("\r\n");
  }
  if (close) {
    head.append("Connection: close\r\n");
  } else if (http10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace

asio::awaitable<bool> Connection::write(Response response, const beast_http::request_header<>& request,
                                        bool close) {
  const unsigned code = static_cast<unsigned>(response.status);
  const bool bodyAllowed = code / 100 != 1 && code != 204 && code != 304;
  // HEAD gets the length of the body it would have had, without the body.
  const bool sendsBody = bodyAllowed && request.method() != beast_http::verb::head;
  const bool http10 = request.version() == 10;
  const bool streamed = static_cast<bool>(response.bodySource) && bodyAllowed;
  const std::string head =
      answerHead(response, date_.now(), bodyAllowed, response.body.size(), close, http10, streamed && !http10);
  if (streamed) co_return co_await writeStreamed(response.bodySource, head, sendsBody, !http10);
  // Head and body leave in one gather write; most answers fit the socket's send buffer at
  // once, and only what is left waits for the client.
  std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                          sendsBody ? asio::buffer(response.body) : asio::const_buffer()};
  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
  boost::system::error_code ec;
  std::size_t n = stream_.socket().write_some(rest, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  rest.consume(n);
  // The time-out covers each write, so a slow reader keeps the connection only while it
  // keeps taking bytes.
  while (!ec && boost::beast::buffer_bytes(rest) > 0) {
    stream_.expires_after(options_.writeTimeout);
    std::tie(ec, n) = co_await stream_.async_write_some(rest, kUseTuple);
    rest.consume(n);
  }
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<bool> Connection::writeAll(std::span<const asio::const_buffer> parts) {
  boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(parts);
  boost::system::error_code ec;
  while (!ec && boost::beast::buffer_bytes(rest) > 0) {
    stream_.expires_after(options_.writeTimeout);
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream_.async_write_some(rest, kUseTuple);
    rest.consume(n);
  }
  stream_.expires_never();
  co_return !ec;
}

// (No co_await inside a condition, and no temporaries across one: GCC 12 mishandles them.)
asio::awaitable<bool> Connection::writeStreamed(const BodySource& source, const std::string& head, bool sendsBody,
                                                bool chunked) {
  const std::array<asio::const_buffer, 1> headPart{asio::buffer(head)};
  bool written = co_await writeAll(headPart);
  if (!written || !sendsBody) co_return written;
  static constexpr std::string_view kChunkEnd = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  for (;;) {
    base::Result<std::string> piece = co_await source();
    if (!piece) {
      log_.print("ERROR: streamed answer cut off: {}", piece.error().message);
      co_return false;
    }
    if (piece->empty()) break;
    const std::string size = chunked ? fmt::format("{:x}\r\n", piece->size()) : std::string();
    const std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(*piece),
                                                  chunked ? asio::buffer(kChunkEnd) : asio::const_buffer()};
    written = co_await writeAll(parts);
    if (!written) co_return false;
  }
  if (!chunked) co_return true;
  const std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk)};
  written = co_await writeAll(last);
  co_return written;
}

asio::awaitable<void> Connection::lingeringClose() {
  co_await stopWatch();
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // The sweep closes the socket when the time is up.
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

// The connection loop: one coroutine per accepted connection (session, started by the accept
// loop through spawnSession) that waits for each request, reads and checks its header, runs the
// handler and answers, until the connection ends. Reads of the body, the background read and
// writes: connection_wire.cpp.
#include "http/connection.hpp"

#include "base/message_reader.hpp"
#include "http/responses.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <span>

namespace quellhaven::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The server's own refusals of a request it could not read: text as the status line, closed.
Response protocolError(beast_http::status status, std::string text) {
  Response response = plainText(status, std::move(text));
  applySecurityHeaders(response);
  response.closeConnection = true;
  return response;
}

Response badRequest(std::string_view detail = {}) {
  std::string text = "400 Bad Request";
  if (!detail.empty()) text.append(": ").append(detail);
  return protocolError(beast_http::status::bad_request, std::move(text));
}

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<PeerWatch> watch, const Handler& handler, base::Logger& log,
                       const ServerOptions& options, std::shared_ptr<ConnectionRegistry> registry, std::size_t loop)
    : watch_(std::move(watch)),
      stream_(std::move(socket), *watch_),
      handler_(handler),
      log_(log),
      options_(options),
      registry_(std::move(registry)),
      loop_(registry_->loops[loop]) {
  boost::system::error_code ec;
  peer_ = stream_.socket().remote_endpoint(ec);
  watch_->owner = this;
  loop_.add(*watch_, stream_.socket());
}

Connection::~Connection() {
  watch_->owner = nullptr;
  loop_.remove(*watch_);
  registry_->readBufferBytes -= reportedBuffer_;
}

void Connection::start() {
  // Answers are written at once when the socket takes them; only the rest waits.
  boost::system::error_code ignored;
  stream_.socket().non_blocking(true, ignored);
  // An answer goes out in one write; a last short segment must not wait for the client's
  // delayed acknowledgement of the ones before it.
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  // The first request's header time-out counts from the accept.
  stream_.expires_after(options_.headerTimeout);
}

void Connection::close() {
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

asio::awaitable<bool> Connection::awaitNextRequest() {
  // A read may already be under way since the last handler ran; its bytes come first.
  // (No co_await inside && or ||: GCC 12 can get the order of evaluation wrong there.)
  // Waiting for the next request, the connection is idle: at the cap a new client may take
  // its place (ConnectionRegistry::evictIdle), which ends the wait with an error.
  if (watch_->pending) {
    loop_.setIdle(*watch_, true);
    bool arrived = co_await awaitWatch(options_.idleTimeout);
    loop_.setIdle(*watch_, false);
    if (!arrived) co_return false;
  }
  if (watch_->completed && takeWatch()) co_return false;
  // A large request leaves a large buffer behind; an idle connection keeps only a small one.
  if (buffer_.capacity() > kRetainedBufferBytes) buffer_.shrink_to_fit();
  trackBuffer();
  if (buffer_.size() == 0) {
    // Wait for the next request's first byte, then give its header the usual time.
    if (draining()) co_return false;
    startWatch();
    loop_.setIdle(*watch_, true);
    bool arrived = co_await awaitWatch(options_.idleTimeout);
    loop_.setIdle(*watch_, false);
    if (!arrived || takeWatch()) co_return false;
  }
  stream_.expires_after(options_.headerTimeout);
  co_return true;
}

RequestParser& Connection::freshParser() {
  RequestParser& fresh = parser_.emplace();
  fresh.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(options_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // The handler sets the body's limit when it reads it; a declared length must not fail the
  // header already.
  fresh.body_limit(boost::none);
  return fresh;
}

asio::awaitable<std::optional<Head>> Connection::readHead() {
  base::ReadLimits limits;
  limits.headerBytes = options_.maxHeaderBytes + kReadChunk;
  limits.readChunk = buffer_.size() == 0 ? kFirstReadChunk : kReadChunk;
  auto readError = co_await readParsed(stream_, buffer_, freshParser(), base::ReadUntil::header, limits);
  if (readError == beast_http::error::bad_version) {
    auto buffered = buffer_.data();
    switch (checkRefusedVersion(std::span<char>(static_cast<char*>(buffered.data()), buffered.size()))) {
      case VersionCheck::patchedToHttp11:
        readError = co_await readParsed(stream_, buffer_, freshParser(), base::ReadUntil::header, limits);
        break;
      case VersionCheck::unsupportedMajor:
        stream_.expires_never();
        co_await refuse(protocolError(beast_http::status::http_version_not_supported, "505 HTTP Version Not Supported"),
                        {});
        co_return std::nullopt;
      case VersionCheck::malformed:
        break;
    }
  }
  trackBuffer();
  stream_.expires_never();
  if (readError) {
    // Oversized and malformed headers are answered; a client that stops, goes away or runs
    // out of time gets no answer.
    if (readError == beast_http::error::header_limit) {
      co_await refuse(protocolError(beast_http::status::request_header_fields_too_large,
                                    "431 Request Header Fields Too Large"),
                      {});
    } else if (isSyntaxError(readError)) {
      co_await refuse(badRequest(), {});
    }
    co_return std::nullopt;
  }

  const beast_http::request_header<>& header = parser_->get().base();
  HeadCheck check = checkHead(header);
  switch (check.verdict) {
    case HeadVerdict::serve:
      break;
    case HeadVerdict::badRequest:
      co_await refuse(badRequest(check.refusal), header);
      co_return std::nullopt;
    case HeadVerdict::notImplemented:
      co_await refuse(protocolError(beast_http::status::not_implemented, "501 Not Implemented: unsupported transfer coding"),
                      header);
      co_return std::nullopt;
  }
  co_return std::move(check.head);
}

// Asio allocates this coroutine's frame with aligned_alloc, and GCC 12 then reports the
// matching sized delete as a mismatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<bool> Connection::serveOne(bool firstRequest) {
  if (!firstRequest) {
    bool next = co_await awaitNextRequest();
    if (!next) co_return false;
  }
  std::optional<Head> head = co_await readHead();
  if (!head) co_return false;

  RequestParser& parser = *parser_;
  beast_http::request_header<>& header = parser.get().base();
  const bool http10 = header.version() == 10;

  BodyState body;
  body.connection = this;
  body.parser = &parser;
  body.expectsContinue = beast::iequals(header[beast_http::field::expect], "100-continue");

  Request request;
  request.method = header.method();
  request.methodText = std::string(header.method_string());
  request.target = std::string(header.target());
  request.path = std::move(head->target.path);
  request.query = std::move(head->target.query);
  const bool serverWide = head->serverWide;
  const bool plainFraming = head->plainFraming;
  head.reset();
  // The fields move to the handler; method and version stay in `header` for the answer.
  request.headers = std::move(static_cast<beast_http::fields&>(header));
  request.peer = peer_;
  request.readBody = [&body](std::int64_t limit) { return body.connection->readBody(body, limit); };

  Response response;
  std::string failure;
  bool failed = false;
  bool sendingEnded = false;  // the client ended its side of the connection
  if (serverWide) {
    applySecurityHeaders(response);
  } else {
    // With the request read whole, the wire is quiet until the client sends more or leaves.
    if (parser.is_done() && buffer_.size() == 0) startWatch();
    watch_->handlerRunning = true;
    try {
      response = co_await handler_(request);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    watch_->handlerRunning = false;
    if (watch_->completed && watch_->error) {
      // The client left and its handler was cancelled; after a half-close it still reads.
      if (watch_->error != asio::error::eof) co_return false;
      sendingEnded = true;
    }
  }

  // A chunked HTTP/1.0 request cannot be framed reliably by whatever sits between us and the
  // client: answer it, then close.
  bool close = !parser.keep_alive() || body.failed || (http10 && !plainFraming) || draining() || sendingEnded;
  if (failed) {
    log_.print("ERROR: handler failed: {} {}: {}", request.methodText, request.path, failure);
    // The standard reason phrase, as the body too.
    response = textError(beast_http::status::internal_server_error,
                         std::string(beast_http::obsolete_reason(beast_http::status::internal_server_error)));
    applySecurityHeaders(response);
    close = true;
  }
  if (response.dropConnection) co_return false;
  if (response.closeConnection) close = true;
  // A streamed body to an HTTP/1.0 client has no framing but the close.
  if (response.bodySource && http10) close = true;
  // A body nobody read must not be taken for the next request: it is read away after the
  // answer (which never waits for it) when it is small and comes at once; otherwise the
  // connection closes.
  const bool unreadBody = !close && !parser.is_done();
  if (unreadBody && !canDrainBody(body)) close = true;

  if (!co_await write(std::move(response), header, close)) co_return false;
  if (!close && unreadBody && !co_await drainBody(body)) close = true;
  if (close) {
    co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<void> Connection::refuse(Response response, const beast_http::request_header<>& request) {
  bool written = co_await write(std::move(response), request, true);
  if (written) co_await lingeringClose();
  co_return;
}

namespace {

asio::awaitable<void> session(std::size_t loop, tcp::socket socket, std::shared_ptr<PeerWatch> watch,
                              std::optional<CountedPeer> peerCounted, const Handler& handler, base::Logger& log,
                              const ServerOptions& options, std::shared_ptr<ConnectionRegistry> registry) {
  // The accept loop counted this connection (and its peer's); it stops counting when the
  // session ends, which may be when its io_context is torn down after the Server is gone.
  struct Counted {
    std::shared_ptr<ConnectionRegistry> registry;
    std::optional<CountedPeer> peer;
    std::shared_ptr<PeerWatch> watch;
    ~Counted() { registry->release(peer, watch->evicted); }
  } counted{registry, std::move(peerCounted), watch};
  if (counted.peer) watch->peerOpen = counted.peer->open;
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // Whatever one connection runs into ends that connection only: nothing thrown here may
  // reach the event loop.
  try {
    Connection connection(std::move(socket), std::move(watch), handler, log, options, std::move(registry), loop);
    connection.start();
    for (bool first = true; co_await connection.serveOne(first); first = false) {
    }
    connection.close();
  } catch (const std::exception& e) {
    log.print("ERROR: connection from {} failed: {}", endpointText(peer), e.what());
  } catch (...) {
    log.print("ERROR: connection from {} failed: unknown exception", endpointText(peer));
  }
}

}  // namespace

void spawnSession(const asio::any_io_executor& executor, tcp::socket socket, std::optional<CountedPeer> counted,
                  const Handler& handler, base::Logger& log, const ServerOptions& options,
                  std::shared_ptr<ConnectionRegistry> registry, std::size_t loop) {
  auto watch = std::make_shared<PeerWatch>(executor);
  // Handlers run inside the session's coroutine, which the background read cancels through
  // this slot when the client goes away.
  auto slot = watch->cancelHandler.slot();
  asio::co_spawn(executor,
                 session(loop, std::move(socket), std::move(watch), std::move(counted), handler, log, options,
                         std::move(registry)),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

}  // namespace quellhaven::http

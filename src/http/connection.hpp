// One accepted connection of the server, inside the frame only: the session that the accept
// loop (server.cpp) starts for it, and the Connection that the session runs (connection.cpp).
// Its wire work is in connection_wire.cpp.
#pragma once

#include "base/logger.hpp"
#include "http/connection_registry.hpp"
#include "http/message.hpp"
#include "http/request_checks.hpp"
#include "http/server_options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quellhaven::http {

class Connection;

// The connection's one background read. While a handler runs (once its request has been read
// whole) it tells whether the client is still there: end of stream or an error cancels the
// handler. The bytes it brings are the start of the next request, so between requests it is
// also the wait for that request. As the connection's entry in its loop's registry it also
// holds the connection's deadline. Made before the session coroutine, which is spawned with
// its cancelHandler's slot; shared with the read's completion handler, so that it cannot go
// before that handler runs; touched only on the connection's loop.
struct PeerWatch : ConnectionEntry {
  using ConnectionEntry::ConnectionEntry;

  Connection* owner = nullptr;  // null once the connection is gone
  bool pending = false;    // a read is in flight
  bool completed = false;  // a read finished and its result has not been taken yet
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool handlerRunning = false;
  boost::asio::cancellation_signal cancelHandler;
};

using RequestParser = beast_http::request_parser<beast_http::string_body>;

// Progress of one request's body.
struct BodyState {
  Connection* connection = nullptr;
  RequestParser* parser = nullptr;
  bool expectsContinue = false;  // "Expect: 100-continue" was sent
  bool requested = false;        // readBody has been called
  bool done = false;             // the body has been read to its end
  bool failed = false;           // reading stopped early; the rest is still on the wire
};

// One accepted connection. Lives in the session coroutine's frame; every member is touched
// only from that coroutine (handlers run inside it), the background read's completion and
// the loop's sweep, all on the connection's loop.
class Connection {
 public:
  // `watch` is the one whose slot the session coroutine was spawned with; `loop` indexes the
  // registry's loops.
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<PeerWatch> watch, const Handler& handler,
             base::Logger& log, const ServerOptions& options, std::shared_ptr<ConnectionRegistry> registry,
             std::size_t loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The session runs start(), then serveOne() until it returns false, then close(): a loop
  // of its own here would cost every connection one more coroutine frame.
  void start();
  // Reads the next request and answers it. Returns false when the connection is finished.
  // Thousands of these can wait on a slow store at once, so what is only needed to read and
  // check the header lives in readHead's frame, which is gone by then.
  boost::asio::awaitable<bool> serveOne(bool firstRequest);
  void close();
  // The background read's readiness: reads what the client sent (or learns it left).
  void onReadable(boost::system::error_code ec);
  boost::asio::awaitable<base::Result<std::string>> readBody(BodyState& body, std::int64_t limit);

 private:
  // Bytes asked for per socket read of a body, and of a header that outgrew its first read.
  static constexpr std::size_t kReadChunk = 8192;
  // Bytes asked for by the first read of a request (and the background read): requests are
  // small, and thousands of waiting connections should not hold 8 KiB each.
  static constexpr std::size_t kFirstReadChunk = 1024;
  // After an answer that closes the connection the write side is shut and whatever the
  // client still sends is read and dropped for this long, so that closing with unread data
  // does not reset the connection before the client has read the answer.
  static constexpr std::chrono::milliseconds kLingerTime{500};
  static constexpr std::size_t kLingerMaxBytes = 1 << 20;
  static constexpr std::size_t kLingerReadChunk = 512;
  // Unread bytes a chunk-size line (with extensions) or the trailer section may take up.
  static constexpr std::size_t kMaxChunkFramingBytes = 16 * 1024;
  // Read buffers larger than this are given back once their request is done.
  static constexpr std::size_t kRetainedBufferBytes = 16 * 1024;

  // Waits for the first bytes of the next request on a kept-alive connection. False when the
  // connection is finished: idle too long, client gone, or the server stopping.
  boost::asio::awaitable<bool> awaitNextRequest();
  // Reads the request header into parser_ and checks it. What it refuses it answers itself
  // (or drops, when the client stopped or ran out of time) and returns nothing.
  boost::asio::awaitable<std::optional<Head>> readHead();
  RequestParser& freshParser();
  // Whether a body the handler left unread may be read away after the answer to keep the
  // connection (not too large, not waiting for "100 Continue"); drainBody does it, within
  // ServerOptions::unreadBodyTimeout, and says whether it arrived.
  bool canDrainBody(const BodyState& body) const;
  boost::asio::awaitable<bool> drainBody(BodyState& body);
  // Reads the rest of the current request's body, all of it within `timeout`.
  boost::asio::awaitable<boost::system::error_code> readRestOfBody(RequestParser& parser,
                                                                   std::chrono::milliseconds timeout);
  boost::asio::awaitable<bool> write(Response response, const beast_http::request_header<>& request, bool close);
  // The head, then the pieces of `source` (chunked or, to an HTTP/1.0 client, as they are).
  // False when a write fails or the source does (the connection must then close).
  boost::asio::awaitable<bool> writeStreamed(const BodySource& source, const std::string& head, bool sendsBody,
                                             bool chunked);
  // Writes every byte of `parts`, each write within ServerOptions::writeTimeout.
  boost::asio::awaitable<bool> writeAll(std::span<const boost::asio::const_buffer> parts);
  // Answers a request the server refuses itself and closes the connection.
  boost::asio::awaitable<void> refuse(Response response, const beast_http::request_header<>& request);
  boost::asio::awaitable<void> lingeringClose();
  // The background read: start it (the buffer must be empty and no read in flight), wait for
  // it, take its bytes (returns its error), or cancel it. It waits for the socket to become
  // readable and only then reads, so no read is tried in vain before the client has sent.
  void startWatch();
  void armWatch();
  boost::asio::awaitable<bool> awaitWatch(std::chrono::milliseconds timeout);
  boost::system::error_code takeWatch();
  boost::asio::awaitable<void> stopWatch();
  bool draining() const { return registry_->draining.load(std::memory_order_relaxed); }
  // Publishes the read buffer's current size to the registry's counters.
  void trackBuffer();

  std::shared_ptr<PeerWatch> watch_;
  SweptStream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint peer_;
  const Handler& handler_;
  base::Logger& log_;
  const ServerOptions& options_;
  std::shared_ptr<ConnectionRegistry> registry_;
  LoopRegistry& loop_;  // the registry of this connection's loop
  DateCache date_;
  std::size_t reportedBuffer_ = 0;
  std::optional<RequestParser> parser_;  // the current request's
};

// Runs one connection just accepted on `executor` (the loop numbered `loop` in `registry`) as
// a coroutine of its own until it ends, and returns at once. The accept loop has counted it
// (takeSlot, and `counted` from admitPeer); the session gives both back when it ends, which
// may be when its io_context is torn down after the Server is gone. `handler`, `log` and
// `options` must outlive the session. Nothing the connection runs into escapes it: failures
// are logged as "ERROR: connection from ... failed: ...".
void spawnSession(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::socket socket,
                  std::optional<CountedPeer> counted, const Handler& handler, base::Logger& log,
                  const ServerOptions& options, std::shared_ptr<ConnectionRegistry> registry, std::size_t loop);

}  // namespace quellhaven::http

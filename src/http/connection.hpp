// One accepted connection of the server, inside the frame only: what the connections share
// with the Server (State, PeerWatch) and the Connection the session coroutine runs
// (Server::session in connection.cpp). Its wire work is in connection_wire.cpp.
#pragma once

#include "http/request_checks.hpp"
#include "http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellhaven::http {

// Each loop's connections, touched only on that loop's thread. Aligned so that two loops
// opening and closing connections do not share a cache line.
struct alignas(64) LoopRegistry {
  Server::PeerWatch* first = nullptr;  // every open connection's watch on this loop
  bool accepting = false;      // the loop's accept loop runs; its sweep runs while this or a connection lasts
};

struct Server::State {
  explicit State(std::size_t loops) : registries(loops) {}

  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> listening{0};
  std::atomic<std::size_t> readBufferBytes{0};
  std::atomic<std::size_t> largestReadBuffer{0};
  std::atomic<bool> draining{false};
  std::vector<LoopRegistry> registries;  // one per loop, in the Server's loop order
  // Why a loop other than the first stopped accepting, when it was not a shutdown.
  std::mutex failureMutex;
  std::optional<base::Error> failure;
  // Open connections per peer address, for ServerOptions::maxConnectionsPerPeer; only
  // addresses with at least one are kept.
  std::mutex peersMutex;
  std::unordered_map<boost::asio::ip::address, std::size_t> peers;
  // When a connection over its peer's share was last logged (steady clock, ns), so that a
  // flood logs one line a minute.
  std::atomic<std::int64_t> lastShareLog{0};
};

class Connection;

// The connection's one background read. While a handler runs (once its request has been read
// whole) it tells whether the client is still there: end of stream or an error cancels the
// handler. The bytes it brings are the start of the next request, so between requests it is
// also the wait for that request. It also holds the connection's deadline, which the loop's
// sweep enforces by closing the socket. Shared with its completion handler, so that it
// cannot go before the handler runs; touched only on the connection's loop.
struct Server::PeerWatch : std::enable_shared_from_this<Server::PeerWatch> {
  explicit PeerWatch(const boost::asio::any_io_executor& loop)
      : wake(loop, boost::asio::steady_timer::time_point::max()) {}

  // Past its deadline: marks the connection timed out and closes its socket, which ends
  // whatever read or write is pending with an error.
  void expire();

  Connection* owner = nullptr;  // null once the connection is gone
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timedOut = false;   // the sweep closed the socket
  bool pending = false;    // a read is in flight
  bool completed = false;  // a read finished and its result has not been taken yet
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool handlerRunning = false;
  bool waiting = false;  // the connection waits on `wake`
  boost::asio::cancellation_signal cancelHandler;
  // Cancelled to wake the connection: by the read completing, or by a shutdown.
  boost::asio::steady_timer wake;
  PeerWatch* previous = nullptr;
  PeerWatch* next = nullptr;
};

// The connection's socket with a deadline instead of a timer per operation: expires_after()
// and expires_never() only set the PeerWatch's deadline, and the loop's sweep closes the socket
// once it has passed. Reads and writes go straight to the socket.
class SweptStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  SweptStream(boost::asio::ip::tcp::socket socket, Server::PeerWatch& watch)
      : socket_(std::move(socket)), watch_(watch) {}

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  void expires_after(std::chrono::steady_clock::duration timeout) {
    watch_.deadline = std::chrono::steady_clock::now() + timeout;
  }
  void expires_never() { watch_.deadline = std::chrono::steady_clock::time_point::max(); }
  // Whether the sweep closed the socket: what failed then failed for want of time.
  bool timedOut() const { return watch_.timedOut; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  Server::PeerWatch& watch_;
};

using RequestParser = beast_http::request_parser<beast_http::string_body>;

// The completion token of the frame's waits: errors come back as values, not exceptions.
inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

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
  // State's registries.
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Server::PeerWatch> watch, const Handler& handler,
             base::Logger& log, const ServerOptions& options, std::shared_ptr<Server::State> state,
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
  bool draining() const { return state_->draining.load(std::memory_order_relaxed); }
  // Publishes the read buffer's current size to the server's counters.
  void trackBuffer();

  std::shared_ptr<Server::PeerWatch> watch_;
  SweptStream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint peer_;
  const Handler& handler_;
  base::Logger& log_;
  const ServerOptions& options_;
  std::shared_ptr<Server::State> state_;
  LoopRegistry& registry_;
  DateCache date_;
  std::size_t reportedBuffer_ = 0;
  std::optional<RequestParser> parser_;  // the current request's
};

}  // namespace quellhaven::http

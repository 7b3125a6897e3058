// The HTTP/1.1 server: listens on one address with one acceptor per event loop and runs each
// connection as a coroutine on the loop that accepted it, for its whole life. Reads request
// headers with a 3-second time-out, keeps connections alive, hands each request to one
// Handler and writes its Response. No client can hold a connection or its memory for long:
// idle, body-read and write time-outs (kept as a deadline per connection that one sweep per
// loop enforces), and bounded read buffers.
#pragma once

#include "base/logger.hpp"
#include "base/timeouts.hpp"
#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::http {

struct ServerOptions {
  // A client that has not sent its whole request header this long after it started is dropped.
  std::chrono::milliseconds headerTimeout{timeouts::kHeader};
  // Request headers larger than this, or with one field of 64 KiB or more, are answered 431
  // and the connection closed.
  std::size_t maxHeaderBytes = 1 << 20;
  // A body the handler left unread is read away after its answer, to keep the connection,
  // when it is at most this large and arrives within unreadBodyTimeout; otherwise the
  // connection closes after the answer. The answer never waits for it.
  std::size_t maxDrainBytes = 256 * 1024;
  std::chrono::milliseconds unreadBodyTimeout{timeouts::kUnreadBody};
  // An idle keep-alive connection is closed after this long without a new request.
  std::chrono::milliseconds idleTimeout{timeouts::kIdle};
  // A request body must arrive whole within this long of the handler asking for it (a report
  // is a kilobyte: generous on the slowest link); otherwise the read fails and the connection
  // closes. One bound for the whole body, so a client trickling bytes cannot keep it.
  std::chrono::milliseconds bodyTimeout{timeouts::kBody};
  // Writing an answer fails, and the connection closes, when the client takes none of it
  // for this long.
  std::chrono::milliseconds writeTimeout{timeouts::kWrite};
  // At most this many connections are open at once (0: no cap). Past it, new clients wait in
  // the listen backlog until a connection ends, instead of being taken on and then failing
  // for want of descriptors.
  std::size_t maxConnections = 0;
  // At most this many of them from one peer address (0: no such cap), so that one address
  // cannot take every slot; a connection past it is closed as soon as it is accepted.
  // Addresses for which peerExempt answers true (proxies carrying many clients) are not
  // counted. IPv4-mapped IPv6 peers count as their IPv4 address.
  std::size_t maxConnectionsPerPeer = 0;
  std::function<bool(const boost::asio::ip::address&)> peerExempt;
  // How often each loop looks for connections past their deadline: a time-out fires up to
  // this much late. Never more than a quarter of the shortest time-out above.
  std::chrono::milliseconds sweepInterval{timeouts::kDeadlineSweep};
  // Test seam: called after each accepted connection; a non-zero error it returns is treated
  // as if accept had failed with it (the new socket is closed).
  std::function<boost::system::error_code()> acceptFault;
};

// A snapshot of the server's connections, for tests and monitoring.
struct ServerStats {
  std::size_t connections = 0;          // open connections
  std::size_t accepted = 0;             // connections accepted since start
  std::size_t listening = 0;            // loops still accepting
  std::size_t readBufferBytes = 0;      // memory held by their read buffers now
  std::size_t largestReadBuffer = 0;    // the largest one connection's read buffer has been
};

// "1.2.3.4:80" or "[::1]:80", for log lines.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

class Server {
 public:
  // One acceptor and one sweep per executor in `loops`; each executor must run on one thread
  // at a time (an io_context run by one thread), since a connection's work is not serialised
  // otherwise. `handler` answers every request that could be read; `log` receives handler
  // failures. The Server must outlive every coroutine it runs (serve() and the connections).
  Server(std::vector<boost::asio::any_io_executor> loops, Handler handler, base::Logger& log,
         ServerOptions options = {});
  // A server on one loop.
  Server(boost::asio::any_io_executor executor, Handler handler, base::Logger& log, ServerOptions options = {});

  // Opens `listenAddr` ("host:port", "[v6]:port", ":port" for all interfaces, port 0 for any
  // free port) and returns the bound endpoint. Fails with a text such as
  // "listen tcp :8080: bind: Address already in use" when the address is empty, holds a blank
  // or any byte outside printable ASCII (it is not trimmed), cannot be parsed or resolved, or
  // cannot be bound. With several loops every acceptor binds the same port with SO_REUSEPORT,
  // after a probe bind without it, so that a port another process holds (with or without
  // SO_REUSEPORT) still fails with "bind: Address already in use". Call before serve(), from
  // one thread.
  base::Result<boost::asio::ip::tcp::endpoint> listen(const std::string& listenAddr);

  // Takes over `fd`, a listening TCP socket handed down by the process that started this one
  // (systemd's socket activation), instead of listen(): every loop accepts from it. Returns
  // its endpoint; fails when `fd` is not a listening TCP socket. The socket outlives this
  // process in its parent, so clients queue there while the next process starts.
  base::Result<boost::asio::ip::tcp::endpoint> adopt(int fd);

  // Accepts connections on every loop until the acceptors are closed; returns the error that
  // ended the first of them (the others are then stopped). Any other accept failure is logged
  // and retried after a growing pause. Each connection runs on its acceptor's loop. Per
  // request: a header not complete within headerTimeout drops the connection unanswered; an
  // oversized header (or one field of 64 KiB or more) is answered 431, a malformed one 400
  // (also a malformed Host, or a Transfer-Encoding whose last coding is not chunked), an HTTP
  // major version other than 1 505, all closing the connection; "OPTIONS *" is answered 200 by
  // the server itself; the handler runs with terminal cancellation emitted on it when the
  // connection breaks (a reset, watched once the body has been read; a client that only ends
  // its sending side is still answered, and the connection then closes); a body the handler
  // does not read is read away after the answer or the connection closes; a handler exception
  // is logged and answered 500, closing that connection. The body is read only through
  // Request::readBody. Nothing one connection does or sends can end serve() or escape
  // io_context::run(); after shutdown() it returns an operation_aborted error.
  boost::asio::awaitable<base::Error> serve();

  // Safe from any thread.
  ServerStats stats() const;

  // Starts a graceful stop; safe from any thread, more calls do nothing. Each loop first takes
  // the connections already waiting in its listen queue (as the connection cap allows), then
  // stops listening (serve() returns); connections waiting for their next request close at
  // once, and every request already being read or handled, or arriving on a connection taken
  // from the queue, is answered with "Connection: close". Wait for stats().listening and
  // stats().connections to reach 0 to know the drain is complete.
  void shutdown();
  // True once shutdown() has been called.
  bool shuttingDown() const;

  // What the connections share with the server (counters, the registry shutdown() walks).
  // Held by shared pointer: connection frames still pending when an io_context is torn down
  // after its Server are destroyed then and must not touch freed memory.
  struct State;
  // A connection's background read, which also cancels its running handler when the client
  // goes away, and its current deadline. Made before the connection's coroutine, which is
  // spawned with its slot.
  struct PeerWatch;

 private:
  base::Result<boost::asio::ip::tcp::endpoint> bindAll(const boost::asio::ip::tcp::endpoint& endpoint,
                                                      bool wildcard, std::string_view address);
  boost::asio::awaitable<base::Error> acceptLoop(std::size_t loop);
  // Counts one more connection unless the cap is reached; the session gives it back.
  bool takeSlot();
  // False when the socket's peer already holds its share of connections; otherwise sets
  // `counted` to the address counted for it (left empty when not counted), which the session
  // gives back.
  bool admitPeer(const boost::asio::ip::tcp::socket& socket, std::optional<boost::asio::ip::address>& counted);
  boost::asio::awaitable<void> session(std::size_t loop, boost::asio::ip::tcp::socket socket,
                                       std::shared_ptr<PeerWatch> watch,
                                       std::optional<boost::asio::ip::address> counted);

  std::vector<boost::asio::any_io_executor> loops_;
  Handler handler_;
  base::Logger& log_;
  ServerOptions options_;
  // One per loop, on that loop: only its accept loop and the stop posted there touch it.
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
  std::shared_ptr<State> state_;
};

}  // namespace quellhaven::http

// The HTTP/1.1 server's listener: listens on one or more addresses with one acceptor per
// address and event loop and runs each accepted connection on the loop that accepted it, for
// its whole life, under the limits of ServerOptions; stops gracefully. main.cpp and the test servers start it; the
// connections themselves are in connection.hpp, what the loops share in connection_registry.hpp.
#pragma once

#include "base/error.hpp"
#include "base/logger.hpp"
#include "http/message.hpp"
#include "http/server_options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::http {

struct ConnectionRegistry;

// A snapshot of the server's connections, for tests and monitoring.
struct ServerStats {
  std::size_t connections = 0;          // open connections
  std::size_t accepted = 0;             // connections taken on (or refused their share) since start
  std::size_t listening = 0;            // accept loops still running (one per loop and address)
  std::size_t readBufferBytes = 0;      // memory held by their read buffers now
  std::size_t largestReadBuffer = 0;    // the largest one connection's read buffer has been
};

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
  // free port), to be served beside any address opened or adopted before, and returns the
  // bound endpoint. Fails with a text such as
  // "listen tcp :8080: bind: Address already in use" when the address is empty, holds a blank
  // or any byte outside printable ASCII (it is not trimmed), cannot be parsed or resolved, or
  // cannot be bound. With several loops every acceptor binds the same port with SO_REUSEPORT,
  // after a probe bind without it, so that a port another process holds (with or without
  // SO_REUSEPORT) still fails with "bind: Address already in use". Call before serve(), from
  // one thread.
  base::Result<boost::asio::ip::tcp::endpoint> listen(const std::string& listenAddr);

  // Takes over `fd`, a listening TCP socket handed down by the process that started this one
  // (systemd's socket activation), instead of listen(): every loop accepts from it. Call once
  // for each socket passed: all of them are served. Returns its endpoint; fails when `fd` is
  // not a listening TCP socket. The socket outlives this process in its parent, so clients
  // queue there while the next process starts. Call before serve(), from one thread.
  base::Result<boost::asio::ip::tcp::endpoint> adopt(int fd);

  // Accepts connections on every loop and every address until the acceptors are closed;
  // returns the error that ended the first of them. Any other accept failure is logged and
  // retried after a growing pause. Each connection runs on its acceptor's loop. At the
  // connection cap a client waiting to be accepted takes the place of an idle keep-alive
  // connection, from the peer network holding the most (ConnectionRegistry::evictIdle). Per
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

 private:
  using Acceptors = std::vector<boost::asio::ip::tcp::acceptor>;  // one per loop, in loop order

  Acceptors newAcceptors() const;
  base::Result<boost::asio::ip::tcp::endpoint> bindAll(Acceptors& acceptors,
                                                      const boost::asio::ip::tcp::endpoint& endpoint, bool wildcard,
                                                      std::string_view address);
  boost::asio::awaitable<base::Error> acceptLoop(std::size_t listener, std::size_t loop);
  // At the cap with a client waiting: an idle connection makes room (evictIdle), on whichever
  // loop holds the best one to close.
  void makeRoom();

  std::vector<boost::asio::any_io_executor> loops_;
  Handler handler_;
  base::Logger& log_;
  ServerOptions options_;
  // One set of acceptors per address served; each acceptor on its loop, where only its accept
  // loop and the stop posted there touch it.
  std::vector<Acceptors> listeners_;
  // Shared with every connection, which may outlive the Server (see ConnectionRegistry).
  std::shared_ptr<ConnectionRegistry> registry_;
};

}  // namespace quellhaven::http

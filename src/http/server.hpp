// The HTTP/1.1 server: accepts on one address and runs each connection as a coroutine on its
// own strand. Reads request headers with a 3-second time-out, keeps connections alive, hands
// each request to one Handler and writes its Response.
#pragma once

#include "http/logger.hpp"
#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace quellhaven::http {

struct ServerOptions {
  // A client that has not sent its whole request header this long after it started is dropped.
  std::chrono::milliseconds headerTimeout{3000};
  // Request headers larger than this are answered 431 and the connection closed.
  std::size_t maxHeaderBytes = 1 << 20;
  // A body the handler left unread is drained up to this many bytes to keep the connection;
  // past it the connection is closed.
  std::size_t maxDrainBytes = 256 * 1024;
};

class Server {
 public:
  // `handler` answers every request that could be read; `log` receives handler failures.
  // The Server must outlive every coroutine it runs (serve() and the connections).
  Server(boost::asio::any_io_executor executor, Handler handler, Logger& log, ServerOptions options = {});

  // Opens `listenAddr` ("host:port", "[v6]:port", ":port" for all interfaces, port 0 for any
  // free port) and returns the bound endpoint. Fails with a text such as
  // "listen tcp :8080: bind: Address already in use" when the address is blank, cannot be
  // parsed or resolved, or cannot be bound. Call before serve(), from one thread.
  Result<boost::asio::ip::tcp::endpoint> listen(const std::string& listenAddr);

  // Accepts connections until the acceptor fails; returns the error that ended it. Each
  // connection runs on its own strand, so the io_context may run on several threads. Per
  // request: a header not complete within headerTimeout drops the connection unanswered; an
  // oversized header is answered 431 and a malformed one 400, both closing the connection;
  // the handler runs with terminal cancellation emitted on it when the client closes the
  // connection (watched once the body has been read); a handler exception is logged and
  // answered 500, closing that connection. The body is read only through Request::readBody.
  boost::asio::awaitable<Error> serve();

 private:
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor executor_;
  Handler handler_;
  Logger& log_;
  ServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quellhaven::http

// Stream: one outbound TCP connection, with TLS layered on it from the start or later
// (STARTTLS). Dialed by net::dial, pooled by net::IdlePool, read and written by the clients.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>

namespace quellhaven::net {

class Stream {
 public:
  using Clock = std::chrono::steady_clock;
  using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

  explicit Stream(const boost::asio::any_io_executor& executor) : tcp_(executor) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  boost::beast::tcp_stream& tcp() { return tcp_; }
  bool tls() const { return tls_ != nullptr; }
  // The TLS layer; only when tls().
  TlsStream& tlsStream() { return *tls_; }
  // Puts a TLS layer (not yet handshaken) over the connection; later reads and writes go
  // through it. Used by net::startTls.
  TlsStream& layerTls(boost::asio::ssl::context& context);

  // Calls `f` with the stream to read and write: the TLS layer when there is one, the TCP
  // stream otherwise. Both calls must return the same type (an awaitable, typically).
  template <class F>
  decltype(auto) visit(F&& f) {
    return tls_ ? f(*tls_) : f(tcp_);
  }

  // Every read and write started from now on ends by `deadline` (never when it is max()).
  void expiresAt(Clock::time_point deadline);

  // Whether nothing has arrived since the last answer: neither an end of stream (the peer
  // closed) nor stray bytes. Never blocks.
  bool quiet();

  // Shuts the connection down and closes it; the TLS session above it ends with it.
  void close();

 private:
  boost::beast::tcp_stream tcp_;
  // On the heap: a TLS stream is large, and thousands of plain connections can be open at once.
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace quellhaven::net

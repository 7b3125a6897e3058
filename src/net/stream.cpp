// Stream: the TCP connection with its optional TLS layer; the peek that tells a pooled
// connection is still usable.
#include "net/stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace quellhaven::net {

Stream::TlsStream& Stream::layerTls(boost::asio::ssl::context& context) {
  tls_ = std::make_unique<TlsStream>(tcp_, context);
  return *tls_;
}

void Stream::expiresAt(Clock::time_point deadline) {
  // The stream's timer covers every read and write started from now on together.
  if (deadline == Clock::time_point::max()) {
    tcp_.expires_never();
  } else {
    tcp_.expires_at(deadline);
  }
}

bool Stream::quiet() {
  auto& socket = tcp_.socket();
  if (!socket.is_open()) return false;
  // One peek that never blocks; switching the socket's mode for it would cost three more
  // system calls on every request.
  char byte;
  ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Stream::close() {
  boost::system::error_code ignored;
  tcp_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  tcp_.close();
}

}  // namespace quellhaven::net

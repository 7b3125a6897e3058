// Dialing for every outbound client (store, Redis, mail server): name lookup, connect and
// TLS handshake, each bounded by the operation's deadline and its own time-out, and the TLS
// upgrade of a connection that is already open (STARTTLS).
#pragma once

#include "net/connection_options.hpp"
#include "net/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::net {

// Where to dial.
struct Peer {
  std::string host;  // name or address; also the TLS server name and the name the certificate must carry
  unsigned short port = 0;
  // TLS from the first byte when set; must outlive the dial.
  boost::asio::ssl::context* tls = nullptr;
  // When not empty, tried in order instead of looking `host` up.
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

// The step a dial failed in.
enum class DialStep { lookup, connect, handshake };

struct DialError {
  DialStep step = DialStep::connect;
  boost::system::error_code code;  // beast::error::timeout when a deadline passed
};

// The earlier of `deadline` and now + `limit` (just `deadline` when `limit` is zero).
std::chrono::steady_clock::time_point phaseDeadline(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::milliseconds limit);

// Connects `stream` (fresh, never connected) to `peer` and, with peer.tls, does the TLS
// handshake (server name sent for names, not addresses; the certificate must be trusted by the
// context and name peer.host). Each step ends by `deadline` and its own time-out from
// `options`; afterwards the stream's reads and writes end by `deadline`. Returns nullopt on
// success; on failure the stream is unusable. A cancelled caller fails with operation_aborted.
// `options` is copied, so a temporary is safe even when the dial is spawned rather than awaited;
// `stream` and `peer` must outlive it.
boost::asio::awaitable<std::optional<DialError>> dial(Stream& stream, const Peer& peer,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      ConnectionOptions options);

// Upgrades the connected `stream` to TLS (STARTTLS): the certificate must be trusted by
// `context` (which must outlive the stream) and name `host`. Ends by `deadline` and
// options.handshakeTimeout. Returns the handshake's error, or none.
boost::asio::awaitable<boost::system::error_code> startTls(Stream& stream, boost::asio::ssl::context& context,
                                                           const std::string& host,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           const ConnectionOptions& options);

}  // namespace quellhaven::net

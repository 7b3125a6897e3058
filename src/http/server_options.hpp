// The HTTP frame's limits and time-outs: set by whoever starts an http::Server, and read by its
// listener, its connections and the sweep of each loop, which is why they sit below all three.
#pragma once

#include "base/timeouts.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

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
  // At most this many connections are open at once (0: no cap). At the cap a new client takes
  // the place of a keep-alive connection idling between requests, from the peer network
  // holding the most connections (exempt peers last); when none idles, it waits in the listen
  // backlog until a connection ends, instead of being taken on and then failing for want of
  // descriptors.
  std::size_t maxConnections = 0;
  // At most this many of them from one peer network (0: no such cap), so that one sender
  // cannot take every slot; a connection past it is closed as soon as it is accepted. A
  // network is an IPv4 address (IPv4-mapped and NAT64 forms included) or an IPv6 /64
  // (base::senderNetwork), as the rate limiter counts senders. Addresses for which peerExempt
  // answers true (proxies carrying many clients) are not counted.
  std::size_t maxConnectionsPerPeer = 0;
  std::function<bool(const boost::asio::ip::address&)> peerExempt;
  // How often each loop looks for connections past their deadline: a time-out fires up to
  // this much late. Never more than a quarter of the shortest time-out above.
  std::chrono::milliseconds sweepInterval{timeouts::kDeadlineSweep};
  // Test seam: called after each accepted connection; a non-zero error it returns is treated
  // as if accept had failed with it (the new socket is closed).
  std::function<boost::system::error_code()> acceptFault;
};

}  // namespace quellhaven::http

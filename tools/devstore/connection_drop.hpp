// Closing a client's connection from inside a request handler, which sees only the peer's
// address: the "close without answering" fault.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quellhaven::devstore {

// Finds this process's socket that is connected to `peer` on local port `localPort` and shuts
// it down in both directions, so the client reads the end of the stream without an answer and
// the server's own write fails. Returns false when no such socket was found.
bool shutDownConnection(const boost::asio::ip::tcp::endpoint& peer, unsigned short localPort);

}  // namespace quellhaven::devstore

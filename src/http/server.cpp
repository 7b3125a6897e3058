// The HTTP/1.1 server's listener: listen-address parsing and binding, the accept loop with
// its connection cap and back-off, and the graceful stop. Each accepted connection runs as
// Server::session (connection.cpp).
#include "http/server.hpp"

#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quellhaven::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using PeerWatch = Server::PeerWatch;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Back-off of the accept loop after a failure (out of descriptors, network down, ...).
constexpr std::chrono::milliseconds kAcceptRetryMin{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// How often the accept loop looks again while the connection cap is reached.
constexpr std::chrono::milliseconds kAcceptCapPoll{5};

// ---- listen address -------------------------------------------------------------------

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" and ":port". Fails with the reason.
base::Result<HostPort> splitHostPort(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Error{"missing port in address", {}};
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return base::Error{"missing ']' in address", {}};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Error{"too many colons in address", {}};
  }
  if (host.find_first_of("[]") != std::string_view::npos) return base::Error{"unexpected '[' or ']' in address", {}};
  if (port.empty()) return base::Error{"missing port in address", {}};
  return HostPort{std::string(host), std::string(port)};
}

// No blank, control or non-ASCII byte: what a host name, an address literal or a port holds.
bool printableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7F'; });
}

// Only a closed acceptor ends the accept loop. Everything else (out of descriptors, a network
// going down, a firewall refusing the connection with EPERM, a protocol error on a pending
// connection) concerns one connection or a passing condition.
bool endsAcceptLoop(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

Server::Server(boost::asio::any_io_executor executor, Handler handler, base::Logger& log, ServerOptions options)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      log_(log),
      options_(options),
      acceptStrand_(asio::make_strand(executor_)),
      acceptor_(acceptStrand_),
      state_(std::make_shared<State>()) {}

base::Result<boost::asio::ip::tcp::endpoint> Server::listen(const std::string& listenAddr) {
  // The address is used as given: a blank or other stray character is an error here rather
  // than a name for the resolver to look up.
  const std::string_view address = listenAddr;
  if (address.empty()) return base::Error{"listen tcp: empty listen address", {}};
  if (!printableAscii(address)) {
    return base::Error{fmt::format("listen tcp: address {}: invalid character in address", address), {}};
  }
  auto split = splitHostPort(address);
  if (!split) return split.error().wrapped(fmt::format("listen tcp: address {}", address));

  boost::system::error_code ec;
  tcp::resolver resolver(executor_);
  auto results = resolver.resolve(split->host, split->port, tcp::resolver::passive, ec);
  if (ec) return base::Error{fmt::format("listen tcp {}: {}", address, ec.message()), ec};

  // ":port" listens on every interface: one dual-stack IPv6 socket when the host has IPv6,
  // else IPv4 only. A named host listens on its first IPv4 address, or IPv6 when it has none.
  const bool wildcard = split->host.empty();
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : results) candidates.push_back(entry.endpoint());
  std::stable_sort(candidates.begin(), candidates.end(), [wildcard](const tcp::endpoint& a, const tcp::endpoint& b) {
    return wildcard ? (a.address().is_v6() && !b.address().is_v6()) : (a.address().is_v4() && !b.address().is_v4());
  });
  if (candidates.empty()) return base::Error{fmt::format("listen tcp {}: no address to listen on", address), {}};

  base::Error last;
  for (const auto& endpoint : candidates) {
    if (acceptor_.is_open()) acceptor_.close(ec);
    const char* step = "socket";
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      step = "setsockopt";
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec && wildcard && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      step = "bind";
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      auto bound = acceptor_.local_endpoint(ec);
      if (!ec) return bound;
    }
    last = base::Error{fmt::format("listen tcp {}: {}: {}", address, step, ec.message()), ec};
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  return last;
}

boost::asio::awaitable<base::Error> Server::serve() {
  co_return co_await asio::co_spawn(acceptStrand_, acceptLoop(), asio::use_awaitable);
}

boost::asio::awaitable<base::Error> Server::acceptLoop() {
  if (!acceptor_.is_open()) co_return base::Error{"serve: not listening", asio::error::not_connected};
  std::chrono::milliseconds retry{0};
  for (;;) {
    // At the cap the next client waits in the listen backlog until a connection ends.
    while (options_.maxConnections > 0 && state_->connections.load() >= options_.maxConnections &&
           !state_->draining.load()) {
      asio::steady_timer pause(executor_, kAcceptCapPoll);
      co_await pause.async_wait(kUseTuple);
    }
    tcp::socket socket(asio::make_strand(executor_));
    auto [ec] = co_await acceptor_.async_accept(socket, kUseTuple);
    if (!ec && options_.acceptFault) {
      if (auto injected = options_.acceptFault()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ec = injected;
      }
    }
    if (ec) {
      if (endsAcceptLoop(ec)) {
        boost::system::error_code ignored;
        co_return base::Error{fmt::format("accept tcp {}: {}", endpointText(acceptor_.local_endpoint(ignored)), ec.message()),
                        ec};
      }
      retry = retry.count() == 0 ? kAcceptRetryMin : std::min(retry * 2, kAcceptRetryMax);
      log_.print("ERROR: accept failed: {}; retrying in {} ms", ec.message(), retry.count());
      asio::steady_timer pause(executor_, retry);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    retry = std::chrono::milliseconds{0};
    auto strand = socket.get_executor();
    auto watch = std::make_shared<PeerWatch>(strand);
    // Handlers run inside the session's coroutine, which the background read cancels through
    // this slot when the client goes away.
    auto slot = watch->cancelHandler.slot();
    asio::co_spawn(strand, session(std::move(socket), std::move(watch)),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
}

ServerStats Server::stats() const {
  return ServerStats{state_->connections.load(), state_->readBufferBytes.load(), state_->largestReadBuffer.load()};
}

bool Server::shuttingDown() const { return state_->draining.load(); }

void Server::shutdown() {
  if (state_->draining.exchange(true)) return;
  asio::post(acceptStrand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  // Connections between requests close now; the others close after their answer.
  std::lock_guard lock(state_->registryMutex);
  for (PeerWatch* watch = state_->registry; watch != nullptr; watch = watch->next) {
    asio::post(watch->strand, [watch = watch->shared_from_this()] {
      if (watch->waiting) watch->wake.cancel();
    });
  }
}

}  // namespace quellhaven::http

// The HTTP/1.1 server's listener: listen-address parsing and binding, the accept loop with
// its connection cap and back-off, and the graceful stop. Each accepted connection runs as a
// session of its own (spawnSession, connection.cpp).
#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/connection_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quellhaven::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

asio::ip::tcp::endpoint withPort(asio::ip::tcp::endpoint endpoint, unsigned short port) {
  endpoint.port(port);
  return endpoint;
}

}  // namespace

Server::Server(std::vector<boost::asio::any_io_executor> loops, Handler handler, base::Logger& log,
               ServerOptions options)
    : loops_(std::move(loops)),
      handler_(std::move(handler)),
      log_(log),
      options_(std::move(options)),
      registry_(std::make_shared<ConnectionRegistry>(loops_.size())) {
  if (loops_.empty()) throw std::invalid_argument("http::Server needs at least one loop");
}

Server::Acceptors Server::newAcceptors() const {
  Acceptors acceptors;
  acceptors.reserve(loops_.size());
  for (const auto& loop : loops_) acceptors.emplace_back(loop);
  return acceptors;
}

Server::Server(boost::asio::any_io_executor executor, Handler handler, base::Logger& log, ServerOptions options)
    : Server(std::vector<boost::asio::any_io_executor>{std::move(executor)}, std::move(handler), log,
             std::move(options)) {}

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
  tcp::resolver resolver(loops_.front());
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
  Acceptors acceptors = newAcceptors();
  for (const auto& endpoint : candidates) {
    auto bound = bindAll(acceptors, endpoint, wildcard, address);
    if (bound) {
      listeners_.push_back(std::move(acceptors));
      return bound;
    }
    last = bound.error();
  }
  return last;
}

base::Result<boost::asio::ip::tcp::endpoint> Server::bindAll(Acceptors& acceptors, const tcp::endpoint& endpoint,
                                                            bool wildcard, std::string_view address) {
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  boost::system::error_code ec;
  auto closeAll = [&acceptors] {
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) acceptor.close(ignored);
  };
  auto failed = [&](const char* step) {
    closeAll();
    return base::Error{fmt::format("listen tcp {}: {}: {}", address, step, ec.message()), ec};
  };
  auto open = [&](tcp::acceptor& acceptor, bool sharePort) -> const char* {
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return "socket";
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && sharePort) acceptor.set_option(ReusePort(true), ec);
    if (!ec && wildcard && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    return ec ? "setsockopt" : nullptr;
  };

  tcp::endpoint target = endpoint;
  const bool sharePort = acceptors.size() > 1;
  if (sharePort) {
    // A port held by anyone, even by sockets that share it with SO_REUSEPORT, refuses a bind
    // without that option: so the probe fails where this process must not start, instead of
    // silently taking half of another service's traffic. It also fixes a free port for ":0".
    tcp::acceptor& probe = acceptors.front();
    if (const char* step = open(probe, false)) return failed(step);
    probe.bind(endpoint, ec);
    if (ec) return failed("bind");
    auto probed = probe.local_endpoint(ec);
    if (ec) return failed("bind");
    target = withPort(endpoint, probed.port());
    probe.close(ec);
  }
  for (auto& acceptor : acceptors) {
    if (const char* step = open(acceptor, sharePort)) return failed(step);
    acceptor.bind(target, ec);
    if (ec) return failed("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen");
  }
  auto bound = acceptors.front().local_endpoint(ec);
  if (ec) return failed("listen");
  return bound;
}

base::Result<boost::asio::ip::tcp::endpoint> Server::adopt(int fd) {
  auto failed = [fd](std::string_view why) {
    return base::Error{fmt::format("listen: inherited socket {}: {}", fd, why), {}};
  };
  int accepting = 0;
  int type = 0;
  socklen_t length = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0) return failed(std::strerror(errno));
  length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return failed(std::strerror(errno));
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed(std::strerror(errno));
  if (accepting == 0 || type != SOCK_STREAM || (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    return failed("not a listening TCP socket");
  }
  const tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  // Every loop accepts from the same socket through a descriptor of its own; none of them
  // goes to programs this process might start.
  boost::system::error_code ec;
  Acceptors acceptors = newAcceptors();
  for (std::size_t loop = 0; loop < acceptors.size(); ++loop) {
    int own = loop == 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return failed(std::strerror(errno));
    if (loop == 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    acceptors[loop].assign(protocol, own, ec);
    if (ec) {
      if (loop != 0) ::close(own);
      return failed(ec.message());
    }
  }
  auto bound = acceptors.front().local_endpoint(ec);
  if (ec) return failed(ec.message());
  listeners_.push_back(std::move(acceptors));
  return bound;
}

boost::asio::awaitable<base::Error> Server::serve() {
  if (listeners_.empty() || !listeners_.front().front().is_open()) {
    co_return base::Error{"serve: not listening", asio::error::not_connected};
  }
  // Every loop runs its sweep once, however many addresses it accepts on.
  for (std::size_t loop = 0; loop < loops_.size(); ++loop) {
    registry_->loops[loop].accepting += listeners_.size();
    asio::co_spawn(loops_[loop], sweepLoop(registry_, loop, sweepPeriod(options_)), asio::detached);
  }
  // The other accept loops run on their own; one that stops for any reason but a shutdown
  // stops the first address's on the first loop too, which ends serve() with its error.
  // (Nothing waits across loops: a pending wait would hold one loop's executor inside
  // another's.)
  for (std::size_t listener = 0; listener < listeners_.size(); ++listener) {
    for (std::size_t loop = listener == 0 ? 1 : 0; loop < loops_.size(); ++loop) {
      asio::co_spawn(loops_[loop], acceptLoop(listener, loop), [this](std::exception_ptr, base::Error error) {
        if (registry_->draining.load()) return;
        {
          std::lock_guard lock(registry_->failureMutex);
          if (!registry_->failure) registry_->failure = std::move(error);
        }
        asio::post(loops_.front(), [this] {
          boost::system::error_code ignored;
          listeners_.front().front().close(ignored);
        });
      });
    }
  }
  base::Error ended = co_await asio::co_spawn(loops_.front(), acceptLoop(0, 0), asio::use_awaitable);
  std::lock_guard lock(registry_->failureMutex);
  if (registry_->failure) co_return *registry_->failure;
  co_return ended;
}

// Asio allocates this coroutine's frame with aligned_alloc, and GCC 12 then reports the
// matching sized delete as a mismatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<base::Error> Server::acceptLoop(std::size_t listener, std::size_t loop) {
  tcp::acceptor& acceptor = listeners_[listener][loop];
  const auto executor = loops_[loop];
  // Holds the registry: a frame still parked when its io_context is torn down after the Server
  // is destroyed then. serve() counted this accept loop in its loop's `accepting`.
  struct AcceptingMark {
    std::shared_ptr<ConnectionRegistry> registry;
    std::size_t loop;
    ~AcceptingMark() {
      --registry->loops[loop].accepting;
      --registry->listening;
    }
  } mark{registry_, loop};
  ++registry_->listening;
  auto endedBy = [&acceptor](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    return base::Error{fmt::format("accept tcp {}: {}", endpointText(acceptor.local_endpoint(ignored)), ec.message()),
                       ec};
  };
  auto draining = [this] { return registry_->draining.load(); };

  // Every loop has a listener of its own, so the connection cap is kept by taking a slot of it
  // right before each accept: an accept waiting on one loop never holds a slot that a client
  // waiting on another loop needs.
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  std::chrono::milliseconds retry{0};
  for (;;) {
    // Once draining, the queue is emptied without waiting: shutdown() cancels this wait.
    bool clientWaits = false;
    if (!draining()) {
      auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
      if (waitError && !draining()) {
        if (endsAcceptLoop(waitError)) co_return endedBy(waitError);
        continue;
      }
      clientWaits = !waitError;
    }
    // Every client waiting now, as far as the cap allows.
    for (;;) {
      const bool slot = registry_->takeSlot(options_.maxConnections);
      // At the cap the next client waits in the listen backlog until a connection ends, unless
      // the wait just said one is there: that one is taken now, beyond the cap, and held here
      // until an idle connection makes room. So only a client that passes its share can cost
      // another its idle connection, and only one per accept loop is held.
      const bool takeBeyondCap = !slot && clientWaits && !draining();
      if (!slot && !takeBeyondCap) {
        asio::steady_timer pause(executor, kAcceptCapPoll);
        co_await pause.async_wait(kUseTuple);
        break;
      }
      clientWaits = false;
      tcp::socket socket(executor);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (!ec && options_.acceptFault) {
        if (auto injected = options_.acceptFault()) {
          socket.close(ignored);
          ec = injected;
        }
      }
      if (ec) {
        if (slot) registry_->release({});  // the slot goes back
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          // A drain stops listening only once the queue is empty: a client already queued
          // has sent its request and is answered, not reset.
          if (draining()) {
            acceptor.close(ignored);
            co_return endedBy(asio::error::operation_aborted);
          }
          break;
        }
        if (endsAcceptLoop(ec)) co_return endedBy(ec);
        retry = retry.count() == 0 ? kAcceptRetryMin : std::min(retry * 2, kAcceptRetryMax);
        log_.print("ERROR: accept failed: {}; retrying in {} ms", ec.message(), retry.count());
        asio::steady_timer pause(executor, retry);
        co_await pause.async_wait(kUseTuple);
        break;
      }
      retry = std::chrono::milliseconds{0};
      std::optional<CountedPeer> counted;
      // A peer already gone is not counted: the session ends at its first read.
      auto peer = socket.remote_endpoint(ec);
      if (!ec && !registry_->admitPeer(peer.address(), options_, log_, counted)) {
        ++registry_->accepted;
        socket.close(ignored);
        if (slot) registry_->release({});
        continue;
      }
      if (!slot) {
        // Asked again each round: an eviction already under way, or a loop whose idle
        // connection got a request meanwhile, may leave this one waiting.
        do {
          makeRoom();
          asio::steady_timer pause(executor, kAcceptCapPoll);
          co_await pause.async_wait(kUseTuple);
        } while (!registry_->takeSlot(options_.maxConnections));
      }
      // A client held beyond the cap is counted once it is taken on, with its slot.
      ++registry_->accepted;
      spawnSession(executor, std::move(socket), std::move(counted), handler_, log_, options_, registry_, loop);
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void Server::makeRoom() {
  if (!registry_->anyIdle() || !registry_->beginEviction()) return;
  const std::size_t cap = options_.maxConnections;
  if (loops_.size() == 1) {
    registry_->evictIdle(0, cap, log_);
    return;
  }
  // The idle connection to close may be on any loop, and only its loop may touch it: each loop
  // looks at its own, and the last to answer has the chosen loop close its best.
  struct Survey {
    explicit Survey(std::size_t loops) : most(loops), remaining(loops) {}
    std::vector<std::optional<std::size_t>> most;  // each written by its own loop
    std::atomic<std::size_t> remaining;
  };
  auto survey = std::make_shared<Survey>(loops_.size());
  for (std::size_t loop = 0; loop < loops_.size(); ++loop) {
    asio::post(loops_[loop], [registry = registry_, survey, loops = loops_, loop, cap, &log = log_] {
      survey->most[loop] = registry->mostHeldIdle(loop);
      if (survey->remaining.fetch_sub(1) != 1) return;
      std::optional<std::size_t> target;
      for (std::size_t candidate = 0; candidate < loops.size(); ++candidate) {
        if (survey->most[candidate] && (!target || *survey->most[candidate] > *survey->most[*target])) {
          target = candidate;
        }
      }
      if (!target) {
        registry->endEviction();
        return;
      }
      asio::post(loops[*target], [registry, target = *target, cap, &log] { registry->evictIdle(target, cap, log); });
    });
  }
}

ServerStats Server::stats() const {
  return ServerStats{registry_->connections.load(), registry_->accepted.load(), registry_->listening.load(),
                     registry_->readBufferBytes.load(), registry_->largestReadBuffer.load()};
}

bool Server::shuttingDown() const { return registry_->draining.load(); }

void Server::shutdown() {
  if (registry_->draining.exchange(true)) return;
  for (std::size_t loop = 0; loop < loops_.size(); ++loop) {
    asio::post(loops_[loop], [this, loop, registry = registry_] {
      // The accept loops take what is queued, then close their acceptors themselves.
      boost::system::error_code ignored;
      for (auto& acceptors : listeners_) acceptors[loop].cancel(ignored);
      // Connections between requests close now; the others close after their answer.
      registry->loops[loop].wakeWaiting();
    });
  }
}

}  // namespace quellhaven::http

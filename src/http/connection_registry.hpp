// What one server's event loops and connections share: the open connections of each loop, the
// counts (overall and per peer network), the drain flag, the deadlines that each loop's sweep
// enforces, and which connections wait idle between requests, so that a new client at the cap
// can take one's place. The listener (server.cpp) and every connection (connection.cpp) hold it.
#pragma once

#include "base/error.hpp"
#include "base/logger.hpp"
#include "http/server_options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellhaven::http {

// The completion token of the frame's waits: errors come back as values, not exceptions.
inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// One open connection as its loop sees it: the deadline that the loop's sweep enforces by
// closing its socket, the wake-up that a shutdown cancels while it waits, and whether it idles
// between requests. Touched only on the connection's loop.
struct ConnectionEntry {
  explicit ConnectionEntry(const boost::asio::any_io_executor& loop)
      : wake(loop, boost::asio::steady_timer::time_point::max()) {}

  // Past its deadline: marks the connection timed out and closes its socket, which ends
  // whatever read or write is pending with an error. Does nothing else once unregistered.
  void expire();

  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timedOut = false;  // the sweep closed the socket
  bool waiting = false;   // the connection waits on `wake`
  bool evicted = false;   // closed while idle to give its slot to a new client
  // Its peer network's count of open connections while that is counted (CountedPeer), so that
  // an eviction can pick the network holding the most; null otherwise.
  const std::atomic<std::size_t>* peerOpen = nullptr;
  // Cancelled to wake the connection: by its background read completing, or by a shutdown.
  boost::asio::steady_timer wake;

 private:
  friend struct LoopRegistry;
  friend struct ConnectionRegistry;
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // set while registered
  bool idle_ = false;  // waits for its next request with nothing in flight (LoopRegistry::setIdle)
  ConnectionEntry* previous_ = nullptr;
  ConnectionEntry* next_ = nullptr;
};

// The connection's socket with a deadline instead of a timer per operation: expires_after()
// and expires_never() only set its entry's deadline, and the loop's sweep closes the socket
// once it has passed. Reads and writes go straight to the socket.
class SweptStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  SweptStream(boost::asio::ip::tcp::socket socket, ConnectionEntry& entry)
      : socket_(std::move(socket)), entry_(entry) {}

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  void expires_after(std::chrono::steady_clock::duration timeout) {
    entry_.deadline = std::chrono::steady_clock::now() + timeout;
  }
  void expires_never() { entry_.deadline = std::chrono::steady_clock::time_point::max(); }
  // Whether the sweep closed the socket: what failed then failed for want of time.
  bool timedOut() const { return entry_.timedOut; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  ConnectionEntry& entry_;
};

// Each loop's connections, touched only on that loop's thread. Aligned so that two loops
// opening and closing connections do not share a cache line.
struct alignas(64) LoopRegistry {
  // Lists `entry` with `socket`, the socket its sweep closes, until remove(entry).
  void add(ConnectionEntry& entry, boost::asio::ip::tcp::socket& socket);
  void remove(ConnectionEntry& entry);
  // Marks a listed connection as waiting for its next request with nothing in flight (a
  // keep-alive connection between requests), or as no longer doing so.
  void setIdle(ConnectionEntry& entry, bool idle);
  // Closes, through expire(), every listed connection whose deadline is before `now`.
  void expireBefore(std::chrono::steady_clock::time_point now);
  // Wakes every listed connection waiting on its entry (a drain closes those between requests).
  void wakeWaiting();
  bool empty() const { return first_ == nullptr; }
  // How many listed connections are idle now. Written only on this loop; any thread may read it.
  std::size_t idleCount() const { return idleCount_.load(std::memory_order_relaxed); }

  // Accept loops running on this loop (one per address served); its sweep runs while one of
  // them or a connection lasts.
  std::size_t accepting = 0;

 private:
  friend struct ConnectionRegistry;
  ConnectionEntry* first_ = nullptr;  // every open connection's entry on this loop
  std::atomic<std::size_t> idleCount_{0};
};

// A connection's peer as counted for its share: its network (base::senderNetwork) and that
// network's count of open connections, which stays put until release() gives the last back.
struct CountedPeer {
  boost::asio::ip::address network;
  const std::atomic<std::size_t>* open = nullptr;
};

// The state one server's loops and connections share. Held by shared pointer: connection
// frames still pending when an io_context is torn down after its Server are destroyed then
// and must not touch freed memory. The counters are safe from any thread; each LoopRegistry
// only from its own loop.
struct ConnectionRegistry {
  explicit ConnectionRegistry(std::size_t loops) : loops(loops) {}

  // Counts one more connection unless `maxConnections` (0: no cap) are open; release() gives
  // it back.
  bool takeSlot(std::size_t maxConnections);
  // False when the network of `peer` (base::senderNetwork: an IPv4 address, an IPv6 /64)
  // already holds its share of connections (options.maxConnectionsPerPeer; logged at most once
  // per kShareLogInterval); otherwise sets `counted` to that network and its count, which
  // release() gives back. Peers are counted under a share or a cap (evictIdle ranks by the
  // counts), except those options.peerExempt names; `counted` stays empty for those.
  bool admitPeer(const boost::asio::ip::address& peer, const ServerOptions& options, base::Logger& log,
                 std::optional<CountedPeer>& counted);
  // Gives back one connection's slot and, when its peer was counted, the peer's share; an
  // `evicted` connection's eviction is then over.
  void release(const std::optional<CountedPeer>& counted, bool evicted = false);
  // Evicting an idle connection at the cap, so that a client waiting to be accepted gets its
  // slot: beginEviction() starts one unless one is under way (true when it did); each loop's
  // mostHeldIdle() tells where the best one to close is; evictIdle() on that loop closes it,
  // which ends its wait for the next request with an error. An eviction lasts until that
  // connection's slot is back (or none was found), so loops woken by the same waiting client do
  // not close one each. The best one idles between requests, nothing in flight, and its peer
  // network holds the most connections (uncounted peers, such as trusted proxies, count 0);
  // among equals the one listed longest goes.
  bool beginEviction();
  // The most connections a peer network holds among the idle connections of loop `loop`;
  // nothing when none idles there. On loop `loop` only.
  std::optional<std::size_t> mostHeldIdle(std::size_t loop) const;
  // Closes the best idle connection of loop `loop` and returns true; false, ending the
  // eviction, when none idles there (any more). On loop `loop` only, after beginEviction().
  // Logs a line at most once per kShareLogInterval.
  bool evictIdle(std::size_t loop, std::size_t maxConnections, base::Logger& log);
  // Ends an eviction that found no loop with an idle connection.
  void endEviction() { --evicting; }
  // Whether any loop holds an idle connection now. Any thread.
  bool anyIdle() const;
  // Publishes that one connection's read buffer went from `previous` to `now` bytes.
  void trackReadBuffer(std::size_t previous, std::size_t now);

  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> listening{0};
  std::atomic<std::size_t> readBufferBytes{0};
  std::atomic<std::size_t> largestReadBuffer{0};
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> evicting{0};  // 1 while an eviction is under way
  std::vector<LoopRegistry> loops;  // one per loop, in the Server's loop order
  // Why a loop other than the first stopped accepting, when it was not a shutdown.
  std::mutex failureMutex;
  std::optional<base::Error> failure;

 private:
  // The best idle connection of `registry` to evict (see beginEviction), with its network's
  // count in `most`; null when none idles.
  static ConnectionEntry* bestIdle(const LoopRegistry& registry, std::size_t& most);

  // Open connections per peer network; only networks with at least one are kept. Counts are
  // changed under the lock, and read without it by evictIdle: a node stays while a connection
  // counted in it is open, and nodes never move.
  std::mutex peersMutex_;
  std::unordered_map<boost::asio::ip::address, std::atomic<std::size_t>> peers_;
  // When a connection over its peer's share, or an eviction, was last logged (steady clock,
  // ns), so that a flood logs one line a minute of each.
  std::atomic<std::int64_t> lastShareLog_{0};
  std::atomic<std::int64_t> lastEvictionLog_{0};
};

// The sweep's period for `options`: a time-out may fire this much late, so it is kept at a
// quarter of the shortest one or less (and never under 1 ms).
std::chrono::milliseconds sweepPeriod(const ServerOptions& options);

// Closes, every `period` on the loop it runs on (loop number `loop`), every connection of that
// loop whose deadline has passed. Ends once the loop neither accepts nor holds a connection.
boost::asio::awaitable<void> sweepLoop(std::shared_ptr<ConnectionRegistry> registry, std::size_t loop,
                                       std::chrono::milliseconds period);

}  // namespace quellhaven::http

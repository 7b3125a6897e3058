// What one server's event loops and connections share: the open connections of each loop, the
// counts (overall and per peer address), the drain flag, and the deadlines that each loop's
// sweep enforces. The listener (server.cpp) and every connection (connection.cpp) hold it.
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
// closing its socket, and the wake-up that a shutdown cancels while it waits. Touched only on
// the connection's loop.
struct ConnectionEntry {
  explicit ConnectionEntry(const boost::asio::any_io_executor& loop)
      : wake(loop, boost::asio::steady_timer::time_point::max()) {}

  // Past its deadline: marks the connection timed out and closes its socket, which ends
  // whatever read or write is pending with an error. Does nothing else once unregistered.
  void expire();

  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timedOut = false;  // the sweep closed the socket
  bool waiting = false;   // the connection waits on `wake`
  // Cancelled to wake the connection: by its background read completing, or by a shutdown.
  boost::asio::steady_timer wake;

 private:
  friend struct LoopRegistry;
  boost::asio::ip::tcp::socket* socket_ = nullptr;  // set while registered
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
  // Closes, through expire(), every listed connection whose deadline is before `now`.
  void expireBefore(std::chrono::steady_clock::time_point now);
  // Wakes every listed connection waiting on its entry (a drain closes those between requests).
  void wakeWaiting();
  bool empty() const { return first_ == nullptr; }

  bool accepting = false;  // the loop's accept loop runs; its sweep runs while this or a connection lasts

 private:
  ConnectionEntry* first_ = nullptr;  // every open connection's entry on this loop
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
  // False when the socket's peer already holds its share of connections
  // (options.maxConnectionsPerPeer; logged at most once per kShareLogInterval); otherwise sets
  // `counted` to the address counted for it (left empty when not counted: no share, an exempt
  // peer, or a socket already gone), which release() gives back.
  bool admitPeer(const boost::asio::ip::tcp::socket& socket, const ServerOptions& options, base::Logger& log,
                 std::optional<boost::asio::ip::address>& counted);
  // Gives back one connection's slot and, when its peer was counted, the peer's share.
  void release(const std::optional<boost::asio::ip::address>& counted);
  // Publishes that one connection's read buffer went from `previous` to `now` bytes.
  void trackReadBuffer(std::size_t previous, std::size_t now);

  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> listening{0};
  std::atomic<std::size_t> readBufferBytes{0};
  std::atomic<std::size_t> largestReadBuffer{0};
  std::atomic<bool> draining{false};
  std::vector<LoopRegistry> loops;  // one per loop, in the Server's loop order
  // Why a loop other than the first stopped accepting, when it was not a shutdown.
  std::mutex failureMutex;
  std::optional<base::Error> failure;

 private:
  // Open connections per peer address, for ServerOptions::maxConnectionsPerPeer; only
  // addresses with at least one are kept.
  std::mutex peersMutex_;
  std::unordered_map<boost::asio::ip::address, std::size_t> peers_;
  // When a connection over its peer's share was last logged (steady clock, ns), so that a
  // flood logs one line a minute.
  std::atomic<std::int64_t> lastShareLog_{0};
};

// The sweep's period for `options`: a time-out may fire this much late, so it is kept at a
// quarter of the shortest one or less (and never under 1 ms).
std::chrono::milliseconds sweepPeriod(const ServerOptions& options);

// Closes, every `period` on the loop it runs on (loop number `loop`), every connection of that
// loop whose deadline has passed. Ends once the loop neither accepts nor holds a connection.
boost::asio::awaitable<void> sweepLoop(std::shared_ptr<ConnectionRegistry> registry, std::size_t loop,
                                       std::chrono::milliseconds period);

}  // namespace quellhaven::http

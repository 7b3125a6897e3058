// The shared state of one server's loops: each loop's list of open connections and its sweep,
// the connection cap and the per-peer share. Called by the accept loop and by every connection.
#include "http/connection_registry.hpp"

#include "base/timeouts.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace quellhaven::http {

namespace asio = boost::asio;

void ConnectionEntry::expire() {
  deadline = std::chrono::steady_clock::time_point::max();
  if (socket_ == nullptr) return;
  timedOut = true;
  boost::system::error_code ignored;
  socket_->close(ignored);
}

void LoopRegistry::add(ConnectionEntry& entry, asio::ip::tcp::socket& socket) {
  entry.socket_ = &socket;
  entry.next_ = first_;
  if (entry.next_) entry.next_->previous_ = &entry;
  first_ = &entry;
}

void LoopRegistry::remove(ConnectionEntry& entry) {
  entry.socket_ = nullptr;
  if (entry.previous_) entry.previous_->next_ = entry.next_;
  else first_ = entry.next_;
  if (entry.next_) entry.next_->previous_ = entry.previous_;
}

void LoopRegistry::expireBefore(std::chrono::steady_clock::time_point now) {
  // Closing a socket only queues its operations' completions: the list stays as it is.
  for (ConnectionEntry* entry = first_; entry != nullptr; entry = entry->next_) {
    if (entry->deadline <= now) entry->expire();
  }
}

void LoopRegistry::wakeWaiting() {
  for (ConnectionEntry* entry = first_; entry != nullptr; entry = entry->next_) {
    if (entry->waiting) entry->wake.cancel();
  }
}

bool ConnectionRegistry::takeSlot(std::size_t maxConnections) {
  if (maxConnections == 0) {
    connections.fetch_add(1);
    return true;
  }
  std::size_t now = connections.load();
  do {
    if (now >= maxConnections) return false;
  } while (!connections.compare_exchange_weak(now, now + 1));
  return true;
}

bool ConnectionRegistry::admitPeer(const asio::ip::tcp::socket& socket, const ServerOptions& options,
                                   base::Logger& log, std::optional<asio::ip::address>& counted) {
  if (options.maxConnectionsPerPeer == 0) return true;
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return true;  // already gone: the session ends at its first read
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (options.peerExempt && options.peerExempt(address)) return true;
  {
    std::lock_guard lock(peersMutex_);
    std::size_t& open = peers_[address];
    if (open < options.maxConnectionsPerPeer) {
      ++open;
      counted = address;
      return true;
    }
  }
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = lastShareLog_.load();
  if (now - last >= std::chrono::nanoseconds(timeouts::kShareLogInterval).count() &&
      lastShareLog_.compare_exchange_strong(last, now)) {
    log.print("WARN: {} holds {} connections, its share; closing its new ones", address.to_string(),
              options.maxConnectionsPerPeer);
  }
  return false;
}

void ConnectionRegistry::release(const std::optional<asio::ip::address>& counted) {
  if (counted) {
    std::lock_guard lock(peersMutex_);
    auto it = peers_.find(*counted);
    if (it != peers_.end() && --it->second == 0) peers_.erase(it);
  }
  --connections;
}

void ConnectionRegistry::trackReadBuffer(std::size_t previous, std::size_t now) {
  readBufferBytes += now - previous;  // wraps correctly when it shrank
  std::size_t largest = largestReadBuffer.load();
  while (now > largest && !largestReadBuffer.compare_exchange_weak(largest, now)) {
  }
}

std::chrono::milliseconds sweepPeriod(const ServerOptions& options) {
  auto period = options.sweepInterval;
  for (auto timeout : {options.headerTimeout, options.idleTimeout, options.bodyTimeout, options.writeTimeout,
                       options.unreadBodyTimeout}) {
    if (timeout.count() > 0) period = std::min(period, timeout / 4);
  }
  return std::max(period, std::chrono::milliseconds{1});
}

asio::awaitable<void> sweepLoop(std::shared_ptr<ConnectionRegistry> registry, std::size_t loop,
                                std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  LoopRegistry& connections = registry->loops[loop];
  while (connections.accepting || !connections.empty()) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    connections.expireBefore(std::chrono::steady_clock::now());
  }
}

}  // namespace quellhaven::http

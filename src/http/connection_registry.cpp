// The shared state of one server's loops: each loop's list of open connections and its sweep,
// the connection cap, the per-peer share and the eviction of idle connections at the cap.
// Called by the accept loop and by every connection.
#include "http/connection_registry.hpp"

#include "base/sender_network.hpp"
#include "base/timeouts.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace quellhaven::http {

namespace asio = boost::asio;

namespace {

// A counted network as the log names it: an IPv4 address, or an IPv6 /64 with its length.
std::string networkText(const asio::ip::address& network) {
  if (network.is_v4()) return network.to_string();
  return fmt::format("{}/{}", network.to_string(), base::kSenderV6Prefix);
}

}  // namespace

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
  setIdle(entry, false);
  entry.socket_ = nullptr;
  if (entry.previous_) entry.previous_->next_ = entry.next_;
  else first_ = entry.next_;
  if (entry.next_) entry.next_->previous_ = entry.previous_;
}

void LoopRegistry::setIdle(ConnectionEntry& entry, bool idle) {
  if (entry.idle_ == idle) return;
  entry.idle_ = idle;
  // Only this loop writes the count: a plain store, no locked instruction per request.
  const std::size_t count = idleCount_.load(std::memory_order_relaxed);
  idleCount_.store(idle ? count + 1 : count - 1, std::memory_order_relaxed);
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

bool ConnectionRegistry::admitPeer(const asio::ip::address& peer, const ServerOptions& options, base::Logger& log,
                                   std::optional<CountedPeer>& counted) {
  if (options.maxConnectionsPerPeer == 0 && options.maxConnections == 0) return true;
  asio::ip::address address = peer;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (options.peerExempt && options.peerExempt(address)) return true;
  const asio::ip::address network = base::senderNetwork(address);
  {
    std::lock_guard lock(peersMutex_);
    auto [it, added] = peers_.try_emplace(network);
    std::atomic<std::size_t>& open = it->second;
    if (options.maxConnectionsPerPeer == 0 || open.load() < options.maxConnectionsPerPeer) {
      ++open;
      counted = CountedPeer{network, &open};
      return true;
    }
  }
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = lastShareLog_.load();
  if (now - last >= std::chrono::nanoseconds(timeouts::kShareLogInterval).count() &&
      lastShareLog_.compare_exchange_strong(last, now)) {
    log.print("WARN: {} holds {} connections, its share; closing its new ones", networkText(network),
              options.maxConnectionsPerPeer);
  }
  return false;
}

void ConnectionRegistry::release(const std::optional<CountedPeer>& counted, bool evicted) {
  if (counted) {
    std::lock_guard lock(peersMutex_);
    auto it = peers_.find(counted->network);
    if (it != peers_.end() && --it->second == 0) peers_.erase(it);
  }
  // The slot first: an accept loop that sees no eviction under way must also see its slot.
  --connections;
  if (evicted) --evicting;
}

bool ConnectionRegistry::beginEviction() {
  std::size_t none = 0;
  return evicting.compare_exchange_strong(none, 1);
}

ConnectionEntry* ConnectionRegistry::bestIdle(const LoopRegistry& registry, std::size_t& most) {
  ConnectionEntry* best = nullptr;
  most = 0;
  if (registry.idleCount() == 0) return nullptr;
  for (ConnectionEntry* entry = registry.first_; entry != nullptr; entry = entry->next_) {
    if (!entry->idle_) continue;
    const std::size_t open = entry->peerOpen ? entry->peerOpen->load(std::memory_order_relaxed) : 0;
    // Later entries were listed earlier: among equals the one listed longest goes.
    if (best == nullptr || open >= most) {
      best = entry;
      most = open;
    }
  }
  return best;
}

std::optional<std::size_t> ConnectionRegistry::mostHeldIdle(std::size_t loop) const {
  std::size_t most = 0;
  if (bestIdle(loops[loop], most) == nullptr) return std::nullopt;
  return most;
}

bool ConnectionRegistry::evictIdle(std::size_t loop, std::size_t maxConnections, base::Logger& log) {
  LoopRegistry& registry = loops[loop];
  std::size_t most = 0;
  while (ConnectionEntry* victim = bestIdle(registry, most)) {
    boost::system::error_code ec;
    // Bytes already waiting are a request on its way: that connection is not idle any more
    // (its read completes next), so another one goes.
    if (victim->socket_->available(ec) > 0 || ec) {
      registry.setIdle(*victim, false);
      continue;
    }
    victim->evicted = true;  // its release() ends the eviction
    registry.setIdle(*victim, false);
    victim->socket_->close(ec);
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = lastEvictionLog_.load();
    if (now - last >= std::chrono::nanoseconds(timeouts::kShareLogInterval).count() &&
        lastEvictionLog_.compare_exchange_strong(last, now)) {
      log.print("WARN: {} connections open, the cap; closing idle ones for new clients, first of the addresses "
                "holding the most",
                maxConnections);
    }
    return true;
  }
  endEviction();
  return false;
}

bool ConnectionRegistry::anyIdle() const {
  return std::any_of(loops.begin(), loops.end(), [](const LoopRegistry& loop) { return loop.idleCount() > 0; });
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
  while (connections.accepting > 0 || !connections.empty()) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    connections.expireBefore(std::chrono::steady_clock::now());
  }
}

}  // namespace quellhaven::http

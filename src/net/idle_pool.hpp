// IdlePool: the idle keep-alive connections of one client (store, Redis), each reused only
// while fresh and quiet. Used by store::HttpClient and redis::RedisClient.
#pragma once

#include "net/connection_options.hpp"
#include "net/stream.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quellhaven::net {

// `Connection` holds its connection in a public member `net::Stream stream`. Safe from any
// number of threads; the lock is never held while a connection is closed.
template <class Connection>
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kUncheckedIdle{2};

  explicit IdlePool(const ConnectionOptions& options)
      : idleLifetime_(options.idleLifetime), maxIdle_(options.maxIdleConnections) {}

  // The most recently returned connection that is still usable, or null. A connection idle
  // longer than the idle lifetime, or on which anything arrived while it was idle (the peer
  // closed it, or sent bytes nothing asked for), is closed instead. A connection back for less
  // than kUncheckedIdle is not looked at: a close landing in so short a pause is no likelier
  // than one landing between the look and the next send, and under load most connections come
  // back within microseconds, each look costing a system call.
  std::unique_ptr<Connection> take() {
    std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
    std::unique_ptr<Connection> found;
    // A connection idle for long may have been dropped silently by a NAT or load balancer on
    // the way; using it would cost a whole time-out.
    const Clock::time_point now = Clock::now();
    const Clock::time_point freshSince = now - idleLifetime_;
    const Clock::time_point justNow = now - kUncheckedIdle;
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty() && !found) {
        auto candidate = std::move(idle_.back());
        idle_.pop_back();
        const bool fresh = candidate.since >= freshSince;
        if (fresh && (candidate.since >= justNow || candidate.connection->stream.quiet())) {
          found = std::move(candidate.connection);
        } else {
          stale.push_back(std::move(candidate.connection));
        }
      }
    }
    return found;
  }

  // Keeps `connection` (which must have no answer left unread) for reuse; when the pool is
  // full, its oldest connection is closed.
  void put(std::unique_ptr<Connection> connection) {
    Entry entry{Clock::now(), std::move(connection)};
    Entry oldest;  // closed after the lock is released
    std::lock_guard lock(mu_);
    if (maxIdle_ == 0) {
      oldest = std::move(entry);
      return;
    }
    if (idle_.size() >= maxIdle_) {
      oldest = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(entry));
  }

  // Connections held now, usable or not.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  struct Entry {
    Clock::time_point since{};  // when it came back
    std::unique_ptr<Connection> connection;
  };

  const Clock::duration idleLifetime_;
  const std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<Entry> idle_;  // guarded by mu_; newest last
};

}  // namespace quellhaven::net

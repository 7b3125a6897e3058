// The settings of every outbound connection (store, Redis, mail server): per-phase time-outs,
// the idle pool's limits and the answer size cap. Each client holds one; defaults are the store's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quellhaven::net {

struct ConnectionOptions {
  // Longest name lookup; zero: bounded only by the operation's own deadline.
  std::chrono::milliseconds lookupTimeout{0};
  // Longest TCP connect; zero: bounded only by the operation's own deadline.
  std::chrono::milliseconds connectTimeout{0};
  // Longest TLS handshake; zero: bounded only by the operation's own deadline.
  std::chrono::milliseconds handshakeTimeout{0};
  // A pooled connection idle longer than this is closed instead of reused: NATs and load
  // balancers drop quiet connections without telling either end.
  std::chrono::milliseconds idleLifetime{30000};
  // Idle connections kept for reuse; the oldest is closed when one more comes back. Below the
  // number a busy moment needs, every burst closes connections only to open new ones.
  std::size_t maxIdleConnections = 256;
  // Answers larger than this fail instead of filling memory.
  std::uint64_t maxAnswerBytes = std::uint64_t{64} << 20;
};

}  // namespace quellhaven::net

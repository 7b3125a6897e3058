// The spool worker's back-off: doubling steps, capped, with equal jitter.
#include "spool/backoff.hpp"

#include <algorithm>
#include <memory>
#include <random>

namespace quellhaven::spool {

Backoff::Backoff(std::function<double()> random, std::chrono::milliseconds first, std::chrono::milliseconds cap)
    : random_(std::move(random)), first_(first), cap_(cap) {
  if (!random_) {
    // std::function needs a copyable callable, so the engine sits behind a shared pointer; copies
    // of the function then draw from one sequence instead of repeating each other's numbers.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    random_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
}

std::chrono::milliseconds setAsidePause(int tries) {
  std::chrono::milliseconds step = kFirstSetAside;
  // Stopping at the cap keeps a large count from overflowing the step. Try 3 gives 40 s; try 7
  // reaches 640 s and is cut to 600 s below.
  for (int i = 1; i < tries && step < kMaxSetAside; ++i) step *= 2;
  return std::min(step, kMaxSetAside);
}

std::chrono::milliseconds Backoff::next() {
  ++failures_;
  std::chrono::milliseconds step = first_;
  for (int i = 1; i < failures_ && step < cap_; ++i) step *= 2;
  step = std::min(step, cap_);
  const double share = std::clamp(random_(), 0.0, 1.0);
  // With the default settings the third failure has a step of 4000 ms; a share of 0.5 gives 2000 +
  // 1000 = 3000 ms.
  return step / 2 + std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(step.count() / 2) * share));
}

}  // namespace quellhaven::spool

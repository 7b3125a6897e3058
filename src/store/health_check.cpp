// StoreHealth: the store's health request, single-flight and reused for a moment.
#include "store/health_check.hpp"

#include "base/timeouts.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace quellhaven::store {

namespace asio = boost::asio;

StoreHealth::StoreHealth(PBClient& store) : store_(store), memory_(std::make_shared<Memory>()) {}

// Returns a copy made under the lock, so the caller can read it while another run replaces the
// stored outcome.
std::optional<StoreHealth::Outcome> StoreHealth::recent() const {
  std::lock_guard lock(memory_->mu);
  if (memory_->last && Clock::now() - memory_->last->at < timeouts::kStoreHealthReuse) return memory_->last;
  return std::nullopt;
}

base::Result<void> StoreHealth::resultOf(const Outcome& outcome) {
  if (outcome.error) return *outcome.error;
  return {};
}

asio::awaitable<base::Result<void>> StoreHealth::check(base::Context context) {
  if (auto known = recent()) co_return resultOf(*known);

  const Clock::time_point runDeadline = Clock::now() + timeouts::kHealth;
  PBClient& store = store_;
  std::shared_ptr<Memory> memory = memory_;
  // Captures the shared memory by value and not `this`, so a run that outlives the object still
  // has somewhere to write. The store is held by reference.
  auto work = [&store, memory, runDeadline]() -> asio::awaitable<base::Result<Unit>> {
    {
      // A run that ended just before this one started has answered already.
      std::lock_guard lock(memory->mu);
      if (memory->last && Clock::now() - memory->last->at < timeouts::kStoreHealthReuse) {
        if (memory->last->error) co_return *memory->last->error;
        co_return Unit{};
      }
    }
    // Gives the request what is left until runDeadline, not a fresh timeout. The background
    // context keeps one caller's shorter deadline from cutting the run for the others.
    auto answer = co_await store.checkHealth(base::Context::background().withTimeout(runDeadline - Clock::now()));
    // Cancelled: every caller left, and none learnt anything about the store.
    if (!answer && answer.error().code == asio::error::operation_aborted) co_return answer.error();
    // Failures are remembered like successes, so a store that is down is not asked more often than
    // a healthy one.
    Outcome outcome{Clock::now(), answer ? std::nullopt : std::optional<base::Error>(answer.error())};
    {
      // The lock is taken again only after the request: it is never held across a co_await.
      std::lock_guard lock(memory->mu);
      memory->last = outcome;
    }
    if (outcome.error) co_return *outcome.error;
    co_return Unit{};
  };
  auto gaveUp = [](boost::system::error_code why) {
    if (why == boost::beast::error::timeout) {
      return base::Error{"pocketbase health: timeout waiting for the check", why};
    }
    return base::Error::fromCode(why);
  };
  // The constant key puts all checks on one flight. The caller's deadline bounds its own wait,
  // runDeadline the shared run.
  auto shared = co_await flight_.run(0, context.deadline(), runDeadline, std::move(work), std::move(gaveUp));
  if (!shared) co_return shared.error();
  co_return base::Result<void>{};
}

}  // namespace quellhaven::store

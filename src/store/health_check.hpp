// StoreHealth: whether the store answers, for /healthz. One GET /api/health at a time, its
// answer shared by every check that comes while it runs and reused for
// timeouts::kStoreHealthReuse after, so a flood of checks costs the store about one request a
// second. Safe from any thread.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/single_flight.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace quellhaven::store {

class StoreHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // `store` must outlive the object.
  explicit StoreHealth(PBClient& store);

  // Success when the store answered its health request with a 2xx, now or within the reuse
  // interval. The request runs to its own deadline (timeouts::kHealth from its start) whoever
  // stops waiting; a caller waits until its context's deadline or its cancellation. Errors: the
  // store's ("pocketbase health: ..."), or "pocketbase health: timeout waiting for the check"
  // (code timeout) / operation_aborted when this caller gave up. The context is copied at the
  // call.
  boost::asio::awaitable<base::Result<void>> check(base::Context context);

 private:
  struct Outcome {
    Clock::time_point at;
    std::optional<base::Error> error;  // none: healthy
  };
  struct Unit {};

  // The last outcome when it is younger than the reuse interval.
  std::optional<Outcome> recent() const;
  static base::Result<void> resultOf(const Outcome& outcome);

  PBClient& store_;
  // Shared with the running request, which may end after the object is gone.
  struct Memory {
    mutable std::mutex mu;
    std::optional<Outcome> last;
  };
  std::shared_ptr<Memory> memory_;
  base::SingleFlight<int, Unit> flight_;
};

}  // namespace quellhaven::store

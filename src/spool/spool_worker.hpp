// SpoolWorker: the background task that delivers the spool's reports to the store, oldest
// first, retrying transient failures after a back-off and moving refusals to the dead letters.
// Built by the Spool (spool.hpp); its rounds are driven directly by tests.
#pragma once

#include "base/logger.hpp"
#include "spool/backoff.hpp"
#include "spool/delivery.hpp"
#include "spool/spool_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace quellhaven::spool {

// Reports read from the queue per round without batches, and how many installations are
// written at once: enough to keep a store busy, few enough not to crowd out live traffic.
inline constexpr std::size_t kRoundSize = 64;
inline constexpr std::size_t kParallelInstallations = 16;
// Batches sent side by side in a round with batches: one at a time leaves the store idle
// while the answer travels and the spool settles.
inline constexpr std::size_t kParallelBatches = 8;

// What one round did.
struct RoundResult {
  std::size_t delivered = 0;
  std::size_t refused = 0;
  std::size_t retried = 0;  // left queued after a transient failure (or behind one)
  bool rateLimited = false;  // some of those because the store's rate limiter refused them
  bool empty() const { return delivered + refused + retried == 0; }
};

// The oldest reports as at most `count` batches of at most `limit` (≥ 1) to send side by side:
// each installation's reports (at most `limit` of them) in one batch, installations placed in
// the order of their oldest report into the first batch with room, each batch in queue order.
// An installation that fits in no batch waits for the next round, as do its reports past the
// limit; the first installation always fits.
std::vector<std::vector<const SpoolEntry*>> packBatches(const std::vector<SpoolEntry>& entries, std::size_t limit,
                                                        std::size_t count);

class SpoolWorker {
 public:
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  // Everything runs on `executor` (one thread). `sleep` waits out a back-off (a timer on the
  // executor when empty; stop() cuts that one short). References must outlive the worker.
  SpoolWorker(SpoolStore& store, Delivery& delivery, base::Logger& log, boost::asio::any_io_executor executor,
              Backoff backoff = Backoff(), Sleep sleep = {});

  // Starts the delivery loop: rounds while reports are queued, back-off after a round that
  // met a transient failure, an idle wait (no polling) until notify() when the queue is empty.
  void start();
  // Wakes an idle loop: new reports are queued. Safe from any thread.
  void notify();
  // Ends the loop after the round under way (no new round, no back-off waited out); returns
  // once it has ended. Call on the executor.
  boost::asio::awaitable<void> stop();

  // One round: the oldest reports, each installation's reports in order (several
  // installations at once, or in batches when the delivery takes them), then one settlement
  // of what was delivered or refused. A transient failure leaves that report and every later
  // one of its installation queued. Refusals are logged once each.
  boost::asio::awaitable<RoundResult> runRound();

  // The pause after a round with a transient failure, or zero after a clean one: the back-off's
  // next step (back at its first when the round was rate limited yet delivered some), or longer
  // when the store asked to be left alone for longer (Retry-After).
  std::chrono::milliseconds pauseAfter(const RoundResult& round);

 private:
  struct Outcomes;
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> deliverChains(const std::vector<SpoolEntry>& entries, Outcomes& outcomes);
  boost::asio::awaitable<void> deliverBatches(std::vector<std::vector<const SpoolEntry*>> batches, Outcomes& outcomes);
  boost::asio::awaitable<bool> deliverRun(std::vector<const SpoolEntry*> run, Outcomes& outcomes);
  boost::asio::awaitable<void> defaultSleep(std::chrono::milliseconds pause);

  SpoolStore& store_;
  Delivery& delivery_;
  base::Logger& log_;
  boost::asio::any_io_executor executor_;
  Backoff backoff_;
  Sleep sleep_;
  boost::asio::steady_timer idle_;
  boost::asio::steady_timer pause_;
  boost::asio::steady_timer stopped_;
  bool wakePending_ = false;
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace quellhaven::spool

// SpoolWorker: the background task that delivers the spool's reports to the store, oldest
// first. A store that fails everything makes the whole queue wait out a back-off; a report that
// fails while the store takes others is set aside on its own; refusals go to the dead letters.
// Built by the Spool (spool.hpp); its rounds are driven directly by tests.
#pragma once

#include "base/logger.hpp"
#include "spool/backoff.hpp"
#include "spool/capped_log.hpp"
#include "spool/delivery.hpp"
#include "spool/spool_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quellhaven::spool {

// Reports read from the queue per round without batches, and how many installations are
// written at once: enough to keep a store busy, few enough not to crowd out live traffic.
inline constexpr std::size_t kRoundSize = 64;
inline constexpr std::size_t kParallelInstallations = 16;
// Batches sent side by side in a round with batches: one at a time leaves the store idle
// while the answer travels and the spool settles.
inline constexpr std::size_t kParallelBatches = 8;

// Called with a delivered report's record "created" (PocketBase's text, "2006-01-02
// 15:04:05.000Z") when the store's answer named it, on the worker's executor.
using RecordWritten = std::function<void(std::string_view created)>;

// What one round did.
struct RoundResult {
  std::size_t delivered = 0;
  std::size_t refused = 0;
  std::size_t retried = 0;   // left queued after a transient failure (or behind one), set aside or not
  std::size_t setAside = 0;  // of those, set aside on their own while the store took others
  bool rateLimited = false;  // some of those because the store's rate limiter refused them
  bool empty() const { return delivered + refused + retried == 0; }
};

// The oldest reports as at most `count` batches of at most `limit` (≥ 1) to send side by side:
// each installation's reports (at most `limit` of them) in one batch, installations placed in
// the order of their oldest report into the first batch with room, each batch in queue order.
// An installation that fits in no batch waits for the next round, as do its reports past the
// limit; the first installation always fits.
std::vector<std::vector<const SpoolEntry*>> packBatches(const std::vector<const SpoolEntry*>& entries,
                                                        std::size_t limit, std::size_t count);
std::vector<std::vector<const SpoolEntry*>> packBatches(const std::vector<SpoolEntry>& entries, std::size_t limit,
                                                        std::size_t count);

class SpoolWorker {
 public:
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Everything runs on `executor` (one thread). `sleep` waits out a pause (a timer on the
  // executor when empty; stop() cuts that one short); `clock` paces rounds and the capped log
  // lines (steady_clock::now when empty). Set-aside times are the store's clock
  // (SpoolStore::nowMs). References must outlive the worker.
  SpoolWorker(SpoolStore& store, Delivery& delivery, base::Logger& log, boost::asio::any_io_executor executor,
              Backoff backoff = Backoff(), Sleep sleep = {}, Clock clock = {});

  // Who hears of each record written (nobody when empty). Set before start().
  void setRecordWritten(RecordWritten hook) { recordWritten_ = std::move(hook); }

  // Starts the delivery loop: rounds while reports are due, a pause after a round that met a
  // transient failure, an idle wait (no polling) until notify() or the first set-aside report
  // is due when none is.
  void start();
  // Wakes an idle loop: new reports are queued. Safe from any thread.
  void notify();
  // Ends the loop after the round under way (no new round, no back-off waited out); returns
  // once it has ended. Call on the executor.
  boost::asio::awaitable<void> stop();

  // One round: the oldest due reports, each installation's reports in order (several
  // installations at once, or in batches when the delivery takes them), then one settlement.
  // A transient failure leaves that report and every later one of its installation queued;
  // when the round stored or refused others, the report is set aside (kFirstSetAside doubling
  // per try) or, at its kDeadLetterTries-th such try, moved to the dead letters. A rate
  // limit (429) never sets a report aside. A batch that fails as a whole sends its reports
  // one by one in the next rounds, so one the store keeps failing cannot hold the others.
  // Refusals and set-asides are logged through CappedLog.
  boost::asio::awaitable<RoundResult> runRound();

  // The pause after a round: the back-off's next step when the store failed the round as a
  // whole. Rounds after a rate limit (429) are paced: each waits for what is left of
  // kRateLimitedRoundInterval since the previous one began; a round the limiter refused whole
  // waits the back-off's next step if longer, at most kMaxRateLimitedPause. Longer when the
  // store asked to be left alone for longer (Retry-After). After a clean round, or one whose
  // failures were set aside, none (but the pacing).
  std::chrono::milliseconds pauseAfter(const RoundResult& round);

  // How many batches go at once: kParallelBatches, fewer after the rate limiter refused some.
  std::size_t batchesAtOnce() const { return batchesAtOnce_; }

 private:
  struct Outcomes;
  struct Settlement;
  RoundResult judge(const std::vector<SpoolEntry>& entries, const std::unordered_set<std::int64_t>& waiting,
                    Outcomes& outcomes, Settlement& settlement);
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> deliverChains(const std::vector<const SpoolEntry*>& entries, Outcomes& outcomes);
  boost::asio::awaitable<void> deliverBatches(std::vector<std::vector<const SpoolEntry*>> batches, Outcomes& outcomes);
  boost::asio::awaitable<void> deliverRun(std::vector<const SpoolEntry*> run, Outcomes& outcomes);
  boost::asio::awaitable<void> deliverAlone(const SpoolEntry& entry, Outcomes& outcomes);
  boost::asio::awaitable<void> defaultSleep(std::chrono::milliseconds pause);
  boost::asio::awaitable<void> waitIdle();
  // Whether an earlier try of `entry` may have been carried out without an answer: it failed
  // in this process, was set aside, or was queued before this process started.
  store::WriteTry tryOf(const SpoolEntry& entry) const;
  void throttle(const Outcomes& outcomes);

  SpoolStore& store_;
  Delivery& delivery_;
  base::Logger& log_;
  boost::asio::any_io_executor executor_;
  Backoff backoff_;
  Sleep sleep_;
  Clock clock_;
  CappedLog refusals_;
  CappedLog setAsides_;
  RecordWritten recordWritten_;
  boost::asio::steady_timer idle_;
  boost::asio::steady_timer pause_;
  boost::asio::steady_timer stopped_;
  bool wakePending_ = false;
  bool stopping_ = false;
  bool running_ = false;

  std::int64_t startedMs_;  // the store's clock when the worker was built
  std::unordered_set<std::int64_t> triedBefore_;  // seqs whose last try failed transiently
  std::unordered_set<std::int64_t> suspects_;     // seqs of batches that failed as a whole
  std::size_t batchesAtOnce_ = kParallelBatches;
  bool paced_ = false;  // rounds at most one per kRateLimitedRoundInterval, since a rate limit
  int cleanRounds_ = 0;
  std::chrono::steady_clock::time_point roundStarted_{};
};

}  // namespace quellhaven::spool

// The spool's delivery loop: rounds of the oldest reports, per-installation order, batches
// split around the report that failed them, back-off after transient failures.
#include "spool/spool_worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace quellhaven::spool {
namespace {
namespace asio = boost::asio;

// A timer that never fires by itself: cancelled to wake whoever waits on it.
asio::awaitable<void> waitCancelled(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::vector<std::vector<const SpoolEntry*>> packBatches(const std::vector<SpoolEntry>& entries, std::size_t limit,
                                                        std::size_t count) {
  // Each installation's reports, installations in the order of their oldest report.
  std::vector<std::vector<const SpoolEntry*>> chains;
  std::unordered_map<std::string_view, std::size_t> chainOf;
  for (const SpoolEntry& entry : entries) {
    auto [at, added] = chainOf.try_emplace(entry.randomID, chains.size());
    if (added) chains.emplace_back();
    chains[at->second].push_back(&entry);
  }
  std::vector<std::vector<const SpoolEntry*>> batches;
  for (auto& chain : chains) {
    // The reports past a batch's worth wait; the earlier ones are delivered first anyway.
    if (chain.size() > limit) chain.resize(limit);
    auto fits = std::find_if(batches.begin(), batches.end(),
                             [&](const auto& batch) { return batch.size() + chain.size() <= limit; });
    if (fits == batches.end()) {
      if (batches.size() >= count) continue;
      fits = batches.emplace(batches.end());
    }
    fits->insert(fits->end(), chain.begin(), chain.end());
  }
  for (auto& batch : batches) {
    std::sort(batch.begin(), batch.end(), [](const SpoolEntry* a, const SpoolEntry* b) { return a->seq < b->seq; });
  }
  return batches;
}

// The attempt of each report tried this round, by its place in the queue.
struct SpoolWorker::Outcomes {
  std::unordered_map<std::int64_t, Attempt> bySeq;
  std::string firstRetryCause;
  bool rateLimited = false;

  void record(const SpoolEntry& entry, Attempt attempt) {
    if (attempt.verdict == Verdict::retry && firstRetryCause.empty()) firstRetryCause = attempt.answer;
    rateLimited = rateLimited || attempt.rateLimited;
    bySeq[entry.seq] = std::move(attempt);
  }
};

SpoolWorker::SpoolWorker(SpoolStore& store, Delivery& delivery, base::Logger& log, asio::any_io_executor executor,
                         Backoff backoff, Sleep sleep)
    : store_(store),
      delivery_(delivery),
      log_(log),
      executor_(executor),
      backoff_(std::move(backoff)),
      sleep_(std::move(sleep)),
      idle_(executor),
      pause_(executor),
      stopped_(executor) {
  if (!sleep_) sleep_ = [this](std::chrono::milliseconds pause) { return defaultSleep(pause); };
}

void SpoolWorker::start() {
  running_ = true;
  asio::co_spawn(executor_, loop(), asio::detached);
}

void SpoolWorker::notify() {
  asio::post(executor_, [this] {
    wakePending_ = true;
    idle_.cancel();
  });
}

asio::awaitable<void> SpoolWorker::stop() {
  stopping_ = true;
  idle_.cancel();
  pause_.cancel();
  if (running_) co_await waitCancelled(stopped_);
}

asio::awaitable<void> SpoolWorker::defaultSleep(std::chrono::milliseconds pause) {
  pause_.expires_after(pause);
  co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> SpoolWorker::loop() {
  int failedRounds = 0;
  while (!stopping_) {
    RoundResult round = co_await runRound();
    if (stopping_) break;
    if (round.empty()) {
      if (!wakePending_) co_await waitCancelled(idle_);
      continue;
    }
    std::chrono::milliseconds pause = pauseAfter(round);
    if (pause.count() == 0) {
      if (failedRounds > 0) log_.print("INFO: spool delivery resumed after {} failed rounds", failedRounds);
      failedRounds = 0;
      continue;
    }
    ++failedRounds;
    co_await sleep_(pause);
  }
  running_ = false;
  stopped_.cancel();
}

std::chrono::milliseconds SpoolWorker::pauseAfter(const RoundResult& round) {
  if (round.retried == 0) {
    backoff_.reset();
    return std::chrono::milliseconds(0);
  }
  // A store shedding load while it takes some reports is busy, not down: no longer and longer
  // pauses for it.
  if (round.rateLimited && round.delivered > 0) backoff_.reset();
  std::chrono::milliseconds pause = backoff_.next();
  const auto asked = delivery_.notBefore() - std::chrono::steady_clock::now();
  if (asked > pause) pause = std::chrono::ceil<std::chrono::milliseconds>(asked);
  return pause;
}

asio::awaitable<RoundResult> SpoolWorker::runRound() {
  const std::size_t batchLimit = delivery_.batchLimit();
  // Reports queued from here on wake the loop again, should this round find none.
  wakePending_ = false;
  auto read = co_await store_.oldest(batchLimit > 1 ? batchLimit * kParallelBatches : kRoundSize);
  if (!read) {
    log_.print("ERROR: {}", read.error().message);
    co_return RoundResult{0, 0, 1};
  }
  const std::vector<SpoolEntry>& entries = *read;
  if (entries.empty()) co_return RoundResult{};

  Outcomes outcomes;
  std::unordered_set<std::int64_t> waiting;  // read but left for the next round, as if unread
  if (batchLimit > 1) {
    auto batches = packBatches(entries, batchLimit, kParallelBatches);
    std::unordered_set<std::int64_t> taken;
    for (const auto& batch : batches) {
      for (const SpoolEntry* entry : batch) taken.insert(entry->seq);
    }
    for (const SpoolEntry& entry : entries) {
      if (!taken.contains(entry.seq)) waiting.insert(entry.seq);
    }
    co_await deliverBatches(std::move(batches), outcomes);
  } else {
    co_await deliverChains(entries, outcomes);
  }

  RoundResult result;
  std::vector<std::int64_t> delivered;
  std::vector<Refusal> refused;
  for (const SpoolEntry& entry : entries) {
    if (waiting.contains(entry.seq)) continue;
    auto found = outcomes.bySeq.find(entry.seq);
    if (found == outcomes.bySeq.end() || found->second.verdict == Verdict::retry) {
      ++result.retried;
    } else if (found->second.verdict == Verdict::delivered) {
      delivered.push_back(entry.seq);
    } else {
      log_.print("WARN: report {} refused by the store, kept in the dead letters: {}", entry.randomID,
                 found->second.answer);
      refused.push_back(Refusal{entry.seq, std::move(found->second.answer)});
    }
  }
  result.delivered = delivered.size();
  result.refused = refused.size();
  result.rateLimited = outcomes.rateLimited;
  if (result.retried > 0 && backoff_.failures() == 0) {
    log_.print("WARN: spool delivery failed, {} reports stay queued and are tried again: {}", result.retried,
               outcomes.firstRetryCause);
  }
  if (!delivered.empty() || !refused.empty()) {
    auto settled = co_await store_.settle(std::move(delivered), std::move(refused));
    if (!settled) {
      // Delivered reports stay queued and are delivered again: a repeat changes nothing.
      log_.print("ERROR: {}", settled.error().message);
      result.retried += result.delivered + result.refused;
    }
  }
  co_return result;
}

asio::awaitable<void> SpoolWorker::deliverChains(const std::vector<SpoolEntry>& entries, Outcomes& outcomes) {
  // One chain per installation, in queue order; the chains go side by side.
  std::vector<std::vector<const SpoolEntry*>> chains;
  std::map<std::string_view, std::size_t> chainOf;
  for (const SpoolEntry& entry : entries) {
    auto [at, added] = chainOf.try_emplace(entry.randomID, chains.size());
    if (added) chains.emplace_back();
    chains[at->second].push_back(&entry);
  }
  struct Shared {
    std::size_t next = 0;
    std::size_t running = 0;
    asio::steady_timer done;
    explicit Shared(asio::any_io_executor executor) : done(executor) {}
  };
  auto shared = std::make_shared<Shared>(executor_);
  auto lane = [this, &chains, &outcomes, shared]() -> asio::awaitable<void> {
    while (shared->next < chains.size()) {
      const auto& chain = chains[shared->next++];
      for (const SpoolEntry* entry : chain) {
        Attempt attempt = co_await delivery_.deliverOne(*entry);
        const bool again = attempt.verdict == Verdict::retry;
        outcomes.record(*entry, std::move(attempt));
        if (again) break;  // the installation's later reports wait behind this one
      }
    }
    if (--shared->running == 0) shared->done.cancel();
  };
  const std::size_t lanes = std::min(kParallelInstallations, chains.size());
  shared->running = lanes;
  shared->done.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < lanes; ++i) asio::co_spawn(executor_, lane(), asio::detached);
  // co_spawn starts a lane at once on this thread: one that never had to wait is done already.
  if (shared->running > 0) co_await shared->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> SpoolWorker::deliverBatches(std::vector<std::vector<const SpoolEntry*>> batches,
                                                  Outcomes& outcomes) {
  if (batches.size() == 1) {
    co_await deliverRun(std::move(batches.front()), outcomes);
    co_return;
  }
  // No installation is in two batches, so they may go in any order.
  struct Shared {
    std::size_t running = 0;
    asio::steady_timer done;
    explicit Shared(asio::any_io_executor executor) : done(executor) {}
  };
  auto shared = std::make_shared<Shared>(executor_);
  shared->running = batches.size();
  shared->done.expires_at(asio::steady_timer::time_point::max());
  for (auto& batch : batches) {
    asio::co_spawn(
        executor_,
        [this, run = std::move(batch), &outcomes, shared]() mutable -> asio::awaitable<void> {
          co_await deliverRun(std::move(run), outcomes);
          if (--shared->running == 0) shared->done.cancel();
        },
        asio::detached);
  }
  if (shared->running > 0) co_await shared->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> SpoolWorker::deliverRun(std::vector<const SpoolEntry*> run, Outcomes& outcomes) {
  if (run.empty()) co_return true;
  auto one = [&](const SpoolEntry& entry) -> asio::awaitable<bool> {
    Attempt attempt = co_await delivery_.deliverOne(entry);
    const bool ok = attempt.verdict != Verdict::retry;
    outcomes.record(entry, std::move(attempt));
    co_return ok;
  };
  if (run.size() == 1) co_return co_await one(*run.front());

  BatchAttempt batch = co_await delivery_.deliverBatch(run);
  switch (batch.kind) {
    case BatchAttempt::Kind::stored:
      for (const SpoolEntry* entry : run) outcomes.record(*entry, Attempt{Verdict::delivered, {}});
      co_return true;
    case BatchAttempt::Kind::retry:
      outcomes.record(*run.front(), Attempt{Verdict::retry, std::move(batch.answer)});
      co_return false;
    case BatchAttempt::Kind::rateLimited:
      // The whole batch waits: sending its parts apart would only meet the same limit sooner.
      outcomes.record(*run.front(), Attempt{Verdict::retry, std::move(batch.answer), true});
      co_return false;
    case BatchAttempt::Kind::itemFailed:
      if (batch.index < run.size()) break;
      [[fallthrough]];
    case BatchAttempt::Kind::unusable:
      // The delivery says so in the log, and sends no batch for a while.
      for (const SpoolEntry* entry : run) {
        if (!co_await one(*entry)) co_return false;
      }
      co_return true;
  }
  // The batch was undone because of one report: an "installing" report whose record exists
  // is stored as it is, and the rest go again; any other goes alone, between the reports
  // before it and those after it, so each installation keeps its order.
  const std::size_t failed = batch.index;
  if (batch.alreadyStored) {
    outcomes.record(*run[failed], Attempt{Verdict::delivered, {}});
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(failed));
    co_return co_await deliverRun(std::move(run), outcomes);
  }
  std::vector<const SpoolEntry*> before(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(failed));
  std::vector<const SpoolEntry*> after(run.begin() + static_cast<std::ptrdiff_t>(failed) + 1, run.end());
  if (!co_await deliverRun(std::move(before), outcomes)) co_return false;
  if (!co_await one(*run[failed])) co_return false;
  co_return co_await deliverRun(std::move(after), outcomes);
}

}  // namespace quellhaven::spool

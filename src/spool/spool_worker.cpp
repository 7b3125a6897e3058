// The spool's delivery loop: rounds of the oldest due reports, per-installation order, batches
// split around the report that failed them, reports the store keeps failing set aside on their
// own, a back-off when the store fails everything, pacing after its rate limiter refused some.
#include "spool/spool_worker.hpp"

#include "base/timeouts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

namespace quellhaven::spool {
namespace {
namespace asio = boost::asio;
using std::chrono::steady_clock;

// A timer that never fires by itself: cancelled to wake whoever waits on it.
asio::awaitable<void> waitCancelled(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::vector<const SpoolEntry*> pointersTo(const std::vector<SpoolEntry>& entries) {
  std::vector<const SpoolEntry*> pointers;
  pointers.reserve(entries.size());
  for (const SpoolEntry& entry : entries) pointers.push_back(&entry);
  return pointers;
}

}  // namespace

std::vector<std::vector<const SpoolEntry*>> packBatches(const std::vector<const SpoolEntry*>& entries,
                                                        std::size_t limit, std::size_t count) {
  // Each installation's reports, installations in the order of their oldest report.
  std::vector<std::vector<const SpoolEntry*>> chains;
  std::unordered_map<std::string_view, std::size_t> chainOf;
  for (const SpoolEntry* entry : entries) {
    auto [at, added] = chainOf.try_emplace(entry->randomID, chains.size());
    if (added) chains.emplace_back();
    chains[at->second].push_back(entry);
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

std::vector<std::vector<const SpoolEntry*>> packBatches(const std::vector<SpoolEntry>& entries, std::size_t limit,
                                                        std::size_t count) {
  return packBatches(pointersTo(entries), limit, count);
}

// What a round hands to the settlement, and the records written meanwhile.
struct SpoolWorker::Settlement {
  std::vector<std::int64_t> delivered;
  std::vector<Refusal> refused;
  std::vector<SetAside> setAside;
  std::vector<std::string> written;  // the records' "created" for the hook
};

// What became of each report tried this round, by its place in the queue.
struct SpoolWorker::Outcomes {
  std::unordered_map<std::int64_t, Attempt> bySeq;
  // Installations with a report that failed this round: their later reports wait behind it.
  std::unordered_set<std::string_view> blocked;
  // Reports of batches that failed as a whole: no outcome of their own.
  std::vector<std::int64_t> suspects;
  std::string firstRetryCause;
  bool rateLimited = false;
  std::size_t answered = 0;  // reports the store stored or refused: it is up
  std::size_t storedBatches = 0;

  void failed(std::string_view cause) {
    if (firstRetryCause.empty()) firstRetryCause = cause;
  }
  void record(const SpoolEntry& entry, Attempt attempt) {
    if (attempt.verdict == Verdict::retry) {
      failed(attempt.answer);
      blocked.insert(entry.randomID);
    } else {
      ++answered;
    }
    rateLimited = rateLimited || attempt.rateLimited;
    bySeq[entry.seq] = std::move(attempt);
  }
  void suspect(const std::vector<const SpoolEntry*>& run, std::string_view cause) {
    failed(cause);
    for (const SpoolEntry* entry : run) {
      suspects.push_back(entry->seq);
      blocked.insert(entry->randomID);
    }
  }
};

SpoolWorker::SpoolWorker(SpoolStore& store, Delivery& delivery, base::Logger& log, asio::any_io_executor executor,
                         Backoff backoff, Sleep sleep, Clock clock)
    : store_(store),
      delivery_(delivery),
      log_(log),
      executor_(executor),
      backoff_(std::move(backoff)),
      sleep_(std::move(sleep)),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      refusals_(log, clock_,
                "WARN: {} more reports refused by the store in the last minute, kept in the dead letters "
                "(scripts/spool-dead-letters.sh list shows them)"),
      setAsides_(log, clock_, "WARN: {} more reports set aside in the last minute"),
      idle_(executor),
      pause_(executor),
      stopped_(executor),
      startedMs_(store.nowMs()) {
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

asio::awaitable<void> SpoolWorker::waitIdle() {
  // Until new reports come, the first set-aside report is due, or a count of lines is owed.
  steady_clock::time_point until = std::min(refusals_.summaryDue(), setAsides_.summaryDue());
  auto due = co_await store_.nextRetryMs();
  if (due && *due > 0) {
    until = std::min(until, steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(
                                                      0, *due - store_.nowMs())));
  }
  if (wakePending_ || stopping_) co_return;
  idle_.expires_at(until);
  co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> SpoolWorker::loop() {
  int failedRounds = 0;
  while (!stopping_) {
    RoundResult round = co_await runRound();
    if (stopping_) break;
    if (round.empty()) {
      if (!wakePending_) co_await waitIdle();
      refusals_.flush();
      setAsides_.flush();
      continue;
    }
    const bool failed = round.retried > 0 && round.delivered + round.refused == 0;
    if (!failed && failedRounds > 0) {
      log_.print("INFO: spool delivery resumed after {} failed rounds", failedRounds);
      failedRounds = 0;
    }
    if (failed) ++failedRounds;
    std::chrono::milliseconds pause = pauseAfter(round);
    if (pause.count() > 0) co_await sleep_(pause);
  }
  running_ = false;
  stopped_.cancel();
}

std::chrono::milliseconds SpoolWorker::pauseAfter(const RoundResult& round) {
  const bool answered = round.delivered + round.refused > 0;
  // What is left of the pacing interval since the round's first request (none unpaced).
  auto paceLeft = [this] {
    if (!paced_) return std::chrono::milliseconds(0);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(roundStarted_ + kRateLimitedRoundInterval - clock_());
    return std::max(std::chrono::milliseconds(0), left);
  };
  if (round.retried == 0 || (answered && !round.rateLimited)) {
    // Clean, or what failed is set aside or goes alone next: the others flow on at once.
    backoff_.reset();
    return paceLeft();
  }
  std::chrono::milliseconds pause;
  if (round.rateLimited) {
    // A store shedding load is busy, not down: its pace, no slower. While some reports pass,
    // the next round waits for the store's next window; a round refused whole waits longer,
    // up to one of its longest windows.
    if (answered) {
      backoff_.reset();
      pause = paceLeft();
    } else {
      pause = std::max(paceLeft(), std::min(backoff_.next(), kMaxRateLimitedPause));
    }
  } else {
    pause = backoff_.next();
  }
  const auto asked = delivery_.notBefore() - steady_clock::now();
  if (asked > pause) pause = std::chrono::ceil<std::chrono::milliseconds>(asked);
  return pause;
}

store::WriteTry SpoolWorker::tryOf(const SpoolEntry& entry) const {
  const bool repeat = entry.tries > 0 || entry.receivedMs < startedMs_ || triedBefore_.contains(entry.seq);
  return repeat ? store::WriteTry::repeat : store::WriteTry::first;
}

void SpoolWorker::throttle(const Outcomes& outcomes) {
  if (outcomes.rateLimited) {
    if (!paced_) {
      log_.print("WARN: the store's rate limiter refused reports: rounds now start at most one a second{} until "
                 "they pass whole again (exempt the service from PocketBase's rate limits to lift this)",
                 outcomes.storedBatches > 0 ? fmt::format(", {} batches at once", outcomes.storedBatches) : "");
    }
    paced_ = true;
    cleanRounds_ = 0;
    // As many batches as passed fit in the store's window; none passing says nothing of it.
    if (outcomes.storedBatches > 0) batchesAtOnce_ = std::min(batchesAtOnce_, outcomes.storedBatches);
    return;
  }
  if (!paced_ || outcomes.answered == 0) return;
  if (++cleanRounds_ < kCleanRoundsToGrow) return;
  cleanRounds_ = 0;
  if (batchesAtOnce_ < kParallelBatches) {
    ++batchesAtOnce_;
  } else {
    paced_ = false;
  }
}

// What the round's outcomes mean for each report read. Failures of a round in which the store
// stored or refused nothing are the store's: the whole queue waits. Otherwise a failing report
// is set aside, so that the others flow.
RoundResult SpoolWorker::judge(const std::vector<SpoolEntry>& entries, const std::unordered_set<std::int64_t>& waiting,
                               Outcomes& outcomes, Settlement& settlement) {
  std::vector<std::int64_t>& delivered = settlement.delivered;
  std::vector<Refusal>& refused = settlement.refused;
  std::vector<SetAside>& setAside = settlement.setAside;
  std::vector<std::string>& written = settlement.written;
  const bool storeAnswered = outcomes.answered > 0;
  const std::int64_t now = store_.nowMs();
  const std::unordered_set<std::int64_t> suspects(outcomes.suspects.begin(), outcomes.suspects.end());
  RoundResult result;
  auto settled = [this](std::int64_t seq) {
    triedBefore_.erase(seq);
    suspects_.erase(seq);
  };
  for (const SpoolEntry& entry : entries) {
    if (waiting.contains(entry.seq)) continue;
    auto found = outcomes.bySeq.find(entry.seq);
    if (found == outcomes.bySeq.end()) {
      // Behind a failure of its installation, or in a batch that failed as a whole.
      ++result.retried;
      if (suspects.contains(entry.seq)) {
        suspects_.insert(entry.seq);
        triedBefore_.insert(entry.seq);
      }
      continue;
    }
    Attempt& attempt = found->second;
    if (attempt.verdict == Verdict::delivered) {
      delivered.push_back(entry.seq);
      if (!attempt.created.empty()) written.push_back(std::move(attempt.created));
      settled(entry.seq);
      continue;
    }
    if (attempt.verdict == Verdict::refused) {
      refusals_.line(
          fmt::format("WARN: report {} refused by the store, kept in the dead letters: {}", entry.randomID, attempt.answer));
      refused.push_back(Refusal{entry.seq, std::move(attempt.answer)});
      settled(entry.seq);
      continue;
    }
    ++result.retried;
    triedBefore_.insert(entry.seq);
    // A rate limit is the store's pace, never the report's fault.
    if (attempt.rateLimited || !storeAnswered) continue;
    const int tries = entry.tries + 1;
    if (tries >= kDeadLetterTries) {
      --result.retried;
      refusals_.line(fmt::format("WARN: report {} failed {} times while the store took other reports, kept in the "
                                 "dead letters: {}",
                                 entry.randomID, tries, attempt.answer));
      refused.push_back(Refusal{
          entry.seq, fmt::format("{} (failed {} times while the store took other reports)", attempt.answer, tries)});
      settled(entry.seq);
      continue;
    }
    const std::chrono::milliseconds pause = setAsidePause(tries);
    setAsides_.line(fmt::format("WARN: report {} failed while the store took other reports, set aside for {} s (try {} "
                                "of {}): {}",
                                entry.randomID, pause.count() / 1000, tries, kDeadLetterTries, attempt.answer));
    setAside.push_back(SetAside{entry.seq, tries, now + pause.count()});
    ++result.setAside;
  }
  result.delivered = delivered.size();
  result.refused = refused.size();
  result.rateLimited = outcomes.rateLimited;
  return result;
}

asio::awaitable<RoundResult> SpoolWorker::runRound() {
  const std::size_t batchLimit = delivery_.batchLimit();
  // Reports queued from here on wake the loop again, should this round find none.
  wakePending_ = false;
  auto read = co_await store_.oldest(batchLimit > 1 ? batchLimit * batchesAtOnce_ : kRoundSize);
  if (!read) {
    log_.print("ERROR: {}", read.error().message);
    co_return RoundResult{0, 0, 1};
  }
  const std::vector<SpoolEntry>& entries = *read;
  if (entries.empty()) co_return RoundResult{};

  // Pacing counts from the round's first request, as the store's rate windows do.
  roundStarted_ = clock_();
  Outcomes outcomes;
  std::unordered_set<std::int64_t> waiting;  // read but left for the next round, as if unread
  if (batchLimit > 1) {
    // An installation with a report the store failed in a batch, or set aside before, goes
    // report by report: in a batch, one report the store keeps failing holds all the others.
    std::unordered_set<std::string_view> aloneInstallations;
    for (const SpoolEntry& entry : entries) {
      if (entry.tries > 0 || suspects_.contains(entry.seq)) aloneInstallations.insert(entry.randomID);
    }
    std::vector<const SpoolEntry*> alone;
    std::vector<const SpoolEntry*> batched;
    for (const SpoolEntry& entry : entries) {
      if (!aloneInstallations.contains(entry.randomID)) {
        batched.push_back(&entry);
      } else if (alone.size() < kRoundSize) {
        alone.push_back(&entry);
      } else {
        waiting.insert(entry.seq);
      }
    }
    auto batches = packBatches(batched, batchLimit, batchesAtOnce_);
    std::unordered_set<std::int64_t> taken;
    for (const auto& batch : batches) {
      for (const SpoolEntry* entry : batch) taken.insert(entry->seq);
    }
    for (const SpoolEntry* entry : batched) {
      if (!taken.contains(entry->seq)) waiting.insert(entry->seq);
    }
    co_await deliverBatches(std::move(batches), outcomes);
    if (!alone.empty()) co_await deliverChains(alone, outcomes);
  } else {
    const std::vector<const SpoolEntry*> all = pointersTo(entries);
    co_await deliverChains(all, outcomes);
  }

  Settlement settlement;
  RoundResult result = judge(entries, waiting, outcomes, settlement);
  if (result.retried > 0 && outcomes.answered == 0 && backoff_.failures() == 0) {
    log_.print("WARN: spool delivery failed, {} reports stay queued and are tried again: {}", result.retried,
               outcomes.firstRetryCause);
  }
  throttle(outcomes);
  if (!settlement.delivered.empty() || !settlement.refused.empty() || !settlement.setAside.empty()) {
    auto stored = co_await store_.settle(std::move(settlement.delivered), std::move(settlement.refused),
                                         std::move(settlement.setAside));
    if (!stored) {
      // Delivered reports stay queued and are delivered again: a repeat changes nothing.
      log_.print("ERROR: {}", stored.error().message);
      result.retried += result.delivered + result.refused;
    }
  }
  // The records are written whatever the settlement came to.
  if (recordWritten_) {
    for (const std::string& created : settlement.written) recordWritten_(created);
  }
  refusals_.flush();
  setAsides_.flush();
  co_return result;
}

asio::awaitable<void> SpoolWorker::deliverAlone(const SpoolEntry& entry, Outcomes& outcomes) {
  if (outcomes.blocked.contains(entry.randomID)) co_return;  // waits behind its installation's failure
  outcomes.record(entry, co_await delivery_.deliverOne(entry, tryOf(entry)));
}

asio::awaitable<void> SpoolWorker::deliverChains(const std::vector<const SpoolEntry*>& entries, Outcomes& outcomes) {
  // One chain per installation, in queue order; the chains go side by side.
  std::vector<std::vector<const SpoolEntry*>> chains;
  std::map<std::string_view, std::size_t> chainOf;
  for (const SpoolEntry* entry : entries) {
    auto [at, added] = chainOf.try_emplace(entry->randomID, chains.size());
    if (added) chains.emplace_back();
    chains[at->second].push_back(entry);
  }
  struct Shared {
    std::size_t next = 0;
    std::size_t running = 0;
    asio::steady_timer done;
    explicit Shared(asio::any_io_executor executor) : done(executor) {}
  };
  auto shared = std::make_shared<Shared>(executor_);
  auto lane = [this, &chains, &outcomes, shared]() -> asio::awaitable<void> {
    // Once the rate limiter refused one, the next would only meet it too.
    while (shared->next < chains.size() && !outcomes.rateLimited) {
      const auto& chain = chains[shared->next++];
      for (const SpoolEntry* entry : chain) {
        co_await deliverAlone(*entry, outcomes);
        if (outcomes.blocked.contains(entry->randomID)) break;  // the later reports wait behind this one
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
  if (batches.empty()) co_return;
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

asio::awaitable<void> SpoolWorker::deliverRun(std::vector<const SpoolEntry*> run, Outcomes& outcomes) {
  // A report whose installation failed earlier in the round waits behind that failure.
  std::erase_if(run, [&](const SpoolEntry* entry) { return outcomes.blocked.contains(entry->randomID); });
  if (run.empty()) co_return;
  if (run.size() == 1) {
    co_await deliverAlone(*run.front(), outcomes);
    co_return;
  }

  BatchAttempt batch = co_await delivery_.deliverBatch(run);
  switch (batch.kind) {
    case BatchAttempt::Kind::stored:
      ++outcomes.storedBatches;
      for (std::size_t i = 0; i < run.size(); ++i) {
        outcomes.record(*run[i], Attempt{Verdict::delivered, {}, false, i < batch.created.size() ? batch.created[i] : ""});
      }
      co_return;
    case BatchAttempt::Kind::retry:
      // Which report the store failed is not known: they go one by one next time.
      outcomes.suspect(run, batch.answer);
      co_return;
    case BatchAttempt::Kind::rateLimited:
      // The whole batch waits: sending its parts apart would only meet the same limit sooner.
      for (const SpoolEntry* entry : run) outcomes.record(*entry, Attempt{Verdict::retry, batch.answer, true});
      co_return;
    case BatchAttempt::Kind::itemFailed:
      if (batch.index < run.size()) break;
      [[fallthrough]];
    case BatchAttempt::Kind::unusable:
      // The delivery says so in the log, and sends no batch for a while.
      for (const SpoolEntry* entry : run) co_await deliverAlone(*entry, outcomes);
      co_return;
  }
  // The batch was undone because of one report: an "installing" report whose record exists
  // is stored as it is, and the rest go again; any other goes alone, between the reports
  // before it and those after it, so each installation keeps its order.
  const std::size_t failed = batch.index;
  if (batch.alreadyStored) {
    outcomes.record(*run[failed], Attempt{Verdict::delivered, {}});
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(failed));
    co_await deliverRun(std::move(run), outcomes);
    co_return;
  }
  std::vector<const SpoolEntry*> before(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(failed));
  std::vector<const SpoolEntry*> after(run.begin() + static_cast<std::ptrdiff_t>(failed) + 1, run.end());
  co_await deliverRun(std::move(before), outcomes);
  co_await deliverAlone(*run[failed], outcomes);
  co_await deliverRun(std::move(after), outcomes);
}

}  // namespace quellhaven::spool

// The spool worker against a scripted store: transient failures retried after doubling,
// capped pauses (the pauses are recorded, never slept), refusals to the dead letters without
// holding up the reports behind them, each installation's order, batches split around the
// report that failed them, a report the store keeps failing set aside while the others flow,
// rate limits, and the capped log of refusals.
#include "spool/spool_worker.hpp"

#include "support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::spool {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store whose answers the test lists in advance: per report (by its body) a queue of
// verdicts, `delivered` once the list runs out, or a rule for every try; per batch a queue of
// answers, or a rule.
class ScriptedDelivery : public Delivery {
 public:
  std::map<std::string, std::deque<Attempt>> single;
  std::function<std::optional<Attempt>(const SpoolEntry&)> singleRule;
  std::deque<BatchAttempt> batches;
  std::function<std::optional<BatchAttempt>(const std::vector<const SpoolEntry*>&)> batchRule;
  std::size_t limit = 0;
  std::vector<std::string> calls;  // "one:<report>" or "batch:<report>,<report>,..."
  std::vector<store::WriteTry> tries;  // of each "one:" call

  asio::awaitable<Attempt> deliverOne(const SpoolEntry& entry, store::WriteTry attempt) override {
    calls.push_back("one:" + entry.report);
    tries.push_back(attempt);
    if (singleRule) {
      if (auto ruled = singleRule(entry)) co_return *ruled;
    }
    auto& script = single[entry.report];
    if (script.empty()) co_return Attempt{Verdict::delivered, {}, false, "created of " + entry.report};
    Attempt next = script.front();
    script.pop_front();
    co_return next;
  }

  asio::awaitable<BatchAttempt> deliverBatch(const std::vector<const SpoolEntry*>& entries) override {
    std::string call = "batch:";
    for (const SpoolEntry* entry : entries) call += entry->report + (entry == entries.back() ? "" : ",");
    calls.push_back(call);
    if (batchRule) {
      if (auto ruled = batchRule(entries)) co_return *ruled;
    }
    if (batches.empty()) co_return BatchAttempt{BatchAttempt::Kind::stored, 0, false, {}};
    BatchAttempt next = batches.front();
    batches.pop_front();
    co_return next;
  }

  std::size_t batchLimit() const override { return limit; }
  std::chrono::steady_clock::time_point notBefore() const override { return askedUntil; }
  std::chrono::steady_clock::time_point askedUntil{};
};

Attempt retry(std::string cause = "connection refused") { return Attempt{Verdict::retry, std::move(cause)}; }
Attempt refusal(std::string answer) { return Attempt{Verdict::refused, std::move(answer)}; }

class SpoolWorkerTest : public ::testing::Test {
 protected:
  SpoolWorkerTest() {
    char pattern[] = "/tmp/qh-spool-worker-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    auto opened = SpoolStore::open(folder_, std::int64_t{1} << 30, log_.logger(), [this] {
      if (!runningSince_) return nowMs_;
      // The store's clock going on in real time, for the tests of the loop itself.
      return nowMs_ + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            *runningSince_)
                          .count();
    });
    if (!opened) ADD_FAILURE() << opened.error().message;
    store_ = std::move(*opened);
    // Jitter at its top: every pause is the whole step.
    worker_.emplace(*store_, delivery_, log_.logger(), io_.get_executor(), Backoff([] { return 1.0; }),
                    [this](std::chrono::milliseconds pause) -> asio::awaitable<void> {
                      pauses_.push_back(pause);
                      co_return;
                    },
                    [this] { return steadyNow_; });
  }
  ~SpoolWorkerTest() override {
    worker_.reset();
    store_.reset();
    fs::remove_all(folder_);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return testing::runEach(io_, std::move(op), 10s);
  }

  // Queues reports named "<randomID>/<n>".
  void queue(std::initializer_list<std::pair<const char*, const char*>> reports) {
    for (const auto& [randomID, name] : reports) {
      ASSERT_EQ(run(store_->append(randomID, name)), AppendOutcome::stored);
    }
  }

  // One round, then the pause the loop would take after it.
  RoundResult round() {
    RoundResult result = run(worker_->runRound());
    auto pause = worker_->pauseAfter(result);
    if (pause.count() > 0) pauses_.push_back(pause);
    return result;
  }

  // Everything queued with its retry state, set aside or not (read as if all were due).
  std::vector<SpoolEntry> everything() {
    const std::int64_t now = nowMs_;
    nowMs_ = std::numeric_limits<std::int64_t>::max() / 2;
    auto read = run(store_->oldest(1000));
    nowMs_ = now;
    return read ? *read : std::vector<SpoolEntry>{};
  }
  std::vector<std::string> queued() {
    std::vector<std::string> names;
    for (const auto& entry : everything()) names.push_back(entry.report);
    return names;
  }

  std::vector<std::string> logged(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& line : log_.lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Moves both clocks on: set-aside reports fall due, capped log intervals end.
  void later(std::chrono::milliseconds wait) {
    nowMs_ += wait.count();
    steadyNow_ += wait;
  }

  // The reports due now.
  std::vector<SpoolEntry> due() {
    auto read = run(store_->oldest(1000));
    return read ? *read : std::vector<SpoolEntry>{};
  }

  std::int64_t nowMs_ = 1'700'000'000'000;
  std::optional<std::chrono::steady_clock::time_point> runningSince_;
  std::chrono::steady_clock::time_point steadyNow_ = std::chrono::steady_clock::now();
  fs::path folder_;
  testing::CapturingLog log_;
  asio::io_context io_;
  std::unique_ptr<SpoolStore> store_;
  ScriptedDelivery delivery_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::optional<SpoolWorker> worker_;
};

TEST_F(SpoolWorkerTest, TransientFailuresAreRetriedAfterDoublingPausesCappedAtThirtySeconds) {
  queue({{"a", "a/1"}});
  delivery_.single["a/1"] = std::deque<Attempt>(7, retry());
  for (int i = 0; i < 7; ++i) {
    RoundResult result = round();
    EXPECT_EQ(result.retried, 1u);
    EXPECT_EQ(result.delivered, 0u);
  }
  RoundResult last = round();
  EXPECT_EQ(last.delivered, 1u);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_TRUE(queued().empty());
  // One warning for the run of failures, not one per round.
  EXPECT_EQ(logged("WARN: spool delivery failed").size(), 1u);

  // A success resets the back-off: the next failure waits one step again.
  queue({{"b", "b/1"}});
  delivery_.single["b/1"] = {retry()};
  round();
  round();
  EXPECT_EQ(pauses_.back(), 1s);
}

TEST_F(SpoolWorkerTest, ARefusedReportGoesToTheDeadLettersWithoutHoldingUpTheOthers) {
  queue({{"bad", "bad/1"}, {"ok", "ok/1"}, {"bad", "bad/2"}, {"ok", "ok/2"}});
  delivery_.single["bad/1"] = {refusal("pocketbase create failed: 400 Bad Request: {\"data\":{}}")};
  RoundResult result = round();
  EXPECT_EQ(result.delivered, 3u);
  EXPECT_EQ(result.refused, 1u);
  EXPECT_EQ(result.retried, 0u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(store_->counts().deadLetters, 1);
  auto warnings = logged("WARN: report bad refused by the store, kept in the dead letters: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("400 Bad Request"), std::string::npos);
}

TEST_F(SpoolWorkerTest, AnInstallationsReportsAreDeliveredInOrderEvenAcrossRetries) {
  queue({{"x", "x/1"}, {"y", "y/1"}, {"x", "x/2"}, {"y", "y/2"}, {"x", "x/3"}});
  delivery_.single["x/1"] = {retry()};
  RoundResult first = round();
  // x's later reports wait behind x/1; y goes on.
  EXPECT_EQ(first.delivered, 2u);
  EXPECT_EQ(first.retried, 3u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"x/1", "x/2", "x/3"}));
  // x/1 failed while y's reports were stored: x waits out its own pause, not the queue.
  EXPECT_EQ(first.setAside, 1u);
  EXPECT_TRUE(pauses_.empty());
  later(kFirstSetAside);
  round();
  EXPECT_TRUE(queued().empty());
  std::vector<std::string> xCalls;
  for (const auto& call : delivery_.calls) {
    if (call.starts_with("one:x")) xCalls.push_back(call);
  }
  EXPECT_EQ(xCalls, (std::vector<std::string>{"one:x/1", "one:x/1", "one:x/2", "one:x/3"}));
}

TEST_F(SpoolWorkerTest, BatchesAreSplitAroundTheReportThatFailedThem) {
  delivery_.limit = 50;
  const struct {
    const char* name;
    std::vector<BatchAttempt> answers;
    std::vector<Attempt> thirdAlone;  // the answers to e/3 sent alone
    std::vector<std::string> calls;
    std::size_t deadLetters;
  } cases[] = {
      {"an installing report already stored is dropped and the rest sent again",
       {BatchAttempt{BatchAttempt::Kind::itemFailed, 2, true, "400"}},
       {},
       {"batch:e/1,e/2,e/3,e/4,e/5", "batch:e/1,e/2,e/4,e/5"},
       0},
      {"another failing report goes alone between those before and after it",
       {BatchAttempt{BatchAttempt::Kind::itemFailed, 2, false, "400"}},
       {},
       {"batch:e/1,e/2,e/3,e/4,e/5", "batch:e/1,e/2", "one:e/3", "batch:e/4,e/5"},
       0},
      {"a report refused alone goes to the dead letters, the rest are stored",
       {BatchAttempt{BatchAttempt::Kind::itemFailed, 2, false, "400"}},
       {refusal("pocketbase update failed: 400 Bad Request: {}")},
       {"batch:e/1,e/2,e/3,e/4,e/5", "batch:e/1,e/2", "one:e/3", "batch:e/4,e/5"},
       1},
      {"a failure at the first report leaves no batch before it",
       {BatchAttempt{BatchAttempt::Kind::itemFailed, 0, false, "400"}},
       {},
       {"batch:e/1,e/2,e/3,e/4,e/5", "one:e/1", "batch:e/2,e/3,e/4,e/5"},
       0},
      {"a store that takes no batches gets the reports one by one",
       {BatchAttempt{BatchAttempt::Kind::unusable, 0, false, "403"}},
       {},
       {"batch:e/1,e/2,e/3,e/4,e/5", "one:e/1", "one:e/2", "one:e/3", "one:e/4", "one:e/5"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue({{"e1", "e/1"}, {"e2", "e/2"}, {"e3", "e/3"}, {"e4", "e/4"}, {"e5", "e/5"}});
    delivery_.calls.clear();
    delivery_.batches.assign(c.answers.begin(), c.answers.end());
    delivery_.single["e/3"].assign(c.thirdAlone.begin(), c.thirdAlone.end());
    const auto deadBefore = store_->counts().deadLetters;
    RoundResult result = round();
    EXPECT_EQ(delivery_.calls, c.calls);
    EXPECT_EQ(result.retried, 0u);
    EXPECT_EQ(result.delivered + result.refused, 5u);
    EXPECT_EQ(store_->counts().deadLetters - deadBefore, static_cast<std::int64_t>(c.deadLetters));
    EXPECT_TRUE(queued().empty());
  }
}

// Nothing says which report a batch failed for: its reports stay queued, and go one by one
// (each installation in order) next time.
TEST_F(SpoolWorkerTest, ATransientBatchFailureKeepsTheWholeBatchQueued) {
  delivery_.limit = 50;
  queue({{"t1", "t/1"}, {"t2", "t/2"}, {"t1", "t/3"}});
  delivery_.batches = {BatchAttempt{BatchAttempt::Kind::retry, 0, false, "503"}};
  RoundResult first = round();
  EXPECT_EQ(first.retried, 3u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"t/1", "t/2", "t/3"}));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s}));
  round();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(delivery_.calls, (std::vector<std::string>{"batch:t/1,t/2,t/3", "one:t/1", "one:t/3", "one:t/2"}));
}

// A rate limit is no fault of a report: the batch waits whole, not split around the item the
// limiter happened to stop at.
TEST_F(SpoolWorkerTest, ARateLimitedBatchWaitsWholeInsteadOfBeingSplit) {
  delivery_.limit = 50;
  queue({{"r1", "r/1"}, {"r2", "r/2"}, {"r3", "r/3"}});
  delivery_.batches = {BatchAttempt{BatchAttempt::Kind::rateLimited, 1, false, "400: Too Many Requests."}};
  RoundResult first = round();
  EXPECT_EQ(first.retried, 3u);
  EXPECT_TRUE(first.rateLimited);
  EXPECT_EQ(queued(), (std::vector<std::string>{"r/1", "r/2", "r/3"}));
  round();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(delivery_.calls, (std::vector<std::string>{"batch:r/1,r/2,r/3", "batch:r/1,r/2,r/3"}));
}

// While the store sheds load yet takes some reports, the pause is one pacing interval instead
// of doubling; a Retry-After longer than that is waited out in full.
TEST_F(SpoolWorkerTest, RateLimitsPauseOneIntervalOrAsLongAsTheStoreAsks) {
  Attempt limited{Verdict::retry, "pocketbase create failed: 429 Too Many Requests: {}", true};
  for (int round = 0; round < 3; ++round) {
    const std::string name = "ok/" + std::to_string(round);
    const std::string held = "held/" + std::to_string(round);
    queue({{"ok", name.c_str()}, {"held", held.c_str()}});
    delivery_.single[held] = {limited};
    RoundResult result = this->round();
    EXPECT_EQ(result.delivered, 1u);
    EXPECT_TRUE(result.rateLimited);
    run(worker_->runRound());  // delivers what was held
  }
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>(3, kRateLimitedRoundInterval)));

  delivery_.askedUntil = std::chrono::steady_clock::now() + 20s;
  queue({{"late", "late/1"}});
  delivery_.single["late/1"] = {limited};
  round();
  ASSERT_EQ(pauses_.size(), 4u);
  EXPECT_GT(pauses_.back(), 19s);
  EXPECT_LE(pauses_.back(), 20s);
}

TEST(PackBatchesTest, KeepsEachInstallationInOneBatchAndLeavesWhatFitsNowhereForTheNextRound) {
  const struct {
    const char* name;
    std::vector<const char*> installations;  // one report each, in queue order
    std::size_t limit;
    std::size_t count;
    std::vector<std::vector<std::size_t>> batches;  // places in the queue
  } cases[] = {
      {"installations fill the batches in queue order", {"a", "b", "c", "d", "e"}, 2, 3, {{0, 1}, {2, 3}, {4}}},
      {"a later report joins its installation's batch", {"a", "b", "a", "c"}, 3, 2, {{0, 1, 2}, {3}}},
      {"an installation that fits in no batch waits", {"a", "b", "a", "c"}, 2, 1, {{0, 2}}},
      {"an installation goes to the first batch with room", {"a", "b", "b", "c"}, 2, 2, {{0, 3}, {1, 2}}},
      {"an installation's reports past the limit wait", {"a", "a", "a"}, 2, 2, {{0, 1}}},
      {"installations past the last batch wait", {"a", "b", "c"}, 1, 2, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SpoolEntry> entries;
    for (std::size_t i = 0; i < c.installations.size(); ++i) {
      entries.push_back(SpoolEntry{static_cast<std::int64_t>(i + 1), c.installations[i], "r", 0});
    }
    std::vector<std::vector<std::size_t>> places;
    for (const auto& batch : packBatches(entries, c.limit, c.count)) {
      auto& batchPlaces = places.emplace_back();
      for (const SpoolEntry* entry : batch) batchPlaces.push_back(static_cast<std::size_t>(entry - entries.data()));
    }
    EXPECT_EQ(places, c.batches);
  }
}

TEST_F(SpoolWorkerTest, BatchesGoSideBySideAndAFailedOneKeepsOnlyItsReportsQueued) {
  delivery_.limit = 2;
  queue({{"p1", "p/1"}, {"p2", "p/2"}, {"p3", "p/3"}, {"p4", "p/4"}, {"p5", "p/5"}});
  delivery_.batches = {BatchAttempt{BatchAttempt::Kind::stored, 0, false, {}},
                       BatchAttempt{BatchAttempt::Kind::retry, 0, false, "503"}};
  RoundResult result = round();
  EXPECT_EQ(delivery_.calls, (std::vector<std::string>{"batch:p/1,p/2", "batch:p/3,p/4", "one:p/5"}));
  EXPECT_EQ(result.delivered, 3u);
  EXPECT_EQ(result.retried, 2u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"p/3", "p/4"}));
}

TEST_F(SpoolWorkerTest, ReportsLeftOutOfARoundsBatchesWaitWithoutAPause) {
  delivery_.limit = 2;
  // Two more installations than the round's batches hold.
  for (std::size_t i = 0; i < 2 * kParallelBatches + 2; ++i) {
    ASSERT_EQ(run(store_->append("w" + std::to_string(i), "w/" + std::to_string(i))), AppendOutcome::stored);
  }
  RoundResult result = round();
  EXPECT_EQ(result.delivered, 2 * kParallelBatches);
  EXPECT_EQ(result.retried, 0u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(SpoolWorkerTest, TheLoopWaitsForNewReportsAndStopsWhenAsked) {
  store_->onAppended([this] { worker_->notify(); });
  worker_->start();
  io_.run_for(50ms);
  EXPECT_TRUE(delivery_.calls.empty());
  // The idle loop holds the loop busy: run it for a while rather than until it is done.
  asio::co_spawn(io_, store_->append("w", "w/1"), asio::detached);
  io_.run_for(300ms);
  io_.restart();
  EXPECT_EQ(delivery_.calls, (std::vector<std::string>{"one:w/1"}));
  EXPECT_TRUE(run([this]() -> asio::awaitable<bool> {
    co_await worker_->stop();
    co_return true;
  }()));
}

// With nothing else queued, the loop sleeps until a set-aside report is due, and tries it then
// without being woken by a new report.
TEST_F(SpoolWorkerTest, TheLoopWakesWhenASetAsideReportIsDue) {
  delivery_.single["held/1"] = {retry("503 Service Unavailable")};
  // Once the first round is settled, the report is due 300 ms later by the store's clock.
  worker_->setRecordWritten([this](std::string_view) { nowMs_ += (kFirstSetAside - 300ms).count(); });
  queue({{"held", "held/1"}, {"other", "other/1"}});
  runningSince_ = std::chrono::steady_clock::now();
  worker_->start();
  io_.run_for(1500ms);
  io_.restart();
  EXPECT_EQ(std::count(delivery_.calls.begin(), delivery_.calls.end(), "one:held/1"), 2) << log_.text();
  EXPECT_TRUE(run([this]() -> asio::awaitable<bool> {
    co_await worker_->stop();
    co_return true;
  }()));
  EXPECT_TRUE(queued().empty());
}

// A proxy in front of the store answering 403 to one report's text, every time: the others
// are stored at once, the report waits out pauses of its own (10 s doubling), and after its
// tenth failure it goes to the dead letters with the answer it kept getting. The queue never
// pauses for it.
TEST_F(SpoolWorkerTest, AReportTheStoreKeepsFailingIsSetAsideWhileTheOthersFlow) {
  const std::string forbidden = "pocketbase create failed: 403 Forbidden: <html>blocked</html>";
  delivery_.singleRule = [&](const SpoolEntry& entry) -> std::optional<Attempt> {
    if (entry.randomID == "bad") return retry(forbidden);
    return std::nullopt;
  };
  queue({{"bad", "bad/1"}, {"a", "a/1"}, {"bad", "bad/2"}, {"b", "b/1"}});
  RoundResult first = round();
  EXPECT_EQ(first.delivered, 2u);
  EXPECT_EQ(first.setAside, 1u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"bad/1", "bad/2"}));

  std::chrono::milliseconds expectedPause = 10s;
  for (int tries = 1; tries < 10; ++tries) {
    SCOPED_TRACE(tries);
    auto held = everything();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].tries, tries);
    // Reports arriving meanwhile go past it; it is not tried before its time.
    const std::string other = "c/" + std::to_string(tries);
    queue({{"c", other.c_str()}});
    later(expectedPause - 1ms);
    const auto callsBefore = delivery_.calls.size();
    RoundResult passing = round();
    EXPECT_EQ(passing.delivered, 1u);
    EXPECT_EQ(std::vector<std::string>(delivery_.calls.begin() + callsBefore, delivery_.calls.end()),
              std::vector<std::string>{"one:" + other});
    later(1ms);
    queue({{"d", ("d/" + std::to_string(tries)).c_str()}});
    RoundResult again = round();
    EXPECT_EQ(again.delivered, 1u);
    EXPECT_EQ(again.setAside + again.refused, 1u);
    expectedPause = std::min<std::chrono::milliseconds>(expectedPause * 2, 600s);
  }
  EXPECT_TRUE(pauses_.empty()) << "the queue never waited for it";
  EXPECT_EQ(queued(), (std::vector<std::string>{"bad/2"})) << "the later report of its installation is next";
  ASSERT_EQ(store_->counts().deadLetters, 1);
  EXPECT_EQ(logged("WARN: report bad failed 10 times while the store took other reports, kept in the dead letters: " +
                   forbidden)
                .size(),
            1u);
}

// A store that fails everything (down, or every answer 503) is the store's fault: the whole
// queue waits out the back-off and no report comes closer to the dead letters.
TEST_F(SpoolWorkerTest, AStoreThatFailsEverythingMovesNoReportTowardTheDeadLetters) {
  queue({{"o1", "o/1"}, {"o2", "o/2"}});
  delivery_.singleRule = [](const SpoolEntry&) -> std::optional<Attempt> { return retry("503 Service Unavailable"); };
  for (int i = 0; i < 2 * kDeadLetterTries; ++i) {
    RoundResult result = round();
    EXPECT_EQ(result.setAside, 0u);
    later(pauses_.back());
  }
  EXPECT_EQ(pauses_.back(), 30s);
  for (const auto& entry : everything()) EXPECT_EQ(entry.tries, 0) << entry.report;
  EXPECT_EQ(store_->counts().deadLetters, 0);
  delivery_.singleRule = {};
  EXPECT_EQ(round().delivered, 2u);
  // Tried before without an answer: the delivery is told, so that a create is not made twice.
  EXPECT_EQ(delivery_.tries.back(), store::WriteTry::repeat);
}

// With batches, a report the store keeps failing fails its whole batch. Its neighbours go one
// by one (the next round for a batch failed as a whole, at once for a store that takes no
// batches) and are stored; the report is set aside and from then on goes alone.
TEST_F(SpoolWorkerTest, AReportThatFailsItsBatchDoesNotHoldItsNeighbours) {
  const struct {
    const char* name;
    BatchAttempt answer;
    int roundsToDeliver;
  } cases[] = {
      {"a batch failed as a whole", BatchAttempt{BatchAttempt::Kind::retry, 0, false, "502 Bad Gateway"}, 2},
      {"batches refused (403)", BatchAttempt{BatchAttempt::Kind::unusable, 0, false, "403 Forbidden"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivery_.limit = 50;
    delivery_.calls.clear();
    const std::string culprit = std::string("culprit-") + c.name;
    delivery_.batchRule = [&](const std::vector<const SpoolEntry*>& run) -> std::optional<BatchAttempt> {
      for (const SpoolEntry* entry : run) {
        if (entry->randomID == culprit) return c.answer;
      }
      return std::nullopt;
    };
    delivery_.singleRule = [&](const SpoolEntry& entry) -> std::optional<Attempt> {
      if (entry.randomID == culprit) return retry("403 Forbidden");
      return std::nullopt;
    };
    for (int i = 0; i < 24; ++i) {
      if (i == 3) queue({{culprit.c_str(), "culprit"}});
      const std::string id = "n" + std::to_string(i);
      queue({{id.c_str(), id.c_str()}});
    }
    for (int i = 0; i < c.roundsToDeliver; ++i) round();
    EXPECT_EQ(queued(), std::vector<std::string>{"culprit"});
    ASSERT_EQ(due().size(), 0u) << "set aside";
    later(kFirstSetAside);
    queue({{"late", "late/1"}});
    delivery_.calls.clear();
    round();
    EXPECT_EQ(delivery_.calls, (std::vector<std::string>{"one:late/1", "one:culprit"})) << "the culprit goes alone";
    delivery_.singleRule = {};
    later(kMaxSetAside);
    round();
    EXPECT_TRUE(queued().empty());
    pauses_.clear();
  }
}

// PocketBase's rate limiter (3 batches a second) lets 3 of 8 batches through: the worker
// sends 3 at once from then on and paces its rounds to the store's window; the pause never
// climbs while some batches pass, and a round refused whole waits at most one window.
TEST_F(SpoolWorkerTest, RateLimitsSlowDeliveryToTheStoresPaceNoFurther) {
  delivery_.limit = 2;
  std::size_t passed = 0;
  std::size_t admitted = 3;  // batches the store's window takes per round
  delivery_.batchRule = [&](const std::vector<const SpoolEntry*>&) -> std::optional<BatchAttempt> {
    if (passed++ < admitted) return BatchAttempt{BatchAttempt::Kind::stored, 0, false, {}};
    return BatchAttempt{BatchAttempt::Kind::rateLimited, 0, false, "429: Too Many Requests."};
  };
  for (int i = 0; i < 200; ++i) ASSERT_EQ(run(store_->append("q" + std::to_string(i), "q")), AppendOutcome::stored);
  RoundResult first = round();
  EXPECT_EQ(first.delivered, 6u);
  EXPECT_TRUE(first.rateLimited);
  EXPECT_EQ(worker_->batchesAtOnce(), 3u);
  for (int i = 0; i < 2 * kCleanRoundsToGrow; ++i) {
    passed = 0;
    later(20ms);  // the round's own time
    round();
  }
  // Paced: each round waits what is left of the window, never more.
  for (auto pause : pauses_) EXPECT_LE(pause, kRateLimitedRoundInterval);
  EXPECT_EQ(worker_->batchesAtOnce(), 3u) << "tried 4 after clean rounds, and went back to what passed";

  // Nothing passes: the pause grows, up to one of PocketBase's windows.
  pauses_.clear();
  admitted = 0;
  for (int i = 0; i < 7; ++i) round();
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{kRateLimitedRoundInterval, 2s, 4s, 8s, 10s, 10s, 10s}));
  EXPECT_EQ(store_->counts().deadLetters, 0);
  for (const auto& entry : everything()) EXPECT_EQ(entry.tries, 0) << "a rate limit never sets a report aside";
}

// 30 reports refused in one round: five lines in full, the rest counted in one line once the
// minute is over.
TEST_F(SpoolWorkerTest, RefusalsAreLoggedInFullAFewAMinuteThenCounted) {
  delivery_.singleRule = [](const SpoolEntry&) -> std::optional<Attempt> {
    return refusal("pocketbase create failed: 400 Bad Request: {}");
  };
  for (int i = 0; i < 30; ++i) {
    const std::string id = "spam-" + std::to_string(i);
    queue({{id.c_str(), "x"}});
  }
  round();
  EXPECT_EQ(store_->counts().deadLetters, 30);
  EXPECT_EQ(logged("refused by the store, kept in the dead letters: ").size(), 5u);
  EXPECT_TRUE(logged("more reports refused").empty()) << "not before the minute is over";
  later(60s);
  queue({{"spam-late", "x"}});
  round();
  auto counted = logged("WARN: 25 more reports refused by the store in the last minute");
  EXPECT_EQ(counted.size(), 1u) << log_.text();
  EXPECT_EQ(logged("WARN: report spam-late refused by the store").size(), 1u) << "a new minute, in full again";
}

// The records' "created" of every delivered report reaches the hook, after one report alone
// and after a batch; a report refused or failed tells it nothing.
TEST_F(SpoolWorkerTest, TheHookHearsTheCreatedOfEachRecordWritten) {
  std::vector<std::string> heard;
  worker_->setRecordWritten([&](std::string_view created) { heard.emplace_back(created); });
  delivery_.single["refused/1"] = {refusal("pocketbase create failed: 400 Bad Request: {}")};
  delivery_.single["failed/1"] = {retry()};
  queue({{"h1", "h/1"}, {"refused", "refused/1"}, {"failed", "failed/1"}});
  round();
  EXPECT_EQ(heard, std::vector<std::string>{"created of h/1"});

  heard.clear();
  delivery_.limit = 50;
  delivery_.batches = {BatchAttempt{BatchAttempt::Kind::stored, 0, false, {}, {"2027-01-03 10:00:00.001Z", ""}}};
  queue({{"b1", "b/1"}, {"b2", "b/2"}});
  round();
  EXPECT_EQ(heard, std::vector<std::string>{"2027-01-03 10:00:00.001Z"}) << "an item without one is not heard of";
}

}  // namespace
}  // namespace quellhaven::spool

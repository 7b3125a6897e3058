// The spool worker against a scripted store: transient failures retried after doubling,
// capped pauses (the pauses are recorded, never slept), refusals to the dead letters without
// holding up the reports behind them, each installation's order, and batches split around
// the report that failed them.
#include "spool/spool_worker.hpp"

#include "support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quellhaven::spool {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store whose answers the test lists in advance: per report (by its body) a queue of
// verdicts, `delivered` once the list runs out; per batch a queue of answers.
class ScriptedDelivery : public Delivery {
 public:
  std::map<std::string, std::deque<Attempt>> single;
  std::deque<BatchAttempt> batches;
  std::size_t limit = 0;
  std::vector<std::string> calls;  // "one:<report>" or "batch:<report>,<report>,..."

  asio::awaitable<Attempt> deliverOne(const SpoolEntry& entry) override {
    calls.push_back("one:" + entry.report);
    auto& script = single[entry.report];
    if (script.empty()) co_return Attempt{Verdict::delivered, {}};
    Attempt next = script.front();
    script.pop_front();
    co_return next;
  }

  asio::awaitable<BatchAttempt> deliverBatch(const std::vector<const SpoolEntry*>& entries) override {
    std::string call = "batch:";
    for (const SpoolEntry* entry : entries) call += entry->report + (entry == entries.back() ? "" : ",");
    calls.push_back(call);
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
    auto opened = SpoolStore::open(folder_, std::int64_t{1} << 30, log_.logger());
    if (!opened) ADD_FAILURE() << opened.error().message;
    store_ = std::move(*opened);
    // Jitter at its top: every pause is the whole step.
    worker_.emplace(*store_, delivery_, log_.logger(), io_.get_executor(), Backoff([] { return 1.0; }),
                    [this](std::chrono::milliseconds pause) -> asio::awaitable<void> {
                      pauses_.push_back(pause);
                      co_return;
                    });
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

  std::vector<std::string> queued() {
    auto entries = run(store_->oldest(1000));
    std::vector<std::string> names;
    if (entries) {
      for (const auto& entry : *entries) names.push_back(entry.report);
    }
    return names;
  }

  std::vector<std::string> logged(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& line : log_.lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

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
  EXPECT_EQ(delivery_.calls, (std::vector<std::string>{"batch:t/1,t/2,t/3", "batch:t/1,t/2,t/3"}));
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

// While the store sheds load yet takes some reports, the pause stays at its first step instead
// of doubling; a Retry-After longer than the step is waited out in full.
TEST_F(SpoolWorkerTest, RateLimitsPauseAFirstStepOrAsLongAsTheStoreAsks) {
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
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));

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

}  // namespace
}  // namespace quellhaven::spool

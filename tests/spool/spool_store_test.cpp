// The spool's queue on disk: appends flushed before they are answered and read back in order,
// settlement into acknowledgements and dead letters, the bound on its files and the log, the
// dead letters' share, a full disk (a small tmpfs), the folder lock, an unwritable or damaged
// spool.db, and what a process killed mid-stream leaves for the next one.
#include "spool/spool_store.hpp"

#include "support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quellhaven::spool {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpoolStoreTest : public ::testing::Test {
 protected:
  SpoolStoreTest() {
    char pattern[] = "/tmp/qh-spool-store-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  ~SpoolStoreTest() override { fs::remove_all(folder_); }

  std::unique_ptr<SpoolStore> open(std::int64_t maxBytes = std::int64_t{1} << 30) {
    auto opened = SpoolStore::open(folder_, maxBytes, log_.logger(), [this] { return now_; });
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return testing::runEach(io_, std::move(op), 10s);
  }

  AppendOutcome append(SpoolStore& store, const std::string& randomID, const std::string& report) {
    return run(store.append(randomID, report));
  }

  std::vector<SpoolEntry> oldest(SpoolStore& store, std::size_t limit) {
    auto read = run(store.oldest(limit));
    EXPECT_TRUE(read.has_value()) << read.error().message;
    return read ? *read : std::vector<SpoolEntry>{};
  }

  std::int64_t nextRetry(SpoolStore& store) {
    auto due = run(store.nextRetryMs());
    EXPECT_TRUE(due.has_value()) << due.error().message;
    return due ? *due : -1;
  }

  // The dead letters as the operator's script reads them: random_id and answer, in order.
  std::vector<std::pair<std::string, std::string>> deadLetters() {
    sqlite3* db = nullptr;
    std::vector<std::pair<std::string, std::string>> rows;
    if (sqlite3_open_v2((folder_ / kDatabaseFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open the database";
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT random_id, answer FROM dead_letters ORDER BY seq", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }

  // Appends `count` reports of `bytes` characters at once (they share commits); the outcomes.
  std::vector<AppendOutcome> appendMany(SpoolStore& store, const std::string& randomID, int count, std::size_t bytes) {
    std::vector<AppendOutcome> outcomes;
    auto all = [&]() -> asio::awaitable<int> {
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            executor,
            [&store, &outcomes, &randomID, bytes]() -> asio::awaitable<void> {
              outcomes.push_back(co_await store.append(randomID, std::string(bytes, 'r')));
            },
            asio::detached);
      }
      co_return 0;
    };
    run(all());
    io_.run_for(10s);
    io_.restart();
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(count));
    return outcomes;
  }

  // Removes every queued report as delivered, 64 at a time as the worker does.
  void deliverAll(SpoolStore& store) {
    for (auto queued = oldest(store, 64); !queued.empty(); queued = oldest(store, 64)) {
      std::vector<std::int64_t> seqs;
      for (const SpoolEntry& entry : queued) seqs.push_back(entry.seq);
      auto settled = run(store.settle(seqs, {}));
      ASSERT_TRUE(settled.has_value()) << settled.error().message;
    }
  }

  std::int64_t fileSize(const char* name) const {
    std::error_code ec;
    auto size = fs::file_size(folder_ / name, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
  }

  // Lines of the log containing `part`.
  std::vector<std::string> logged(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& line : log_.lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Tries `done` every 50 ms for up to 5 s; whether it came true (it is not tried again after).
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path folder_;
  testing::CapturingLog log_;
  asio::io_context io_;
  std::int64_t now_ = 1'700'000'000'000;
};

TEST_F(SpoolStoreTest, AppendsComeBackOldestFirstAndCountsFollowSettlement) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 5; ++i) {
    now_ += 1000;
    EXPECT_EQ(append(*store, "id-" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}"), AppendOutcome::stored);
  }
  SpoolCounts counts = store->counts();
  EXPECT_EQ(counts.pending, 5);
  EXPECT_EQ(counts.pendingBytes, 5 * entryBytes("id-0", "{\"n\":0}"));
  EXPECT_EQ(counts.oldestReceivedMs, 1'700'000'001'000);

  auto first = oldest(*store, 3);
  ASSERT_EQ(first.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i].randomID, "id-" + std::to_string(i));
    EXPECT_EQ(first[i].report, "{\"n\":" + std::to_string(i) + "}");
    if (i > 0) {
      EXPECT_GT(first[i].seq, first[i - 1].seq);
    }
  }

  // The first delivered, the second refused: the third is the oldest now.
  auto settled = run(store->settle({first[0].seq}, {Refusal{first[1].seq, "400 Bad Request: nope"}}));
  ASSERT_TRUE(settled.has_value()) << settled.error().message;
  counts = store->counts();
  EXPECT_EQ(counts.pending, 3);
  EXPECT_EQ(counts.deadLetters, 1);
  EXPECT_EQ(counts.oldestReceivedMs, 1'700'000'003'000);
  EXPECT_EQ(counts.pendingBytes, 3 * entryBytes("id-0", "{\"n\":0}"));
  auto rest = oldest(*store, 10);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.front().randomID, "id-2");
  EXPECT_EQ(deadLetters(), (std::vector<std::pair<std::string, std::string>>{{"id-1", "400 Bad Request: nope"}}));

  ASSERT_TRUE(run(store->settle({rest[0].seq, rest[1].seq, rest[2].seq}, {})).has_value());
  counts = store->counts();
  EXPECT_EQ(counts.pending, 0);
  EXPECT_EQ(counts.pendingBytes, 0);
  EXPECT_EQ(counts.oldestReceivedMs, 0);
  EXPECT_TRUE(oldest(*store, 10).empty());
}

TEST_F(SpoolStoreTest, AppendsArrivingTogetherShareCommitsAndAllReachTheDisk) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kReports = 300;
  int stored = 0;
  auto all = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kReports; ++i) {
      asio::co_spawn(
          executor,
          [&store, &stored, i]() -> asio::awaitable<void> {
            if (co_await store->append("many", std::to_string(i)) == AppendOutcome::stored) ++stored;
          },
          asio::detached);
    }
    co_return 0;
  };
  run(all());
  io_.run_for(10s);
  io_.restart();
  EXPECT_EQ(stored, kReports);
  EXPECT_EQ(store->counts().pending, kReports);
  // Fewer flushes than reports: appends handed in during a commit went into the next one.
  EXPECT_LT(store->counts().commits, kReports);
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(oldest(*reopened, kReports + 1).size(), static_cast<std::size_t>(kReports));
}

// The bound counts the files (pages in use and the log), not the texts alone: reports fill it,
// the next are refused (the log's checkpoints make room now and then: one line each time it
// fills again), nothing refused is queued, and once the queue is delivered there is room again.
TEST_F(SpoolStoreTest, AFullQueueRefusesNewReportsOnceLoggedAndKeepsWhatItHolds) {
  constexpr std::int64_t kBound = 256 * 1024;
  auto store = open(kBound);
  ASSERT_TRUE(store);
  int stored = 0;
  int refusedInARow = 0;
  int episodes = 0;  // refusals right after a stored report
  for (int i = 0; i < 2000 && refusedInARow < 20; ++i) {
    if (append(*store, "full", std::string(1000, 'f')) == AppendOutcome::stored) {
      ++stored;
      refusedInARow = 0;
    } else if (refusedInARow++ == 0) {
      ++episodes;
    }
  }
  ASSERT_EQ(refusedInARow, 20) << "never full";
  ASSERT_GT(stored, 10);
  // A thousand bytes each, but the pages and the log hold the rest of the bound.
  EXPECT_LT(stored * 1000, kBound);
  EXPECT_EQ(store->counts().pending, stored);
  // Past the bound by the pages of the commit that reached it, at most.
  constexpr std::int64_t kOneCommit = 8 * (4096 + 24);
  EXPECT_LE(store->counts().diskBytes, kBound + kOneCommit);
  EXPECT_LE(fileSize(kDatabaseFile) + fileSize(kLogFile), kBound + kOneCommit);
  const auto warnings = logged("WARN: spool full");
  EXPECT_GE(warnings.size(), 1u);
  EXPECT_LE(warnings.size(), static_cast<std::size_t>(episodes)) << log_.text();

  deliverAll(*store);
  EXPECT_TRUE(eventually([&] { return append(*store, "full", std::string(1000, 'f')) == AppendOutcome::stored; }));
  EXPECT_EQ(store->counts().pending, 1);
}

// The lock is on the folder itself: no file in it can be deleted to get past it.
TEST_F(SpoolStoreTest, ASecondOpenOfTheFolderIsRefusedUntilTheFirstCloses) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = SpoolStore::open(folder_, 1 << 20, log_.logger());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("spool folder " + folder_.string() + " is in use by another process"),
            std::string::npos)
      << second.error().message;
  // A cleanup of "stale" files: a lock file, were there one, and the log's index.
  fs::remove(folder_ / "spool.lock");
  fs::remove(folder_ / kIndexFile);
  EXPECT_FALSE(SpoolStore::open(folder_, 1 << 20, log_.logger())) << "a second process got in after a cleanup";
  first.reset();
  EXPECT_TRUE(SpoolStore::open(folder_, 1 << 20, log_.logger()));
}

// Deliveries keep the log within its limit (it is folded in and started over), and once the
// queue drains the log is emptied and freed pages go back to the file system; closing leaves
// spool.db alone.
TEST_F(SpoolStoreTest, TheLogStaysWithinItsLimitAndIsFoldedInOnceTheQueueDrains) {
  constexpr std::int64_t kBound = 8 << 20;
  auto store = open(kBound);
  ASSERT_TRUE(store);
  const std::int64_t limit = store->diskLimits().logLimitBytes;
  ASSERT_LE(limit, kBound / 4);
  // Three times the bound passes through, a quarter of it queued at a time.
  std::int64_t largestLog = 0;
  for (int round = 0; round < 12; ++round) {
    for (int group = 0; group < 10; ++group) {
      for (AppendOutcome outcome : appendMany(*store, "log", 100, 2000)) ASSERT_EQ(outcome, AppendOutcome::stored);
      largestLog = std::max(largestLog, fileSize(kLogFile));
    }
    deliverAll(*store);
    largestLog = std::max(largestLog, fileSize(kLogFile));
  }
  // Past its limit by what came in while the checkpoint waited for its turn, at most.
  EXPECT_LE(largestLog, 2 * limit) << "the log grew past its limit";
  EXPECT_TRUE(eventually([&] { return fileSize(kLogFile) <= limit / 4; })) << fileSize(kLogFile);
  // Two megabytes were queued at once: the file gave them back.
  EXPECT_TRUE(eventually([&] { return fileSize(kDatabaseFile) < (1 << 20); })) << fileSize(kDatabaseFile);
  EXPECT_LE(store->counts().diskBytes, kBound);

  ASSERT_EQ(appendMany(*store, "log", 10, 2000), std::vector<AppendOutcome>(10, AppendOutcome::stored));
  EXPECT_TRUE(testing::runFor(io_, store->close()));
  io_.restart();
  EXPECT_FALSE(fs::exists(folder_ / kLogFile));
  EXPECT_FALSE(fs::exists(folder_ / kIndexFile));
  EXPECT_EQ(append(*store, "late", "{}"), AppendOutcome::failed);
  EXPECT_TRUE(testing::runFor(io_, store->close())) << "a second close completes at once";
  io_.restart();
  store.reset();
  store = open(kBound);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->counts().pending, 10);
}

// A queue larger than one step of giving pages back (16 MiB) drained: the file still shrinks
// to what is left, step by step while nothing else waits.
TEST_F(SpoolStoreTest, FreedPagesGoBackOnceTheQueueDrainsHoweverLargeItWas) {
  auto store = open(std::int64_t{64} << 20);
  ASSERT_TRUE(store);
  for (int group = 0; group < 100; ++group) {
    for (AppendOutcome outcome : appendMany(*store, "big", 100, 2000)) ASSERT_EQ(outcome, AppendOutcome::stored);
  }
  EXPECT_GT(fileSize(kDatabaseFile) + fileSize(kLogFile), 20 << 20);
  deliverAll(*store);
  EXPECT_TRUE(eventually([&] { return fileSize(kDatabaseFile) + fileSize(kLogFile) < (1 << 20); }))
      << fileSize(kDatabaseFile) << " + " << fileSize(kLogFile);
}

// Any sender can make reports the store refuses: their dead letters keep to a quarter of the
// bound, the oldest dropped with one line saying how many, and new reports still fit.
TEST_F(SpoolStoreTest, DeadLettersKeepToAQuarterOfTheBoundTheOldestDropped) {
  constexpr std::int64_t kBound = 400'000;
  auto store = open(kBound);
  ASSERT_TRUE(store);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(append(*store, "refused-" + std::to_string(round * 10 + i), std::string(1000, 'd')),
                AppendOutcome::stored)
          << "files " << store->counts().diskBytes << " bytes, dead letters " << store->counts().deadLetterBytes
          << ", log " << fileSize(kLogFile);
    }
    std::vector<Refusal> refusals;
    for (const SpoolEntry& entry : oldest(*store, 64)) refusals.push_back(Refusal{entry.seq, "400 Bad Request"});
    ASSERT_TRUE(run(store->settle({}, refusals)).has_value());
    EXPECT_LE(store->counts().deadLetterBytes, kBound / 4);
  }
  const SpoolCounts counts = store->counts();
  EXPECT_GT(counts.deadLetters, 0);
  EXPECT_LT(counts.deadLetters, kRounds * 10) << "nothing dropped";
  auto kept = deadLetters();
  ASSERT_EQ(static_cast<std::int64_t>(kept.size()), counts.deadLetters);
  EXPECT_EQ(kept.back().first, "refused-" + std::to_string(kRounds * 10 - 1)) << "the newest are kept";
  EXPECT_NE(kept.front().first, "refused-0");
  // Each drop is one line naming how many went; fewer lines than rounds.
  auto drops = logged("dead letters");
  ASSERT_FALSE(drops.empty()) << log_.text();
  EXPECT_LT(drops.size(), static_cast<std::size_t>(kRounds));
  std::int64_t dropped = 0;
  std::smatch number;
  for (const std::string& line : drops) {
    ASSERT_TRUE(std::regex_search(line, number, std::regex("dropped the (\\d+) oldest"))) << line;
    dropped += std::stoll(number[1]);
  }
  EXPECT_EQ(dropped + counts.deadLetters, kRounds * 10);
  EXPECT_EQ(counts.deadLettered, kRounds * 10) << "the drops lowered the dead-letter counter";
  EXPECT_EQ(append(*store, "after", std::string(1000, 'a')), AppendOutcome::stored);
  store.reset();
  store = open(kBound);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->counts().deadLetters, counts.deadLetters);
  EXPECT_EQ(store->counts().deadLetterBytes, counts.deadLetterBytes);
}

// Left behind by a start as root: spool.db opens, but read-only. The start is refused with
// the cause. Root writes whatever the mode says, so as root the check runs in a child that
// has given up root for an account that does not own the file.
TEST_F(SpoolStoreTest, AnUnwritableDatabaseIsRefusedWithItsCause) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(append(*store, "kept", "{}"), AppendOutcome::stored);
  }
  auto openedBy = [this](uid_t user) -> std::string {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      if (user != 0 && (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)) ::_exit(2);
      base::Logger quiet([](std::string_view) {});
      auto store = SpoolStore::open(folder_, std::int64_t{1} << 30, quiet);
      std::string said = store ? "opened" : store.error().message;
      if (::write(pipeFds[1], said.data(), said.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
  };
  uid_t user = 0;
  if (::geteuid() == 0) {
    // "nobody" may use the folder, but not write the file, which root keeps.
    user = 65534;
    ASSERT_EQ(::chown(folder_.c_str(), user, user), 0);
  } else {
    fs::permissions(folder_ / kDatabaseFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  const std::string said = openedBy(user);
  EXPECT_NE(said.find("spool.db in " + folder_.string() + " cannot be written"), std::string::npos) << said;
  EXPECT_NE(said.find("chown"), std::string::npos) << said;
}

// Half of the log cut off after a kill: the reports in it are gone, and the start says how
// many bytes of committed log were not recovered.
TEST_F(SpoolStoreTest, ALogCutShortIsReportedWithWhatWasNotRecovered) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::Logger quiet([](std::string_view) {});
    auto store = SpoolStore::open(folder_, std::int64_t{1} << 30, quiet);
    if (!store) ::_exit(2);
    asio::io_context io;
    int stored = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            if (co_await (*store)->append("cut", std::string(500, 'c')) == AppendOutcome::stored) ++stored;
          }
        },
        asio::detached);
    io.run();
    // Ends as a killed process would: the log and its index stay as they are.
    ::_exit(stored == 200 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::int64_t whole = fileSize(kLogFile);
  ASSERT_GT(whole, 200 * 500) << "the reports are in the log";
  const std::int64_t cut = whole / 2;
  fs::resize_file(folder_ / kLogFile, static_cast<std::uintmax_t>(cut));

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_LT(store->counts().pending, 200);
  auto warnings = logged("WARN: spool log " + (folder_ / kLogFile).string());
  ASSERT_EQ(warnings.size(), 1u) << log_.text();
  std::smatch numbers;
  ASSERT_TRUE(std::regex_search(warnings[0], numbers, std::regex("(\\d+) bytes of it were not recovered, (\\d+)")))
      << warnings[0];
  // At least what was cut, bar the frame the cut went through.
  EXPECT_GE(std::stoll(numbers[2]), whole - cut - 4200) << warnings[0];
  EXPECT_LE(std::stoll(numbers[2]), std::stoll(numbers[1]));
}

// A damaged page: SQLite's words, never "not an error". Where the queue cannot be read the start
// is refused; damage outside the tables (the list of free pages) is reported and the queue
// goes on.
TEST_F(SpoolStoreTest, ADamagedDatabaseIsReportedInSQLitesWords) {
  struct Case {
    const char* name;
    bool inTheQueue;  // a page of the queue's table, else the first page of the free list
    bool opens;
  };
  for (const Case& c : {Case{"queue page", true, false}, Case{"free list", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    log_.clear();
    {
      auto store = open();
      ASSERT_TRUE(store);
      ASSERT_EQ(appendMany(*store, "page", 100, 2000), std::vector<AppendOutcome>(100, AppendOutcome::stored));
      // Half delivered: their pages are free, fewer than a drain gives back.
      auto half = oldest(*store, 50);
      std::vector<std::int64_t> seqs;
      for (const SpoolEntry& entry : half) seqs.push_back(entry.seq);
      ASSERT_TRUE(run(store->settle(seqs, {})).has_value());
    }
    ASSERT_FALSE(fs::exists(folder_ / kLogFile)) << "all in spool.db";
    std::fstream file(folder_ / kDatabaseFile, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[100];
    file.read(reinterpret_cast<char*>(header), sizeof header);
    const std::int64_t pageSize = (header[16] << 8) | header[17];
    const std::int64_t pages = fileSize(kDatabaseFile) / pageSize;
    const std::int64_t firstFree = (header[32] << 24) | (header[33] << 16) | (header[34] << 8) | header[35];
    ASSERT_GT(firstFree, 0) << "free pages";
    // The last page holds queued reports; in a free-list trunk page, its count of leaves.
    const std::int64_t at = c.inTheQueue ? (pages - 1) * pageSize : (firstFree - 1) * pageSize + 4;
    const std::string garbage(c.inTheQueue ? pageSize : 4, '\x7f');
    file.seekp(at);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    file.close();

    auto opened = SpoolStore::open(folder_, std::int64_t{1} << 30, log_.logger(), [this] { return now_; });
    const std::string all = log_.text() + (opened ? std::string() : opened.error().message);
    EXPECT_EQ(opened.has_value(), c.opens) << all;
    EXPECT_EQ(all.find("not an error"), std::string::npos) << all;
    EXPECT_NE(all.find("spool.db in " + folder_.string() + " is damaged"), std::string::npos) << all;
    EXPECT_NE(all.find(".recover"), std::string::npos) << "what to do: " << all;
    if (opened) {
      EXPECT_EQ(oldest(**opened, 100).size(), 50u);
    }
  }
}

// A report set aside keeps its whole installation out of the reads until it is due; the others
// are read as before, and the retry state survives a restart.
TEST_F(SpoolStoreTest, ASetAsideReportHoldsBackItsInstallationUntilItIsDue) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const char* id : {"held", "free", "held", "free"}) ASSERT_EQ(append(*store, id, id), AppendOutcome::stored);
  auto all = oldest(*store, 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].tries, 0);
  EXPECT_EQ(nextRetry(*store), 0) << "nothing set aside yet";

  const std::int64_t due = now_ + 5000;
  ASSERT_TRUE(run(store->settle({}, {}, {SetAside{all[0].seq, 3, due}})).has_value());
  auto read = oldest(*store, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].seq, all[1].seq);
  EXPECT_EQ(read[1].seq, all[3].seq) << "the installation's later report waits with it";
  EXPECT_EQ(nextRetry(*store), due);
  EXPECT_EQ(store->counts().pending, 4) << "set aside is still queued";

  store.reset();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(oldest(*store, 10).size(), 2u);
  now_ = due;
  read = oldest(*store, 10);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].seq, all[0].seq);
  EXPECT_EQ(read[0].tries, 3);
  EXPECT_EQ(read[0].retryAtMs, due);
  EXPECT_EQ(nextRetry(*store), 0) << "due reports are not waited for";
}

// A spool.db written before reports had a retry state opens, and its reports are read as due.
TEST_F(SpoolStoreTest, AnOlderDatabaseWithoutRetryStateOpensWithItsReports) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / kDatabaseFile).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, random_id TEXT NOT NULL,"
                         " report TEXT NOT NULL, received_ms INTEGER NOT NULL);"
                         "CREATE TABLE dead_letters (seq INTEGER PRIMARY KEY, random_id TEXT NOT NULL,"
                         " report TEXT NOT NULL, received_ms INTEGER NOT NULL, refused_ms INTEGER NOT NULL,"
                         " answer TEXT NOT NULL);"
                         "INSERT INTO queue (random_id, report, received_ms) VALUES ('old', '{}', 5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto store = open();
  ASSERT_TRUE(store);
  auto read = oldest(*store, 10);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].randomID, "old");
  EXPECT_EQ(read[0].tries, 0);
  ASSERT_TRUE(run(store->settle({}, {}, {SetAside{read[0].seq, 1, now_ + 1000}})).has_value());
  EXPECT_TRUE(oldest(*store, 10).empty());
}

// The spool on a file system of 2 MiB of its own (a tmpfs; needs root to mount).
class SpoolStoreFullDiskTest : public SpoolStoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs on " << folder_ << ": " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  // Another program takes every byte left; the file it wrote.
  fs::path fill() {
    const fs::path filler = folder_ / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
      const std::string block(size, 'x');
      while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
      }
    }
    ::close(fd);
    return filler;
  }

  // Removes every queued report as delivered, a failed settlement tried again as the worker
  // does; false when some stay.
  bool deliverAllRetrying(SpoolStore& store) {
    for (int failures = 0; failures < 5;) {
      auto queued = oldest(store, 64);
      if (queued.empty()) return true;
      std::vector<std::int64_t> seqs;
      for (const SpoolEntry& entry : queued) seqs.push_back(entry.seq);
      if (!run(store.settle(seqs, {}))) ++failures;
    }
    return false;
  }

  bool mounted_ = false;
};

// The spool's own reports fill the disk: it refuses new ones while the headroom is left, says
// so once, and deliveries still remove what they delivered even once another program has
// taken the rest, freeing the disk; once there is room again it says so and takes reports.
TEST_F(SpoolStoreFullDiskTest, AFullDiskRefusesNewReportsEarlyAndDeliveriesStillFreeIt) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_LE(store->diskLimits().headroomBytes, (2 << 20) / 8);
  int stored = 0;
  bool refused = false;
  for (int group = 0; group < 200 && !refused; ++group) {
    for (AppendOutcome outcome : appendMany(*store, "disk", 16, 1000)) {
      ASSERT_NE(outcome, AppendOutcome::failed) << "a write failed before the spool refused: " << log_.text();
      if (outcome == AppendOutcome::stored) ++stored;
      refused = refused || outcome == AppendOutcome::full;
    }
  }
  ASSERT_TRUE(refused) << "never refused";
  ASSERT_GT(stored, 100);
  EXPECT_EQ(logged("WARN: spool disk").size(), 1u) << log_.text();

  const fs::path filler = fill();
  EXPECT_LT(fs::space(folder_).available, 4096u);
  ASSERT_TRUE(deliverAllRetrying(*store)) << log_.text();
  EXPECT_EQ(store->counts().pending, 0);
  // A failure, if any, once; not once per try.
  EXPECT_LE(logged("ERROR:").size(), 1u) << log_.text();
  EXPECT_EQ(append(*store, "still-full", "{}"), AppendOutcome::full);

  fs::remove(filler);
  EXPECT_TRUE(eventually([&] { return append(*store, "room", "{}") == AppendOutcome::stored; })) << log_.text();
  EXPECT_EQ(logged("WARN: spool disk").size(), 1u) << log_.text();
  EXPECT_EQ(logged("INFO: spool disk has room again").size(), 1u) << log_.text();
}

// A child appends as fast as it can and reports every stored append on a pipe; it is killed
// mid-stream. Every append it was answered for is there for the next process, in order.
TEST_F(SpoolStoreTest, EveryAnsweredAppendSurvivesAKillMidStream) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    base::Logger quiet([](std::string_view) {});
    auto store = SpoolStore::open(folder_, std::int64_t{1} << 30, quiet);
    if (!store) ::_exit(2);
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0;; ++i) {
            if (co_await (*store)->append("crash", std::to_string(i)) != AppendOutcome::stored) ::_exit(3);
            std::string line = std::to_string(i) + "\n";
            if (::write(pipeFds[1], line.data(), line.size()) < 0) ::_exit(4);
          }
        },
        asio::detached);
    io.run();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string acknowledged;
  char buffer[4096];
  while (std::count(acknowledged.begin(), acknowledged.end(), '\n') < 200) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    acknowledged.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (true) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    acknowledged.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  const auto answered = std::count(acknowledged.begin(), acknowledged.end(), '\n');
  ASSERT_GE(answered, 200);

  auto store = open();
  ASSERT_TRUE(store);
  auto entries = oldest(*store, 1'000'000);
  ASSERT_GE(static_cast<std::int64_t>(entries.size()), answered);
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].report, std::to_string(i));
  EXPECT_EQ(store->counts().pending, static_cast<std::int64_t>(entries.size()));
}

}  // namespace
}  // namespace quellhaven::spool

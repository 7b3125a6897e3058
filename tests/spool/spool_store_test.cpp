// The spool's queue on disk: appends flushed before they are answered and read back in order,
// settlement into acknowledgements and dead letters, the size bound, the folder lock, and
// what a process killed mid-stream leaves for the next one.
#include "spool/spool_store.hpp"

#include "support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

TEST_F(SpoolStoreTest, AFullQueueRefusesNewReportsOnceLoggedAndKeepsWhatItHolds) {
  const std::int64_t one = entryBytes("full", "0123456789");
  auto store = open(3 * one);
  ASSERT_TRUE(store);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(append(*store, "full", "0123456789"), AppendOutcome::stored);
  EXPECT_EQ(append(*store, "full", "0123456789"), AppendOutcome::full);
  EXPECT_EQ(append(*store, "full", "0123456789"), AppendOutcome::full);
  EXPECT_EQ(store->counts().pending, 3);
  const auto lines = log_.lines();
  auto warnings = std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.find("WARN: spool full") != std::string::npos; });
  EXPECT_EQ(warnings, 1);

  auto queued = oldest(*store, 1);
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(run(store->settle({queued[0].seq}, {})).has_value());
  EXPECT_EQ(append(*store, "full", "0123456789"), AppendOutcome::stored);
  EXPECT_EQ(store->counts().pending, 3);
}

TEST_F(SpoolStoreTest, ASecondOpenOfTheFolderIsRefusedUntilTheFirstCloses) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = SpoolStore::open(folder_, 1 << 20, log_.logger());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("in use by another process"), std::string::npos) << second.error().message;
  EXPECT_NE(second.error().message.find(kLockFile), std::string::npos);
  first.reset();
  EXPECT_TRUE(SpoolStore::open(folder_, 1 << 20, log_.logger()));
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

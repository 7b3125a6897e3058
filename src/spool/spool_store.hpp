// SpoolStore: the durable queue of accepted reports in SPOOL_DIR (SQLite in WAL mode, one
// thread of its own), its dead letters, and the folder's lock. The /telemetry intake appends,
// the spool worker reads the oldest, acknowledges and dead-letters; /metrics reads the counts.
#pragma once

#include "base/error.hpp"
#include "base/logger.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace quellhaven::spool {

// The file names inside the folder.
inline constexpr const char* kDatabaseFile = "spool.db";
inline constexpr const char* kLockFile = "spool.lock";
// What a queued row costs beyond its texts (key, time, b-tree cell), counted against the bound.
inline constexpr std::int64_t kRowOverheadBytes = 64;

// A queued report, oldest first by `seq`.
struct SpoolEntry {
  std::int64_t seq = 0;
  std::string randomID;
  std::string report;  // the report's JSON, as the store's create body
  std::int64_t receivedMs = 0;  // Unix time of its acceptance, ms
  // Failed tries counted toward the dead letters (each one while the store took other
  // reports), and until when the report is set aside (Unix ms; 0 when it never was).
  int tries = 0;
  std::int64_t retryAtMs = 0;
};

// A report set aside after a failed try: neither it nor any other report of its installation
// is read again before `retryAtMs` (Unix ms); `tries` is its new count.
struct SetAside {
  std::int64_t seq = 0;
  int tries = 0;
  std::int64_t retryAtMs = 0;
};

// A report the store refused for good, with the store's answer.
struct Refusal {
  std::int64_t seq = 0;
  std::string answer;
};

enum class AppendOutcome {
  stored,  // on disk (committed and flushed)
  full,    // the queue holds SPOOL_MAX_BYTES: nothing written
  failed,  // the write failed (logged): nothing written
};

// What the folder holds, read without waiting for the thread.
struct SpoolCounts {
  std::int64_t pending = 0;
  std::int64_t pendingBytes = 0;
  std::int64_t oldestReceivedMs = 0;  // 0 when nothing is pending
  std::int64_t deadLetters = 0;
  std::int64_t commits = 0;  // flushes of appends since the store opened
};

class SpoolStore {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time, ms

  // Creates `folder` when missing (not its parents), takes its lock (flock on spool.lock,
  // held until destruction), opens or creates spool.db (WAL, synchronous=FULL) and starts the
  // thread. Fails with "spool folder <dir> is in use by another process (<lock file> is
  // locked)" when another process holds the lock, or with the step that failed. `log` must
  // outlive the store; `clock` is the wall clock when empty.
  static base::Result<std::unique_ptr<SpoolStore>> open(const std::filesystem::path& folder, std::int64_t maxBytes,
                                                        base::Logger& log, Clock clock = {});
  // Finishes what was handed to the thread, closes the database, releases the lock.
  ~SpoolStore();
  SpoolStore(const SpoolStore&) = delete;
  SpoolStore& operator=(const SpoolStore&) = delete;

  // Queues one report. Completes, on the caller's executor, once the report is committed and
  // flushed: appends handed in while a commit runs share the next commit (one flush for all).
  // `full` at once when the queue would pass its bound (logged once until an append fits
  // again). Safe from any thread; cancellation does not abandon a write once handed in.
  boost::asio::awaitable<AppendOutcome> append(std::string randomID, std::string report);

  // The oldest `limit` queued reports that are due, in order: an installation with a report
  // set aside until later (by the store's clock) is skipped whole. Safe from any thread.
  boost::asio::awaitable<base::Result<std::vector<SpoolEntry>>> oldest(std::size_t limit);

  // When the first report set aside until later is due (Unix ms), 0 when none is. Safe from
  // any thread.
  boost::asio::awaitable<base::Result<std::int64_t>> nextRetryMs();

  // Removes the `delivered` reports, moves the `refused` ones to the dead letters with the
  // store's answer and sets the `setAside` ones aside, all or nothing. Shares the next commit
  // with the appends waiting for it (one flush for both). Safe from any thread.
  boost::asio::awaitable<base::Result<void>> settle(std::vector<std::int64_t> delivered, std::vector<Refusal> refused,
                                                    std::vector<SetAside> setAside = {});

  // Now by the store's clock (Unix ms): the time set-aside reports are due by.
  std::int64_t nowMs() const { return clock_(); }

  // Called on the store's thread after every commit of appends (to wake the worker).
  void onAppended(std::function<void()> callback);

  SpoolCounts counts() const;
  std::int64_t maxBytes() const { return maxBytes_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Database;
  struct PendingAppend;
  struct PendingSettlement;
  using Job = std::function<void(Database&)>;

  SpoolStore(std::filesystem::path folder, std::int64_t maxBytes, base::Logger& log, Clock clock, int lockFd,
             std::unique_ptr<Database> db);
  void run();
  // One transaction and one flush for every append and settlement handed in meanwhile.
  void commit(std::vector<PendingAppend>& appends, std::vector<PendingSettlement>& settlements);
  void submit(Job job);
  void refreshOldest(Database& db);
  // Copies the log into the database file on a connection and thread of its own, so that the
  // commits never wait for that (nor for its syncs).
  void checkpoints();
  static int walHook(void* store, sqlite3* db, const char* name, int frames);

  std::filesystem::path folder_;
  std::int64_t maxBytes_;
  base::Logger& log_;
  Clock clock_;
  int lockFd_;
  std::unique_ptr<Database> db_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<PendingAppend> appends_;
  std::vector<PendingSettlement> settlements_;
  std::vector<Job> jobs_;  // reads
  bool stopping_ = false;
  std::function<void()> onAppended_;

  std::atomic<std::int64_t> pending_{0};
  std::atomic<std::int64_t> pendingBytes_{0};
  std::atomic<std::int64_t> reservedBytes_{0};  // appends handed in, not yet committed
  std::atomic<std::int64_t> oldestMs_{0};
  std::atomic<std::int64_t> deadLetters_{0};
  std::atomic<std::int64_t> commits_{0};
  std::atomic<bool> fullLogged_{false};

  std::thread thread_;

  std::unique_ptr<Database> checkpointDb_;
  std::mutex checkpointMu_;
  std::condition_variable checkpointWake_;
  bool checkpointDue_ = false;
  bool checkpointStopping_ = false;
  std::thread checkpointer_;
};

// The bytes one queued report counts for.
std::int64_t entryBytes(std::string_view randomID, std::string_view report);

}  // namespace quellhaven::spool

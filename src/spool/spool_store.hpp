// SpoolStore: the durable queue of accepted reports in SPOOL_DIR (SQLite in WAL mode, one
// thread of its own), its dead letters, the folder's lock and the bound on its files. The
// /telemetry intake appends, the spool worker reads the oldest, acknowledges and dead-letters;
// /metrics reads the counts.
#pragma once

#include "base/error.hpp"
#include "base/logger.hpp"
#include "spool/spool_files.hpp"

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

// The database inside the folder (spool_files.hpp names the others).
inline constexpr const char* kDatabaseFile = "spool.db";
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
  full,    // the files hold SPOOL_MAX_BYTES, or the disk is down to its headroom: nothing written
  failed,  // the write failed (logged): nothing written
};

// What the folder holds, read without waiting for the thread.
struct SpoolCounts {
  std::int64_t pending = 0;
  std::int64_t pendingBytes = 0;
  std::int64_t oldestReceivedMs = 0;  // 0 when nothing is pending
  std::int64_t deadLetters = 0;
  // Those held at open plus every report dead-lettered since: never lowered by the bound's
  // drops, so that it stays a counter for /metrics.
  std::int64_t deadLettered = 0;
  std::int64_t deadLetterBytes = 0;  // their texts and answers, plus kRowOverheadBytes each
  // What counts against SPOOL_MAX_BYTES: spool.db's pages in use (dead letters included) and
  // the log file (spool.db-wal).
  std::int64_t diskBytes = 0;
  std::int64_t commits = 0;  // flushes of appends since the store opened
};

class SpoolStore {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time, ms

  // Creates `folder` when missing (not its parents), takes its lock (lockFolder, held until
  // destruction), opens or creates spool.db (WAL, synchronous=FULL) read-write, checks it
  // (logs a WARN for a damaged file and for log that could not be recovered) and starts the
  // threads. Fails when another process holds the lock, when spool.db cannot be written ("...
  // cannot be written ..."), when it is damaged beyond use ("... is damaged beyond use ..."),
  // or with the step that failed. `log` must outlive the store; `clock` is the wall clock when
  // empty.
  static base::Result<std::unique_ptr<SpoolStore>> open(const std::filesystem::path& folder, std::int64_t maxBytes,
                                                        base::Logger& log, Clock clock = {});
  // close(), waiting for it; then releases the lock.
  ~SpoolStore();
  SpoolStore(const SpoolStore&) = delete;
  SpoolStore& operator=(const SpoolStore&) = delete;

  // Queues one report. Completes, on the caller's executor, once the report is committed and
  // flushed: appends handed in while a commit runs share the next commit (one flush for all).
  // `full` at once when the files would pass maxBytes (logged once until an append fits
  // again), or while the file system has less free space than DiskLimits' headroom (logged
  // once, and once when it has room again); `failed` after close(). Safe from any thread;
  // cancellation does not abandon a write once handed in.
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

  // Finishes what was handed in, folds the log into spool.db and closes the database (SQLite
  // then removes spool.db-wal and spool.db-shm); completes on the caller's executor without
  // blocking it. Appends, reads and settlements handed in afterwards fail at once. Safe from
  // any thread; a second call completes at once.
  boost::asio::awaitable<void> close();

  SpoolCounts counts() const;
  std::int64_t maxBytes() const { return maxBytes_; }
  const DiskLimits& diskLimits() const { return limits_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Database;
  struct PendingAppend;
  struct PendingSettlement;
  using Job = std::function<void(Database&)>;

  SpoolStore(std::filesystem::path folder, std::int64_t maxBytes, base::Logger& log, Clock clock, int lockFd,
             std::unique_ptr<Database> db);
  void run();
  // The end of run(): stops the checkpointer, folds the log in, closes both connections.
  void finish();
  // One transaction and one flush for every append and settlement handed in meanwhile; SQLITE_OK
  // or the code of what failed.
  int commit(std::vector<PendingAppend>& appends, std::vector<PendingSettlement>& settlements);
  void submit(Job job);
  void refreshOldest(Database& db);
  // Copies the log into the database file on a connection and thread of its own, so that the
  // commits never wait for that (nor for its syncs): passively, every kCheckpointFrames or at
  // half the log's limit.
  void checkpoints();
  void requestCheckpoint(int mode);
  // On the store's thread, between commits: the log folded in and started over (RESTART) once
  // it passed its limit, or emptied (TRUNCATE) once the queue drained; foldDue_ says which.
  void foldLog(Database& db);
  static int walHook(void* store, sqlite3* db, const char* name, int frames);

  // After every commit, on the store's thread: the file's free pages and the log once the
  // queue is empty, the sizes and the free space; the disk's failures.
  void afterCommit(Database& db, const std::vector<PendingSettlement>& settlements, int rc);
  // Within the commit that buried refusals: their bytes, and the oldest dead letters dropped
  // once they pass a quarter of maxBytes (down to an eighth). False when a statement failed.
  struct DeadLetterTrim {
    std::int64_t addedBytes = 0;
    std::int64_t dropped = 0;
    std::int64_t droppedBytes = 0;
    std::int64_t lastSeq = 0;
  };
  bool trimDeadLetters(Database& db, const std::vector<PendingSettlement>& settlements, DeadLetterTrim& trim);
  // With the queue empty, up to kVacuumStepPages free pages given back to the file system, one
  // step a turn of the thread while nothing else waits, until fewer than kVacuumPages are free.
  void vacuumStep(Database& db);
  // The files' sizes and the file system's free space into the counts; logs the disk running
  // low and recovering. `inUsePages`: spool.db's pages in use, -1 to keep the last count.
  void measureDisk(std::int64_t inUsePages);
  // Whether an append of `bytes` leaves the disk its headroom (measures again, at most once a
  // second, while it does not).
  bool diskHasRoom(std::int64_t reserved);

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
  std::atomic<std::int64_t> deadLettered_{0};
  std::atomic<std::int64_t> commits_{0};
  std::atomic<bool> fullLogged_{false};

  DiskLimits limits_;
  std::int64_t pageSize_ = 4096;
  std::atomic<std::int64_t> deadLetterBytes_{0};
  std::atomic<std::int64_t> inUseBytes_{0};  // spool.db's pages in use
  std::atomic<std::int64_t> logBytes_{0};    // spool.db-wal's size
  std::atomic<std::int64_t> freeBytes_{-1};  // on the file system, -1 when unknown
  std::atomic<bool> diskLow_{false};
  std::atomic<std::int64_t> diskCheckDueNs_{0};  // steady clock
  int failedCommits_ = 0;  // in a row; store thread only
  int foldDue_ = -1;       // SQLITE_CHECKPOINT_RESTART or _TRUNCATE when due; store thread only
  std::int64_t foldRetryNs_ = 0;  // steady clock; store thread only
  bool vacuumDue_ = false;        // the queue drained with free pages to give back; store thread only
  std::function<void()> closed_;  // completes close(); under mu_
  bool finished_ = false;         // under mu_

  std::thread thread_;

  std::unique_ptr<Database> checkpointDb_;
  std::mutex checkpointMu_;
  std::condition_variable checkpointWake_;
  int checkpointMode_ = -1;  // the strongest SQLITE_CHECKPOINT_* asked for, -1 when none
  std::mutex checkpointing_;  // held around each checkpoint of either thread
  bool checkpointStopping_ = false;
  std::thread checkpointer_;
};

// The bytes one queued report counts for.
std::int64_t entryBytes(std::string_view randomID, std::string_view report);

}  // namespace quellhaven::spool

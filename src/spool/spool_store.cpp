// The spool's SQLite queue: the folder lock, the checks at open, the schema, group commit of
// appends and the worker's settlements (one transaction, one flush), its reads, all on one
// thread that owns the connection; checkpoints on a second one; the bound on its files and the
// disk's headroom.
#include "spool/spool_store.hpp"

#include "spool/sqlite_connection.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <unistd.h>

namespace quellhaven::spool {
namespace {

namespace asio = boost::asio;

// A reader (the dead-letter script) may hold the database for a moment.
constexpr int kBusyTimeoutMs = 5000;
// Log frames (pages) after which the log is copied into the database: SQLite's own default.
constexpr int kCheckpointFrames = 1000;
// Once the queue is empty, free pages are given back to the file system when at least this
// many (1 MiB) are free, at most kVacuumStepPages (16 MiB) at a time: with nothing queued only
// the dead letters' pages move, and a drain never waits long for it.
constexpr std::int64_t kVacuumPages = 256;
constexpr std::int64_t kVacuumStepPages = 4096;
// A spool.db written before freed pages could be given back is converted at open when it is
// this small (VACUUM copies the whole file); a larger one reuses its free pages only.
constexpr std::int64_t kConvertAtOpenBytes = std::int64_t{64} << 20;
// While the disk is low it is measured again at most this often, from appends.
constexpr auto kDiskCheckInterval = std::chrono::seconds(1);
// How long a fold of the log waits for readers, and how soon it is tried again when one stays.
constexpr int kFoldBusyMs = 50;
constexpr auto kFoldRetryInterval = std::chrono::seconds(1);
// Lines of PRAGMA quick_check quoted in the log.
constexpr int kQuickCheckLines = 3;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS queue ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " random_id TEXT NOT NULL,"
    " report TEXT NOT NULL,"
    " received_ms INTEGER NOT NULL,"
    " tries INTEGER NOT NULL DEFAULT 0,"
    " retry_at_ms INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS dead_letters ("
    " seq INTEGER PRIMARY KEY,"
    " random_id TEXT NOT NULL,"
    " report TEXT NOT NULL,"
    " received_ms INTEGER NOT NULL,"
    " refused_ms INTEGER NOT NULL,"
    " answer TEXT NOT NULL);";

// The retry state of each queued report, for a spool.db written before it had one.
constexpr std::pair<const char*, const char*> kRetryColumns[] = {
    {"tries", "ALTER TABLE queue ADD COLUMN tries INTEGER NOT NULL DEFAULT 0"},
    {"retry_at_ms", "ALTER TABLE queue ADD COLUMN retry_at_ms INTEGER NOT NULL DEFAULT 0"},
};
// Set-aside reports are few: the read skips their installations through this small index.
constexpr const char* kSetAsideIndex =
    "CREATE INDEX IF NOT EXISTS queue_set_aside ON queue (retry_at_ms) WHERE retry_at_ms > 0";

// SQLite's words for a file that is not a database, or whose pages or log do not hold together.
bool damaged(int rc) {
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

std::string damagedAdvice(const std::filesystem::path& folder) {
  return fmt::format("stop the service, move {0}/spool.db (and {0}/spool.db-wal, if there) aside and start again on an "
                     "empty spool; `sqlite3 <moved spool.db> .recover` saves what can be read of the reports in it",
                     folder.string());
}

std::string unwritable(const std::filesystem::path& folder, std::string_view cause) {
  return fmt::format("spool.db in {} cannot be written ({}): the service's user must be able to write the folder and "
                     "spool.db, spool.db-wal and spool.db-shm in it (a start as another user, root say, leaves them to "
                     "that user: give them back with chown)",
                     folder.string(), cause);
}

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Completes an awaiting coroutine from the store's thread: the result is posted to the
// coroutine's executor, which is kept busy meanwhile so that its loop does not run dry.
template <class R, class Handler>
std::function<void(R)> completionFor(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
  return [shared, work](R result) {
    asio::post(work->get_executor(), [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    work->reset();
  };
}

}  // namespace

std::int64_t entryBytes(std::string_view randomID, std::string_view report) {
  return static_cast<std::int64_t>(randomID.size() + report.size()) + kRowOverheadBytes;
}

// The connection and its prepared statements; used on the store's thread only.
struct SpoolStore::Database : SqliteConnection {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* oldest = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* bury = nullptr;
  sqlite3_stmt* head = nullptr;
  sqlite3_stmt* setAside = nullptr;
  sqlite3_stmt* nextRetry = nullptr;

  // The statements go before the connection closes (SqliteConnection's destructor).
  ~Database() {
    for (sqlite3_stmt* statement : {insert, oldest, remove, bury, head, setAside, nextRetry}) {
      sqlite3_finalize(statement);
    }
  }
};

struct SpoolStore::PendingAppend {
  std::string randomID;
  std::string report;
  std::int64_t bytes = 0;
  std::function<void(AppendOutcome)> done;
};

struct SpoolStore::PendingSettlement {
  std::vector<std::int64_t> delivered;
  std::vector<Refusal> refused;
  std::vector<SetAside> setAside;
  std::function<void(base::Result<void>)> done;
};

base::Result<std::unique_ptr<SpoolStore>> SpoolStore::open(const std::filesystem::path& folder, std::int64_t maxBytes,
                                                           base::Logger& log, Clock clock) {
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  if (ec) return base::Error{fmt::format("cannot create spool folder {}: {}", folder.string(), ec.message()), {}};

  // The folder itself is locked: deleting a file in it cannot let a second process in.
  auto locked = lockFolder(folder);
  if (!locked) return locked.error();
  const int lockFd = *locked;
  auto fail = [lockFd](std::string message) {
    ::close(lockFd);
    return base::Error{std::move(message), {}};
  };

  // What the log held, read before SQLite recovers it: the frames it drops leave no trace.
  const LogBefore logBefore = readLogBefore(folder);
  const bool fresh = fileBytes(folder / kDatabaseFile) == 0;
  auto db = std::make_unique<Database>();
  const std::string dbPath = (folder / kDatabaseFile).string();
  if (int rc = sqlite3_open_v2(dbPath.c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
      rc != SQLITE_OK) {
    return fail(fmt::format("cannot open {}: {}", dbPath, db->error(rc)));
  }
  // SQLite opens a file it may not write read-only without a word; every append would then be
  // answered 503 while start-up looked fine.
  if (sqlite3_db_readonly(db->db, "main") == 1) return fail(unwritable(folder, "it opens read-only"));
  sqlite3_busy_timeout(db->db, kBusyTimeoutMs);
  // Before the first table: pages freed by deliveries can go back to the file system.
  if (fresh) {
    if (auto done = db->exec("PRAGMA auto_vacuum=INCREMENTAL"); !done) {
      return fail(fmt::format("cannot set up {}: {}", dbPath, done.error().message));
    }
  }
  // WAL: a commit appends to the log and syncs it once; with synchronous=FULL that sync
  // happens at every commit, so a committed report survives a crash and a power loss. The
  // first read: SQLite recovers the log here.
  if (auto done = db->exec("PRAGMA journal_mode=WAL"); !done) {
    if (damaged(db->lastCode)) {
      return fail(fmt::format("spool.db in {} is damaged beyond use ({}): {}", folder.string(), done.error().message,
                              damagedAdvice(folder)));
    }
    return fail(fmt::format("cannot set up {}: {}", dbPath, done.error().message));
  }
  // What SQLite recovered of the log against what was there: the frame count comes from a
  // passive checkpoint, which changes nothing in the log itself.
  int recoveredFrames = 0;
  int copiedFrames = 0;
  (void)sqlite3_wal_checkpoint_v2(db->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &recoveredFrames, &copiedFrames);
  if (LogLoss loss = unrecoveredLog(folder, logBefore, recoveredFrames); loss.bytes > 0) {
    if (loss.committedBytes > 0) {
      log.print("WARN: spool log {}/{} was damaged or cut short: {} bytes of it were not recovered, {} of them "
                "committed: the reports in those were answered 202 and are lost; check the disk, and that nothing else "
                "writes to the folder",
                folder.string(), kLogFile, loss.bytes, loss.committedBytes);
    } else {
      log.print("WARN: spool log {}/{}: its last {} bytes were not recovered (a commit cut short when the process "
                "ended, whose reports were not answered, or a damaged log)",
                folder.string(), kLogFile, loss.bytes);
    }
  }
  // The whole file's structure, before anything is written to it.
  auto problems = db->rows(fmt::format("PRAGMA quick_check({})", kQuickCheckLines).c_str());
  if (!problems) {
    if (damaged(db->lastCode)) {
      return fail(fmt::format("spool.db in {} is damaged beyond use ({}): {}", folder.string(),
                              problems.error().message, damagedAdvice(folder)));
    }
    return fail(fmt::format("cannot read {}: {}", dbPath, problems.error().message));
  }
  if (problems->size() != 1 || problems->front() != "ok") {
    std::string said;
    for (const std::string& line : *problems) said += (said.empty() ? "" : "; ") + line;
    log.print("WARN: spool.db in {} is damaged ({}); the reports it can still read are delivered. To start afresh: {}",
              folder.string(), said, damagedAdvice(folder));
  }
  auto pageSize = db->single("PRAGMA page_size");
  if (!pageSize) return fail(fmt::format("cannot read {}: {}", dbPath, pageSize.error().message));
  const DiskLimits limits = spool::diskLimits(fileSystemSpace(folder).size, maxBytes, *pageSize);
  for (std::string pragma : {std::string("PRAGMA synchronous=FULL"),
                             // The log file is cut back to this after it starts over.
                             fmt::format("PRAGMA journal_size_limit={}", limits.logLimitBytes)}) {
    if (auto done = db->exec(pragma.c_str()); !done) {
      return fail(fmt::format("cannot set up {}: {}", dbPath, done.error().message));
    }
  }
  if (auto made = db->exec(kSchema); !made) return fail(fmt::format("cannot set up {}: {}", dbPath, made.error().message));
  for (auto [column, add] : kRetryColumns) {
    auto present = db->single(
        fmt::format("SELECT count(*) FROM pragma_table_info('queue') WHERE name = '{}'", column).c_str());
    if (!present) return fail(fmt::format("cannot set up {}: {}", dbPath, present.error().message));
    if (*present != 0) continue;
    if (auto added = db->exec(add); !added) return fail(fmt::format("cannot set up {}: {}", dbPath, added.error().message));
  }
  if (auto made = db->exec(kSetAsideIndex); !made) {
    return fail(fmt::format("cannot set up {}: {}", dbPath, made.error().message));
  }
  // A write that always writes (the header's user version, to what it is): the folder, the
  // file and its log must all take it.
  auto version = db->single("PRAGMA user_version");
  if (!version) return fail(fmt::format("cannot read {}: {}", dbPath, version.error().message));
  if (auto wrote = db->exec(fmt::format("PRAGMA user_version={}", *version).c_str()); !wrote) {
    return fail(unwritable(folder, wrote.error().message));
  }
  if (!fresh) {
    auto vacuum = db->single("PRAGMA auto_vacuum");
    if (vacuum && *vacuum != 2 && fileBytes(folder / kDatabaseFile) <= kConvertAtOpenBytes) {
      // VACUUM rebuilds the file with the mode; failing (a full disk, say) it changes nothing.
      if (auto converted = db->exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM"); !converted) {
        log.print("WARN: spool.db in {} keeps its freed pages for reuse, without giving them back to the file system: "
                  "converting it failed ({})",
                  folder.string(), converted.error().message);
      }
    }
  }
  for (auto [sql, statement] : std::initializer_list<std::pair<const char*, sqlite3_stmt**>>{
           {"INSERT INTO queue (random_id, report, received_ms) VALUES (?, ?, ?)", &db->insert},
           {"SELECT seq, random_id, report, received_ms, tries, retry_at_ms FROM queue"
            " WHERE retry_at_ms <= ?1 AND random_id NOT IN"
            " (SELECT random_id FROM queue WHERE retry_at_ms > 0 AND retry_at_ms > ?1)"
            " ORDER BY seq LIMIT ?2",
            &db->oldest},
           {"DELETE FROM queue WHERE seq = ? RETURNING length(CAST(random_id AS BLOB)) + length(CAST(report AS BLOB))",
            &db->remove},
           {"INSERT INTO dead_letters (seq, random_id, report, received_ms, refused_ms, answer)"
            " SELECT seq, random_id, report, received_ms, ?, ? FROM queue WHERE seq = ?",
            &db->bury},
           {"SELECT received_ms FROM queue ORDER BY seq LIMIT 1", &db->head},
           {"UPDATE queue SET tries = ?, retry_at_ms = ? WHERE seq = ?", &db->setAside},
           {"SELECT min(retry_at_ms) FROM queue WHERE retry_at_ms > 0 AND retry_at_ms > ?", &db->nextRetry}}) {
    if (auto prepared = db->prepare(sql, statement); !prepared) {
      return fail(fmt::format("cannot set up {}: {}", dbPath, prepared.error().message));
    }
  }
  // Every row of both tables is read here: a damaged page shows now, not as a failing delivery.
  std::int64_t counted[5] = {};
  const char* countQueries[] = {
      "SELECT count(*) FROM queue",
      "SELECT coalesce(sum(length(CAST(random_id AS BLOB)) + length(CAST(report AS BLOB))), 0) FROM queue",
      "SELECT count(*) FROM dead_letters",
      "SELECT coalesce(sum(length(CAST(random_id AS BLOB)) + length(CAST(report AS BLOB)) +"
      " length(CAST(answer AS BLOB))), 0) FROM dead_letters",
      "SELECT page_count - freelist_count FROM pragma_page_count(), pragma_freelist_count()"};  // pagesInUse()
  for (std::size_t i = 0; i < std::size(countQueries); ++i) {
    auto value = db->single(countQueries[i]);
    if (!value && damaged(db->lastCode)) {
      return fail(fmt::format("spool.db in {} is damaged beyond use ({}): {}", folder.string(), value.error().message,
                              damagedAdvice(folder)));
    }
    if (!value) return fail(fmt::format("cannot read {}: {}", dbPath, value.error().message));
    counted[i] = *value;
  }
  const auto [pending, bytes, dead, deadBytes, inUsePages] = counted;

  auto checkpointDb = std::make_unique<Database>();
  if (int rc = sqlite3_open_v2(dbPath.c_str(), &checkpointDb->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      rc != SQLITE_OK) {
    return fail(fmt::format("cannot open {}: {}", dbPath, checkpointDb->error(rc)));
  }
  sqlite3_busy_timeout(checkpointDb->db, kBusyTimeoutMs);
  // A connection learns that the file is in WAL mode from its first read; until then a
  // checkpoint on it returns OK having copied nothing.
  if (auto read = checkpointDb->single("SELECT count(*) FROM sqlite_master"); !read) {
    return fail(fmt::format("cannot read {}: {}", dbPath, read.error().message));
  }

  std::unique_ptr<SpoolStore> store(
      new SpoolStore(folder, maxBytes, log, clock ? std::move(clock) : Clock(wallClockMs), lockFd, std::move(db)));
  store->checkpointDb_ = std::move(checkpointDb);
  // Replaces SQLite's checkpoints on commit (which would run on the committing thread).
  sqlite3_wal_hook(store->db_->db, &SpoolStore::walHook, store.get());
  store->pending_ = pending;
  store->pendingBytes_ = bytes + pending * kRowOverheadBytes;
  store->deadLetters_ = dead;
  store->deadLettered_ = dead;
  store->deadLetterBytes_ = deadBytes + dead * kRowOverheadBytes;
  store->limits_ = limits;
  store->pageSize_ = *pageSize;
  store->refreshOldest(*store->db_);
  // Whatever the last process left in the log, and what the set-up wrote, is folded in now:
  // the files start at what the queue holds.
  (void)sqlite3_wal_checkpoint_v2(store->db_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  store->measureDisk(inUsePages);
  store->thread_ = std::thread([raw = store.get()] { raw->run(); });
  store->checkpointer_ = std::thread([raw = store.get()] { raw->checkpoints(); });
  return store;
}

SpoolStore::SpoolStore(std::filesystem::path folder, std::int64_t maxBytes, base::Logger& log, Clock clock, int lockFd,
                       std::unique_ptr<Database> db)
    : folder_(std::move(folder)),
      maxBytes_(maxBytes),
      log_(log),
      clock_(std::move(clock)),
      lockFd_(lockFd),
      db_(std::move(db)) {}

SpoolStore::~SpoolStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // run() finishes what was handed in, then finish() closes the database.
  if (thread_.joinable()) thread_.join();
  ::close(lockFd_);
}

asio::awaitable<void> SpoolStore::close() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler) {
        auto done = completionFor<bool>(std::move(handler));
        {
          std::unique_lock lock(mu_);
          if (!finished_) {
            closed_ = [previous = std::move(closed_), done] {
              if (previous) previous();
              done(true);
            };
            stopping_ = true;
            lock.unlock();
            wake_.notify_all();
            return;
          }
        }
        done(true);
      },
      asio::use_awaitable);
}

void SpoolStore::finish() {
  {
    std::lock_guard lock(checkpointMu_);
    checkpointStopping_ = true;
  }
  checkpointWake_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  checkpointDb_.reset();
  if (db_ && db_->db) {
    // Folded in and emptied here even when another connection (the dead-letter script) keeps
    // the last close from removing the log.
    (void)sqlite3_wal_checkpoint_v2(db_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  // The last connection to close copies the log into the database and removes it.
  db_.reset();
  std::function<void()> closed;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    closed.swap(closed_);
  }
  if (closed) closed();
}

int SpoolStore::walHook(void* store, sqlite3*, const char*, int frames) {
  auto* self = static_cast<SpoolStore*>(store);
  const std::int64_t bytes = kLogHeaderBytes + static_cast<std::int64_t>(frames) * (self->pageSize_ + kFrameHeaderBytes);
  self->logBytes_ = std::max(self->logBytes_.load(), bytes);
  // A passive checkpoint cannot start the log over while commits keep coming (frames written
  // during it stay uncopied): past its limit the store's thread folds it in between two
  // commits (a checkpoint on another connection would lose every race for the write lock).
  if (bytes >= self->limits_.logLimitBytes) {
    self->foldDue_ = std::max(self->foldDue_, SQLITE_CHECKPOINT_RESTART);
  } else if (self->foldDue_ < 0 && (frames >= kCheckpointFrames || bytes >= self->limits_.logLimitBytes / 2)) {
    self->requestCheckpoint(SQLITE_CHECKPOINT_PASSIVE);
  }
  return SQLITE_OK;
}

void SpoolStore::foldLog(Database& db) {
  const std::int64_t now = steadyNs();
  if (now < foldRetryNs_) return;
  const int mode = foldDue_;
  // After the passive checkpoint under way, if any: SQLite would answer BUSY at once while that
  // holds the checkpoint lock. A reader in a transaction of its own (an operator's sqlite3
  // shell) keeps the log from starting over: waited for briefly, as commits wait meanwhile, and
  // tried again a second later.
  std::lock_guard checkpointing(checkpointing_);
  sqlite3_busy_timeout(db.db, kFoldBusyMs);
  const int rc = sqlite3_wal_checkpoint_v2(db.db, nullptr, mode, nullptr, nullptr);
  sqlite3_busy_timeout(db.db, kBusyTimeoutMs);
  if (rc == SQLITE_OK) {
    foldDue_ = -1;
  } else {
    foldRetryNs_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(kFoldRetryInterval).count();
  }
  logBytes_ = fileBytes(folder_ / kLogFile);
}

void SpoolStore::requestCheckpoint(int mode) {
  {
    std::lock_guard lock(checkpointMu_);
    checkpointMode_ = std::max(checkpointMode_, mode);
  }
  checkpointWake_.notify_one();
}

void SpoolStore::checkpoints() {
  bool failing = false;
  for (;;) {
    int mode;
    {
      std::unique_lock lock(checkpointMu_);
      checkpointWake_.wait(lock, [this] { return checkpointStopping_ || checkpointMode_ >= 0; });
      if (checkpointStopping_) return;
      mode = checkpointMode_;
      checkpointMode_ = -1;
    }
    // PASSIVE never blocks the writer; what it cannot copy now waits for the next one. The log
    // starts over at the next commit once everything in it has been copied.
    int logged = 0;
    int copied = 0;
    std::unique_lock checkpointing(checkpointing_);
    int rc = sqlite3_wal_checkpoint_v2(checkpointDb_->db, nullptr, mode, &logged, &copied);
    checkpointing.unlock();
    logBytes_ = fileBytes(folder_ / kLogFile);
    if (rc == SQLITE_OK || rc == SQLITE_BUSY) {
      failing = false;
      continue;
    }
    if (!failing) {
      log_.print("WARN: spool checkpoint failed in {}: {} (logged once until one succeeds)", folder_.string(),
                 checkpointDb_->error(rc));
    }
    failing = true;
    // Copying the log may need the database file to grow: on a full disk the reserve makes room.
    if ((rc & 0xff) == SQLITE_FULL && releaseReserve(folder_)) {
      log_.print("WARN: spool released its reserve ({} bytes) in {} to make room for delivery", limits_.reserveBytes,
                 folder_.string());
    }
  }
}

void SpoolStore::onAppended(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onAppended_ = std::move(callback);
}

SpoolCounts SpoolStore::counts() const {
  SpoolCounts counts;
  counts.pending = pending_.load();
  counts.pendingBytes = pendingBytes_.load();
  counts.oldestReceivedMs = oldestMs_.load();
  counts.deadLetters = deadLetters_.load();
  counts.deadLettered = deadLettered_.load();
  counts.deadLetterBytes = deadLetterBytes_.load();
  counts.diskBytes = inUseBytes_.load() + logBytes_.load();
  counts.commits = commits_.load();
  return counts;
}

void SpoolStore::submit(Job job) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      // Closed: the job's statements fail at once ("spool closed") instead of waiting forever.
      Database closed;
      job(closed);
      return;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool SpoolStore::diskHasRoom(std::int64_t reserved) {
  const std::int64_t free = freeBytes_.load();
  if (free < 0) return true;  // the file system cannot be asked: nothing to go by
  if (!diskLow_.load() && free - reserved >= limits_.headroomBytes) return true;
  if (!diskLow_.exchange(true)) {
    log_.print("WARN: spool disk low in {}: {} bytes free on its file system, under the {} kept for delivering what is "
               "queued; new reports are answered 503 until there is room again",
               folder_.string(), std::max<std::int64_t>(0, free - reserved), limits_.headroomBytes);
  }
  // Deliveries, and whatever else shares the disk, free space meanwhile: measured again on the
  // store's thread, at most once a second.
  std::int64_t due = diskCheckDueNs_.load();
  const std::int64_t now = steadyNs();
  if (now >= due && diskCheckDueNs_.compare_exchange_strong(
                        due, now + std::chrono::duration_cast<std::chrono::nanoseconds>(kDiskCheckInterval).count())) {
    submit([this](Database& db) {
      if (db.db != nullptr) measureDisk(db.pagesInUse());
    });
  }
  return false;
}

asio::awaitable<AppendOutcome> SpoolStore::append(std::string randomID, std::string report) {
  const std::int64_t bytes = entryBytes(randomID, report);
  // The bound covers the files and what waits for the next commit.
  const std::int64_t reserved = reservedBytes_.fetch_add(bytes) + bytes;
  const std::int64_t onDisk = inUseBytes_.load() + logBytes_.load();
  if (onDisk + reserved > maxBytes_) {
    reservedBytes_.fetch_sub(bytes);
    if (!fullLogged_.exchange(true)) {
      log_.print("WARN: spool full: {} reports ({} bytes) queued and {} dead letters in {}, its files at {} bytes, reach "
                 "SPOOL_MAX_BYTES ({}); new reports are answered 503 until deliveries make room",
                 pending_.load(), pendingBytes_.load(), deadLetters_.load(), folder_.string(), onDisk, maxBytes_);
    }
    co_return AppendOutcome::full;
  }
  if (!diskHasRoom(reserved)) {
    reservedBytes_.fetch_sub(bytes);
    co_return AppendOutcome::full;
  }
  fullLogged_.store(false);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AppendOutcome)>(
      [this, &randomID, &report, bytes](auto handler) {
        PendingAppend entry{std::move(randomID), std::move(report), bytes, completionFor<AppendOutcome>(std::move(handler))};
        {
          std::unique_lock lock(mu_);
          if (stopping_) {
            lock.unlock();
            reservedBytes_ -= bytes;
            entry.done(AppendOutcome::failed);
            return;
          }
          appends_.push_back(std::move(entry));
        }
        wake_.notify_one();
      },
      asio::use_awaitable);
}

asio::awaitable<base::Result<std::vector<SpoolEntry>>> SpoolStore::oldest(std::size_t limit) {
  using R = base::Result<std::vector<SpoolEntry>>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [this, limit](auto handler) {
        submit([done = completionFor<R>(std::move(handler)), limit, now = clock_()](Database& db) {
          sqlite3_stmt* statement = db.oldest;
          sqlite3_bind_int64(statement, 1, now);
          sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(limit));
          std::vector<SpoolEntry> entries;
          int rc;
          while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            auto text = [statement](int column) {
              const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
              return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
            };
            entries.push_back(SpoolEntry{sqlite3_column_int64(statement, 0), text(1), text(2),
                                         sqlite3_column_int64(statement, 3), sqlite3_column_int(statement, 4),
                                         sqlite3_column_int64(statement, 5)});
          }
          sqlite3_reset(statement);
          if (rc != SQLITE_DONE) {
            done(R(base::Error{"spool read failed: " + db.error(), {}}));
            return;
          }
          done(R(std::move(entries)));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<base::Result<std::int64_t>> SpoolStore::nextRetryMs() {
  using R = base::Result<std::int64_t>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [this](auto handler) {
        submit([done = completionFor<R>(std::move(handler)), now = clock_()](Database& db) {
          sqlite3_bind_int64(db.nextRetry, 1, now);
          const int rc = sqlite3_step(db.nextRetry);
          const std::int64_t due = rc == SQLITE_ROW ? sqlite3_column_int64(db.nextRetry, 0) : 0;
          sqlite3_reset(db.nextRetry);
          if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            done(R(base::Error{"spool read failed: " + db.error(), {}}));
            return;
          }
          done(R(due));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<base::Result<void>> SpoolStore::settle(std::vector<std::int64_t> delivered,
                                                       std::vector<Refusal> refused, std::vector<SetAside> setAside) {
  using R = base::Result<void>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [this, &delivered, &refused, &setAside](auto handler) {
        PendingSettlement settlement{std::move(delivered), std::move(refused), std::move(setAside),
                                     completionFor<R>(std::move(handler))};
        {
          std::unique_lock lock(mu_);
          if (stopping_) {
            lock.unlock();
            settlement.done(R(base::Error{fmt::format("spool settlement failed in {}: spool closed", folder_.string()), {}}));
            return;
          }
          settlements_.push_back(std::move(settlement));
        }
        wake_.notify_one();
      },
      asio::use_awaitable);
}

void SpoolStore::refreshOldest(Database& db) {
  int rc = sqlite3_step(db.head);
  oldestMs_ = rc == SQLITE_ROW ? sqlite3_column_int64(db.head, 0) : 0;
  sqlite3_reset(db.head);
}

void SpoolStore::run() {
  std::vector<PendingAppend> appends;
  std::vector<PendingSettlement> settlements;
  std::vector<Job> jobs;
  for (;;) {
    std::function<void()> notify;
    {
      std::unique_lock lock(mu_);
      // Steps of giving pages back go on while nothing else is handed in.
      wake_.wait(lock, [this] {
        return stopping_ || !appends_.empty() || !settlements_.empty() || !jobs_.empty() || vacuumDue_;
      });
      if (stopping_ && appends_.empty() && settlements_.empty() && jobs_.empty()) break;  // nothing left
      // Whatever arrived while the last commit ran goes into this one.
      appends.swap(appends_);
      settlements.swap(settlements_);
      jobs.swap(jobs_);
      notify = onAppended_;
    }
    const bool appended = !appends.empty();
    if (appended || !settlements.empty()) {
      const int rc = commit(appends, settlements);
      afterCommit(*db_, settlements, rc);
    }
    appends.clear();
    settlements.clear();
    if (appended && notify) notify();
    for (Job& job : jobs) job(*db_);
    jobs.clear();
    if (vacuumDue_) vacuumStep(*db_);
    if (foldDue_ >= 0) foldLog(*db_);
  }
  finish();
}

int SpoolStore::commit(std::vector<PendingAppend>& appends, std::vector<PendingSettlement>& settlements) {
  Database& db = *db_;
  std::int64_t appendedBytes = 0;
  for (const PendingAppend& entry : appends) appendedBytes += entry.bytes;
  const std::int64_t now = clock_();
  std::string failure;
  int failureCode = SQLITE_OK;
  auto failed = [&](std::string_view step) {
    if (failure.empty()) {
      failureCode = sqlite3_errcode(db.db);
      failure = fmt::format("spool {} failed in {}: {}", step, folder_.string(), db.error());
    }
    return false;
  };
  bool ok = db.exec("BEGIN IMMEDIATE") || failed("write");
  for (std::size_t i = 0; ok && i < appends.size(); ++i) {
    const PendingAppend& entry = appends[i];
    sqlite3_bind_text(db.insert, 1, entry.randomID.data(), static_cast<int>(entry.randomID.size()), SQLITE_STATIC);
    sqlite3_bind_text(db.insert, 2, entry.report.data(), static_cast<int>(entry.report.size()), SQLITE_STATIC);
    sqlite3_bind_int64(db.insert, 3, now);
    ok = sqlite3_step(db.insert) == SQLITE_DONE || failed("write");
    sqlite3_reset(db.insert);
    sqlite3_clear_bindings(db.insert);
  }
  std::int64_t removed = 0;
  std::int64_t removedBytes = 0;
  std::int64_t buried = 0;
  auto removeRow = [&](std::int64_t seq) {
    sqlite3_bind_int64(db.remove, 1, seq);
    int rc = sqlite3_step(db.remove);
    if (rc == SQLITE_ROW) {
      ++removed;
      removedBytes += sqlite3_column_int64(db.remove, 0) + kRowOverheadBytes;
      rc = sqlite3_step(db.remove);
    }
    sqlite3_reset(db.remove);
    return rc == SQLITE_DONE || failed("acknowledgement");
  };
  for (std::size_t s = 0; ok && s < settlements.size(); ++s) {
    const PendingSettlement& settlement = settlements[s];
    for (std::int64_t seq : settlement.delivered) {
      if (!(ok = removeRow(seq))) break;
    }
    for (std::size_t r = 0; ok && r < settlement.refused.size(); ++r) {
      const Refusal& refusal = settlement.refused[r];
      sqlite3_bind_int64(db.bury, 1, now);
      sqlite3_bind_text(db.bury, 2, refusal.answer.data(), static_cast<int>(refusal.answer.size()), SQLITE_STATIC);
      sqlite3_bind_int64(db.bury, 3, refusal.seq);
      ok = sqlite3_step(db.bury) == SQLITE_DONE || failed("dead letter");
      sqlite3_reset(db.bury);
      if (ok) buried += sqlite3_changes(db.db);
      ok = ok && removeRow(refusal.seq);
    }
    for (std::size_t a = 0; ok && a < settlement.setAside.size(); ++a) {
      const SetAside& held = settlement.setAside[a];
      sqlite3_bind_int(db.setAside, 1, held.tries);
      sqlite3_bind_int64(db.setAside, 2, held.retryAtMs);
      sqlite3_bind_int64(db.setAside, 3, held.seq);
      ok = sqlite3_step(db.setAside) == SQLITE_DONE || failed("retry state");
      sqlite3_reset(db.setAside);
    }
  }
  // The dead letters' share of the bound is kept in the same transaction.
  DeadLetterTrim trim;
  if (ok && buried > 0) ok = trimDeadLetters(db, settlements, trim) || failed("dead letter");
  // COMMIT returns once the log is synced (synchronous=FULL): only then is anyone answered.
  if (ok) ok = db.exec("COMMIT") || failed("commit");
  if (!ok) {
    // A failing disk fails every commit: the first of a run is logged, afterCommit() logs the end.
    if (failedCommits_++ == 0) log_.print("ERROR: {} (logged once until a commit succeeds)", failure);
    (void)db.exec("ROLLBACK");
  } else {
    pending_ += static_cast<std::int64_t>(appends.size()) - removed;
    pendingBytes_ += appendedBytes - removedBytes;
    deadLetters_ += buried - trim.dropped;
    deadLettered_ += buried;
    deadLetterBytes_ += trim.addedBytes - trim.droppedBytes;
    if (trim.dropped > 0) {
      log_.print("WARN: spool dead letters in {} passed a quarter of SPOOL_MAX_BYTES ({} bytes): dropped the {} oldest "
                 "(up to seq {}), {} kept",
                 folder_.string(), maxBytes_ / 4, trim.dropped, trim.lastSeq, deadLetters_.load());
    }
    ++commits_;
    refreshOldest(db);
  }
  reservedBytes_ -= appendedBytes;
  for (PendingAppend& entry : appends) entry.done(ok ? AppendOutcome::stored : AppendOutcome::failed);
  for (PendingSettlement& settlement : settlements) {
    settlement.done(ok ? base::Result<void>() : base::Result<void>(base::Error{failure, {}}));
  }
  return ok ? SQLITE_OK : (failureCode == SQLITE_OK ? SQLITE_ERROR : failureCode);
}

void SpoolStore::afterCommit(Database& db, const std::vector<PendingSettlement>& settlements, int rc) {
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_FULL) {
      // New reports would take what the settlements need: refused until the disk has room.
      if (!diskLow_.exchange(true)) {
        log_.print("WARN: spool disk full in {}: new reports are answered 503 until there is room again",
                   folder_.string());
      }
      if (releaseReserve(folder_)) {
        log_.print("WARN: spool released its reserve ({} bytes) in {} to make room for delivery", limits_.reserveBytes,
                   folder_.string());
      }
    }
    measureDisk(db.pagesInUse());
    return;
  }
  if (failedCommits_ > 0) {
    log_.print("INFO: spool writes in {} succeed again after {} failed commits", folder_.string(), failedCommits_);
    failedCommits_ = 0;
  }
  bool settled = false;
  for (const PendingSettlement& settlement : settlements) {
    settled = settled || !settlement.delivered.empty() || !settlement.refused.empty();
  }
  if (settled && pending_.load() == 0) {
    // The queue drained: its pages go back to the file system (vacuumStep), and the log is
    // folded in and emptied (not at every drain: only once it has grown).
    vacuumDue_ = true;
    if (fileBytes(folder_ / kLogFile) > limits_.logLimitBytes / 4) foldDue_ = SQLITE_CHECKPOINT_TRUNCATE;
  }
  measureDisk(db.pagesInUse());
}

void SpoolStore::vacuumStep(Database& db) {
  // A queue that filled again keeps its free pages for its reports; the next drain goes on.
  const std::int64_t free = db.singleOr("PRAGMA freelist_count", 0);
  if (pending_.load() != 0 || free < kVacuumPages ||
      !db.exec(fmt::format("PRAGMA incremental_vacuum({})", kVacuumStepPages).c_str()) ||
      // A file without auto_vacuum (an older one, too large to convert at open) gives none back.
      db.singleOr("PRAGMA freelist_count", free) >= free) {
    vacuumDue_ = false;
    return;
  }
  // The file itself shrinks when a checkpoint copies the step in.
  foldDue_ = SQLITE_CHECKPOINT_TRUNCATE;
  measureDisk(db.pagesInUse());
}

bool SpoolStore::trimDeadLetters(Database& db, const std::vector<PendingSettlement>& settlements,
                                 DeadLetterTrim& trim) {
  // What the refusals just buried take; the rest was counted before.
  std::string seqs;
  for (const PendingSettlement& settlement : settlements) {
    for (const Refusal& refusal : settlement.refused) {
      if (!seqs.empty()) seqs += ',';
      seqs += std::to_string(refusal.seq);
    }
  }
  auto added = db.rows(fmt::format("SELECT length(CAST(random_id AS BLOB)) + length(CAST(report AS BLOB)) + "
                                   "length(CAST(answer AS BLOB)) FROM dead_letters WHERE seq IN ({})",
                                   seqs)
                           .c_str());
  if (!added) return false;
  for (const std::string& bytes : *added) trim.addedBytes += std::atoll(bytes.c_str()) + kRowOverheadBytes;
  // Any sender can make reports the store refuses: past a quarter of the bound the oldest go,
  // down to an eighth, so that the queue keeps the rest and a drop comes once in a while.
  std::int64_t left = deadLetterBytes_.load() + trim.addedBytes;
  if (left <= maxBytes_ / 4) return true;
  auto oldest = db.rows("SELECT seq || ' ' || (length(CAST(random_id AS BLOB)) + length(CAST(report AS BLOB)) + "
                        "length(CAST(answer AS BLOB))) FROM dead_letters ORDER BY seq");
  if (!oldest) return false;
  for (const std::string& row : *oldest) {
    if (left <= maxBytes_ / 8) break;
    const auto blank = row.find(' ');
    const std::int64_t bytes = std::atoll(row.substr(blank + 1).c_str()) + kRowOverheadBytes;
    trim.lastSeq = std::atoll(row.substr(0, blank).c_str());
    trim.droppedBytes += bytes;
    left -= bytes;
    ++trim.dropped;
  }
  return trim.dropped == 0 || db.exec(fmt::format("DELETE FROM dead_letters WHERE seq <= {}", trim.lastSeq).c_str());
}

void SpoolStore::measureDisk(std::int64_t inUsePages) {
  if (inUsePages >= 0) inUseBytes_ = inUsePages * pageSize_;
  logBytes_ = fileBytes(folder_ / kLogFile);
  const FileSystemSpace space = fileSystemSpace(folder_);
  freeBytes_ = space.free;
  if (space.free < 0) return;
  const std::int64_t headroom = limits_.headroomBytes;
  if (space.free < headroom) {
    if (!diskLow_.exchange(true)) {
      log_.print("WARN: spool disk low in {}: {} bytes free on its file system, under the {} kept for delivering what "
                 "is queued; new reports are answered 503 until there is room again",
                 folder_.string(), space.free, headroom);
    }
  } else if (space.free >= headroom + headroom / 4 && diskLow_.exchange(false)) {
    // A quarter above the headroom, so that a disk at the edge does not flap.
    log_.print("INFO: spool disk has room again in {}: {} bytes free; new reports are taken again", folder_.string(),
               space.free);
  }
  if (!diskLow_.load() && space.free >= headroom + limits_.reserveBytes) (void)makeReserve(folder_, limits_.reserveBytes);
}

}  // namespace quellhaven::spool

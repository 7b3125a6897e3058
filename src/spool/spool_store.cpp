// The spool's SQLite queue: the folder lock, the schema, group commit of appends and the
// worker's settlements (one transaction, one flush), and its reads, all on one thread that owns
// the connection.
#include "spool/spool_store.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quellhaven::spool {
namespace {

namespace asio = boost::asio;

// A reader (the dead-letter script) may hold the database for a moment.
constexpr int kBusyTimeoutMs = 5000;
// Log frames (pages) after which the log is copied into the database: SQLite's own default.
constexpr int kCheckpointFrames = 1000;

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
struct SpoolStore::Database {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* oldest = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* bury = nullptr;
  sqlite3_stmt* head = nullptr;
  sqlite3_stmt* setAside = nullptr;
  sqlite3_stmt* nextRetry = nullptr;

  ~Database() {
    for (sqlite3_stmt* statement : {insert, oldest, remove, bury, head, setAside, nextRetry}) {
      sqlite3_finalize(statement);
    }
    if (db != nullptr) sqlite3_close(db);
  }

  std::string error() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

  base::Result<void> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message ? message : error();
    sqlite3_free(message);
    return base::Error{text, {}};
  }

  base::Result<void> prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK) return {};
    return base::Error{error(), {}};
  }

  // One integer from a query without parameters.
  base::Result<std::int64_t> single(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return base::Error{error(), {}};
    std::int64_t value = 0;
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Error{error(), {}};
    return value;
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

  const std::string lockPath = (folder / kLockFile).string();
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::Error{fmt::format("cannot open {}: {}", lockPath, std::strerror(errno)), {}};
  // The lock ends with the process, however it ends: a killed process never leaves it behind.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int cause = errno;
    ::close(lockFd);
    if (cause == EWOULDBLOCK) {
      return base::Error{fmt::format("spool folder {} is in use by another process ({} is locked)", folder.string(),
                                     lockPath),
                         {}};
    }
    return base::Error{fmt::format("cannot lock {}: {}", lockPath, std::strerror(cause)), {}};
  }
  auto fail = [lockFd](std::string message) {
    ::close(lockFd);
    return base::Error{std::move(message), {}};
  };

  auto db = std::make_unique<Database>();
  const std::string dbPath = (folder / kDatabaseFile).string();
  if (sqlite3_open_v2(dbPath.c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail(fmt::format("cannot open {}: {}", dbPath, db->error()));
  }
  sqlite3_busy_timeout(db->db, kBusyTimeoutMs);
  // WAL: a commit appends to the log and syncs it once; with synchronous=FULL that sync
  // happens at every commit, so a committed report survives a crash and a power loss.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=67108864"}) {
    if (auto done = db->exec(pragma); !done) return fail(fmt::format("cannot set up {}: {}", dbPath, done.error().message));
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
  auto pending = db->single("SELECT count(*) FROM queue");
  auto bytes = db->single(
      "SELECT coalesce(sum(length(CAST(random_id AS BLOB)) + length(CAST(report AS BLOB))), 0) FROM queue");
  auto dead = db->single("SELECT count(*) FROM dead_letters");
  if (!pending || !bytes || !dead) return fail(fmt::format("cannot read {}: {}", dbPath, db->error()));

  auto checkpointDb = std::make_unique<Database>();
  if (sqlite3_open_v2(dbPath.c_str(), &checkpointDb->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return fail(fmt::format("cannot open {}: {}", dbPath, checkpointDb->error()));
  }

  std::unique_ptr<SpoolStore> store(
      new SpoolStore(folder, maxBytes, log, clock ? std::move(clock) : Clock(wallClockMs), lockFd, std::move(db)));
  store->checkpointDb_ = std::move(checkpointDb);
  // Replaces SQLite's checkpoints on commit (which would run on the committing thread).
  sqlite3_wal_hook(store->db_->db, &SpoolStore::walHook, store.get());
  store->pending_ = *pending;
  store->pendingBytes_ = *bytes + *pending * kRowOverheadBytes;
  store->deadLetters_ = *dead;
  store->refreshOldest(*store->db_);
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
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(checkpointMu_);
    checkpointStopping_ = true;
  }
  checkpointWake_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  // The last connection to close copies the log into the database and removes it.
  checkpointDb_.reset();
  db_.reset();
  ::close(lockFd_);
}

int SpoolStore::walHook(void* store, sqlite3*, const char*, int frames) {
  if (frames < kCheckpointFrames) return SQLITE_OK;
  auto* self = static_cast<SpoolStore*>(store);
  {
    std::lock_guard lock(self->checkpointMu_);
    self->checkpointDue_ = true;
  }
  self->checkpointWake_.notify_one();
  return SQLITE_OK;
}

void SpoolStore::checkpoints() {
  for (;;) {
    {
      std::unique_lock lock(checkpointMu_);
      checkpointWake_.wait(lock, [this] { return checkpointStopping_ || checkpointDue_; });
      if (checkpointStopping_) return;
      checkpointDue_ = false;
    }
    // PASSIVE never blocks the writer; what it cannot copy now waits for the next one. The log
    // starts over at the next commit once everything in it has been copied.
    int logged = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(checkpointDb_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      log_.print("WARN: spool checkpoint failed in {}: {}", folder_.string(), checkpointDb_->error());
    }
  }
}

void SpoolStore::onAppended(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onAppended_ = std::move(callback);
}

SpoolCounts SpoolStore::counts() const {
  return SpoolCounts{pending_.load(), pendingBytes_.load(), oldestMs_.load(), deadLetters_.load(), commits_.load()};
}

void SpoolStore::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

asio::awaitable<AppendOutcome> SpoolStore::append(std::string randomID, std::string report) {
  const std::int64_t bytes = entryBytes(randomID, report);
  // The bound covers what is committed and what waits for the next commit.
  const std::int64_t reserved = reservedBytes_.fetch_add(bytes) + bytes;
  if (pendingBytes_.load() + reserved > maxBytes_) {
    reservedBytes_.fetch_sub(bytes);
    if (!fullLogged_.exchange(true)) {
      log_.print("WARN: spool full: {} reports ({} bytes) queued in {} reach SPOOL_MAX_BYTES ({}); new reports are "
                 "answered 503 until deliveries make room",
                 pending_.load(), pendingBytes_.load(), folder_.string(), maxBytes_);
    }
    co_return AppendOutcome::full;
  }
  fullLogged_.store(false);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AppendOutcome)>(
      [this, &randomID, &report, bytes](auto handler) {
        PendingAppend entry{std::move(randomID), std::move(report), bytes, completionFor<AppendOutcome>(std::move(handler))};
        {
          std::lock_guard lock(mu_);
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
          std::lock_guard lock(mu_);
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
      wake_.wait(lock, [this] { return stopping_ || !appends_.empty() || !settlements_.empty() || !jobs_.empty(); });
      if (appends_.empty() && settlements_.empty() && jobs_.empty()) return;  // stopping, nothing left
      // Whatever arrived while the last commit ran goes into this one.
      appends.swap(appends_);
      settlements.swap(settlements_);
      jobs.swap(jobs_);
      notify = onAppended_;
    }
    const bool appended = !appends.empty();
    if (appended || !settlements.empty()) commit(appends, settlements);
    appends.clear();
    settlements.clear();
    if (appended && notify) notify();
    for (Job& job : jobs) job(*db_);
    jobs.clear();
  }
}

void SpoolStore::commit(std::vector<PendingAppend>& appends, std::vector<PendingSettlement>& settlements) {
  Database& db = *db_;
  std::int64_t appendedBytes = 0;
  for (const PendingAppend& entry : appends) appendedBytes += entry.bytes;
  const std::int64_t now = clock_();
  std::string failure;
  auto failed = [&](std::string_view step) {
    if (failure.empty()) failure = fmt::format("spool {} failed in {}: {}", step, folder_.string(), db.error());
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
  // COMMIT returns once the log is synced (synchronous=FULL): only then is anyone answered.
  if (ok) ok = db.exec("COMMIT") || failed("commit");
  if (!ok) {
    log_.print("ERROR: {}", failure);
    (void)db.exec("ROLLBACK");
  } else {
    pending_ += static_cast<std::int64_t>(appends.size()) - removed;
    pendingBytes_ += appendedBytes - removedBytes;
    deadLetters_ += buried;
    ++commits_;
    refreshOldest(db);
  }
  reservedBytes_ -= appendedBytes;
  for (PendingAppend& entry : appends) entry.done(ok ? AppendOutcome::stored : AppendOutcome::failed);
  for (PendingSettlement& settlement : settlements) {
    settlement.done(ok ? base::Result<void>() : base::Result<void>(base::Error{failure, {}}));
  }
}

}  // namespace quellhaven::spool

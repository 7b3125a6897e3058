// SQLite connection set-up, statement cache and typed column access.
#include "sqlite_db.hpp"

#include <utility>

namespace quellhaven::devstore {
namespace {
using base::Error;

// Distinct statement texts differ mostly by filter shape; past this many, new ones are not kept.
constexpr std::size_t kMaxCachedStatements = 256;
}  // namespace

// An owned statement is finalized, while a cached one is only reset, which also ends a read left
// half way. Clearing is a separate step because a reset keeps the bound values. A moved-from
// handle holds null and does nothing.
Statement::~Statement() {
  if (stmt_ && owned_) {
    sqlite3_finalize(stmt_);
  } else if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

// Picks the SQLite call from the type the variant holds; a value that is neither integer, double
// nor string is bound as NULL.
void Statement::bind(int index, const SqlValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    sqlite3_bind_double(stmt_, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    bindText(index, *s);
  } else {
    sqlite3_bind_null(stmt_, index);
  }
}

void Statement::bindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, so callers may pass a
  // view of a temporary, as the seeding code does with its formatted ids.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The connection is reached through the statement, since the handle keeps no pointer to its
  // Database.
  return Error{std::string("sqlite: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_))};
}

std::string Statement::columnText(int index) const {
  // SQL NULL yields a null pointer and becomes an empty string. The byte count is asked for after
  // the text, because fetching the text may convert the value and change its size. Copying by that
  // count keeps embedded zero bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

double Statement::columnDouble(int index) const { return sqlite3_column_double(stmt_, index); }

std::int64_t Statement::columnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

base::Result<std::unique_ptr<Database>> Database::open(const std::string& path, std::chrono::milliseconds busyTimeout) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked: SQLite usually hands out a handle even when
  // opening fails, and it must be closed on every return below.
  std::unique_ptr<Database> db(new Database(raw));
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it, so the message then comes from the
    // code alone.
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Error{"cannot open database " + path + ": " + message};
  }
  sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
  sqlite3_extended_result_codes(raw, 1);
  // An in-memory database cannot use WAL.
  if (path != ":memory:") {
    if (auto r = db->exec("PRAGMA journal_mode=WAL"); !r) return r.error().wrapped("cannot open database " + path);
  }
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return r.error().wrapped("cannot open database " + path);
  return db;
}

// Cached statements are finalized before the connection closes, so a handle to one must not
// outlive its Database.
Database::~Database() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

base::Result<void> Database::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message, so it is copied first and then released with sqlite3_free,
    // which accepts null.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error{"sqlite: " + text};
  }
  return {};
}

// Two live handles for the same cached text would share one SQLite statement and disturb each
// other's bindings and position, so let the first go before preparing that text again.
base::Result<Statement> Database::prepare(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return Statement(it->second, false);
  // With 255 texts cached a new one is still kept; with 256 it is not, and its handle owns it.
  // Nothing is evicted.
  bool keep = statements_.size() < kMaxCachedStatements;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) return Error{std::string("sqlite: ") + sqlite3_errmsg(db_)};
  if (keep) statements_.emplace(sql, stmt);
  return Statement(stmt, !keep);
}

std::string Database::lastError() const { return sqlite3_errmsg(db_); }

// Extended codes keep the primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xFF is 19, SQLITE_CONSTRAINT. Other constraint kinds match too. Ask before making another
// call on the connection, which may replace the code.
bool Database::lastWasConstraint() const { return (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_CONSTRAINT; }

}  // namespace quellhaven::devstore

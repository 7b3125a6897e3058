/*
 * Runs SQL on one connection and turns SQLite's result codes into base::Result values. rows() does
 * the stepping; single() takes its first value, and singleOr() and pagesInUse() build on that, so
 * their failures all start in rows(). exec() and rows() record their outcome in lastCode, while
 * prepare() leaves it as it was.
 */
#include "spool/sqlite_connection.hpp"

#include <sqlite3.h>

#include <cstdlib>

namespace quellhaven::spool {

SqliteConnection::~SqliteConnection() {
  if (db != nullptr) sqlite3_close(db);
}

std::string SqliteConnection::error() const { return db ? sqlite3_errmsg(db) : "spool closed"; }

std::string SqliteConnection::error(int rc) const {
  // The low byte is the primary code, so extended and primary codes of one failure match: 2067 &
  // 0xff is 19, a constraint failure.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

base::Result<void> SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  lastCode = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (lastCode == SQLITE_OK) return {};
  std::string text = message ? message : error(lastCode);
  sqlite3_free(message);
  return base::Error{text, {}};
}

base::Result<void> SqliteConnection::prepare(const char* sql, sqlite3_stmt** statement) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) == SQLITE_OK) return {};
  return base::Error{error(), {}};
}

base::Result<std::int64_t> SqliteConnection::single(const char* sql) {
  auto read = rows(sql);
  if (!read) return read.error();
  // No row, a NULL and text without a leading number all read as 0; a failed query is the error
  // case.
  return read->empty() ? 0 : std::atoll(read->front().c_str());
}

std::int64_t SqliteConnection::singleOr(const char* sql, std::int64_t fallback) {
  auto value = single(sql);
  return value ? *value : fallback;
}

std::int64_t SqliteConnection::pagesInUse() {
  return singleOr("SELECT page_count - freelist_count FROM pragma_page_count(), pragma_freelist_count()", -1);
}

base::Result<std::vector<std::string>> SqliteConnection::rows(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  lastCode = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (lastCode != SQLITE_OK) return base::Error{error(lastCode), {}};
  std::vector<std::string> values;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // Copied at once, because SQLite's text pointer dies with the next step or the finalize. NULL
    // becomes an empty string.
    values.emplace_back(text ? text : "");
  }
  // Read before finalize, which leaves the connection's message to whatever comes next.
  std::string failure = rc == SQLITE_DONE ? std::string() : error(rc);
  sqlite3_finalize(statement);
  lastCode = rc == SQLITE_DONE ? SQLITE_OK : rc;
  if (lastCode != SQLITE_OK) return base::Error{failure, {}};
  return values;
}

}  // namespace quellhaven::spool

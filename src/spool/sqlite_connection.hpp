// SqliteConnection: one SQLite connection with the few calls the spool makes of it, each
// failure in SQLite's own words. Used on one thread at a time.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quellhaven::spool {

struct SqliteConnection {
  sqlite3* db = nullptr;
  // The code of the last failure of exec, single or rows (SQLITE_OK after a success).
  int lastCode = 0;

  SqliteConnection() = default;
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // The connection's message for its last failure. Without a connection every statement
  // fails, as "spool closed".
  std::string error() const;
  // The text for `rc`: the connection's message when it is about that failure, else SQLite's
  // words for the code (a message read after a later success would say "not an error").
  std::string error(int rc) const;

  base::Result<void> exec(const char* sql);
  // A statement kept for the connection's life.
  base::Result<void> prepare(const char* sql, sqlite3_stmt** statement);
  // One integer from a query without parameters.
  base::Result<std::int64_t> single(const char* sql);
  // single(), or `fallback` when it fails.
  std::int64_t singleOr(const char* sql, std::int64_t fallback);
  // The file's pages in use (its size without the free pages), -1 when that cannot be read.
  std::int64_t pagesInUse();
  // The first column of every row of a query without parameters, as text.
  base::Result<std::vector<std::string>> rows(const char* sql);
};

}  // namespace quellhaven::spool

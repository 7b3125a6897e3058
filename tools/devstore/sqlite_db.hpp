// One SQLite connection with a cache of prepared statements. A Database is used by one thread
// at a time (the worker thread that owns it); it is not safe to share between threads.
#pragma once

#include "filter_sql.hpp"
#include "base/error.hpp"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quellhaven::devstore {

// A prepared statement borrowed from the connection's cache. Bindings start cleared and the
// statement is reset when the handle goes away, so the next user starts fresh.
class Statement {
 public:
  // `owned`: finalize the statement at the end instead of returning it to the cache.
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), owned_(other.owned_) {}
  ~Statement();

  // Binds parameter `index` (1-based).
  void bind(int index, const SqlValue& value);
  void bindText(int index, std::string_view text);

  // Runs one step: true when a row is ready, false when done. Fails with SQLite's message.
  base::Result<bool> step();

  std::string columnText(int index) const;
  double columnDouble(int index) const;
  std::int64_t columnInt64(int index) const;

 private:
  sqlite3_stmt* stmt_;
  bool owned_;
};

class Database {
 public:
  // Opens (creating it if needed) the database at `path`; ":memory:" opens a private in-memory
  // database. Sets WAL mode for files, synchronous=NORMAL and the busy time-out.
  static base::Result<std::unique_ptr<Database>> open(const std::string& path, std::chrono::milliseconds busyTimeout);
  ~Database();

  // Runs one or more statements without results.
  base::Result<void> exec(const std::string& sql);

  // The cached prepared statement for `sql`, prepared on first use (once the cache is full,
  // new texts get a statement of their own that is finalized after use).
  base::Result<Statement> prepare(const std::string& sql);

  // SQLite's last error text on this connection.
  std::string lastError() const;

  // Whether the last failing call broke a uniqueness rule.
  bool lastWasConstraint() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace quellhaven::devstore

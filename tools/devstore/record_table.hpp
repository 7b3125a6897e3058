// The record collection's table: the only code that writes SQL about records. Every method
// runs on a database thread with that thread's connection; the SQL text is built only from the
// schema's names and fixed words, and every value is bound as a parameter.
#pragma once

#include "base/error.hpp"
#include "list_query.hpp"
#include "record.hpp"
#include "schema.hpp"
#include "sqlite_db.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quellhaven::devstore {

struct ListPage {
  std::vector<Record> items;
  std::int64_t totalItems = -1;  // -1 when the total was skipped
};

struct InsertOutcome {
  std::optional<Record> record;  // the stored record
  bool idTaken = false;          // the id the body asked for belongs to another record
};

class RecordTable {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `name` and the schema's field names must be plain identifiers (see schema.hpp).
  RecordTable(std::string name, Schema schema, Clock clock = std::chrono::system_clock::now);

  const std::string& name() const { return name_; }
  const Schema& schema() const { return schema_; }
  // "id", "created" and "updated" when declared, and the schema's fields: the names filters
  // and sorts may use.
  const std::vector<std::string>& columns() const { return columns_; }

  // Creates the table and its indexes when missing and adds columns for schema fields an
  // older table lacks. Call once, on the writer connection, before anything else.
  base::Result<void> ensure(Database& db);

  // Stores a new record: the given values, zero values for the others, a new id (or the one
  // asked for), created = updated = now. Stamps never go backwards, even if the clock does.
  // `input.errors` must be empty. Writer only.
  base::Result<InsertOutcome> insert(Database& db, const RecordInput& input);

  // Replaces the given values of record `id` and sets updated = now. nullopt: no such record.
  // Writer only.
  base::Result<std::optional<Record>> update(Database& db, const std::string& id, const RecordInput& input);

  // Deletes record `id`; false when there was none. Writer only.
  base::Result<bool> remove(Database& db, const std::string& id);

  base::Result<std::optional<Record>> get(Database& db, const std::string& id) const;

  // One page of the records matching the query (LIMIT and OFFSET, in the order asked for and
  // no other), with a COUNT of them unless the total is skipped; both read in one transaction
  // so they agree.
  base::Result<ListPage> list(Database& db, const ListQuery& query) const;

  // What the lists have cost so far: list requests, and the rows their statements stepped over
  // (the rows an OFFSET skips, the rows returned, and the rows a COUNT counts), for benchmarks.
  struct ListCost {
    std::int64_t lists = 0;
    std::int64_t rowsTouched = 0;
  };
  ListCost listCost() const { return ListCost{lists_.load(), rowsTouched_.load()}; }

 private:
  std::string nextStamp();
  Record readRow(const Statement& row) const;

  std::string name_;
  Schema schema_;
  Clock clock_;
  std::vector<std::string> columns_;
  std::string selectList_;  // the columns in order, quoted
  std::string quotedName_;

  std::mutex stampMu_;
  std::string lastStamp_;
  mutable std::atomic<std::int64_t> lists_{0};
  mutable std::atomic<std::int64_t> rowsTouched_{0};
};

}  // namespace quellhaven::devstore

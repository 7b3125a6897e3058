// SQL for the record collection: table set-up, insert, update, delete, get and list.
#include "record_table.hpp"

#include "record_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quellhaven::devstore {
namespace {
using base::Error;

// Keeps one collection's records in an SQLite table. The constructor fixes the column order (id,
// the declared stamps, then the schema fields) in columns_ and selectList_; insert binds and
// readRow reads by that position, so all of them must change together. ensure brings the table up
// to the schema and loads lastStamp_, from which nextStamp continues for insert and update.
// Failures travel back as base::Result errors, while a record that does not exist is an ordinary
// empty or false result.
std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

std::string columnType(const Field& field) {
  // The defaults are needed as well as NOT NULL: SQLite refuses to add a NOT NULL column without a
  // non-null default, and ensure adds columns of these types to existing tables.
  return field.kind == FieldKind::Number ? "NUMERIC DEFAULT 0 NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

void bindValue(Statement& stmt, int index, const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    stmt.bindText(index, *text);
  } else {
    stmt.bind(index, SqlValue(std::get<double>(value)));
  }
}

// Runs `body` inside a savepoint, which opens a transaction of its own or nests in the one
// the worker's batch runs in.
template <class Body>
auto inTransaction(Database& db, Body body) -> decltype(body()) {
  if (auto r = db.exec("SAVEPOINT list_page"); !r) return r.error();
  auto result = body();
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow in both
  // cases.
  if (!result) (void)db.exec("ROLLBACK TO list_page");
  // If the body failed, its own error is returned even when RELEASE fails as well.
  if (auto r = db.exec("RELEASE list_page"); !r && result) return r.error();
  return result;
}

}  // namespace

RecordTable::RecordTable(std::string name, Schema schema, Clock clock)
    : name_(std::move(name)), schema_(std::move(schema)), clock_(std::move(clock)), quotedName_(quoted(name_)) {
  // Read schema_ here, not the parameter, which has been moved from. With both stamps and a field
  // title, selectList_ becomes "id","created","updated","title".
  columns_ = {"id"};
  if (schema_.created) columns_.push_back("created");
  if (schema_.updated) columns_.push_back("updated");
  for (const Field& field : schema_.fields) columns_.push_back(field.name);
  for (const std::string& column : columns_) {
    if (!selectList_.empty()) selectList_ += ',';
    selectList_ += quoted(column);
  }
}

base::Result<void> RecordTable::ensure(Database& db) {
  // The id column is left out because CREATE TABLE spells it out as the primary key, and SQLite
  // cannot add a primary key column later.
  std::vector<std::pair<std::string, std::string>> wanted;  // column, its type
  if (schema_.created) wanted.emplace_back("created", "TEXT DEFAULT '' NOT NULL");
  if (schema_.updated) wanted.emplace_back("updated", "TEXT DEFAULT '' NOT NULL");
  for (const Field& field : schema_.fields) wanted.emplace_back(field.name, columnType(field));

  std::string create = "CREATE TABLE IF NOT EXISTS " + quotedName_ + " (\"id\" TEXT PRIMARY KEY NOT NULL";
  for (const auto& [column, type] : wanted) create += ", " + quoted(column) + " " + type;
  create += ")";
  if (auto r = db.exec(create); !r) return r;

  // A table made by an older schema keeps its rows and gains the columns it lacks.
  std::vector<std::string> existing;
  {
    auto info = db.prepare("SELECT name FROM pragma_table_info(?)");
    if (!info) return info.error();
    info->bindText(1, name_);
    while (true) {
      auto row = info->step();
      if (!row) return row.error();
      if (!*row) break;
      existing.push_back(info->columnText(0));
    }
  }
  // A table just created already has every wanted column, so nothing is added. Columns the schema
  // no longer names are left in place.
  for (const auto& [column, type] : wanted) {
    if (std::find(existing.begin(), existing.end(), column) != existing.end()) continue;
    if (auto r = db.exec("ALTER TABLE " + quotedName_ + " ADD COLUMN " + quoted(column) + " " + type); !r) return r;
  }

  // Only the indexes the collection declares, as PocketBase keeps them.
  for (const std::string& statement : schema_.indexes) {
    // Runs after the columns are added, since an index may cover a new one.
    if (auto r = db.exec(statement); !r) return r.error().wrapped("index");
  }

  if (!schema_.created && !schema_.updated) return {};
  // The stamps are fixed-width text, so MAX finds the latest in time.
  auto last = db.prepare("SELECT MAX(" + quoted(schema_.created ? "created" : "updated") + ") FROM " + quotedName_);
  if (!last) return last.error();
  // An aggregate without GROUP BY yields one row even for an empty table, so only failure is
  // checked.
  auto row = last->step();
  if (!row) return row.error();
  std::lock_guard lock(stampMu_);
  lastStamp_ = last->columnText(0);
  return {};
}

// Returns the later of the clock and the last stamp: if the last ended in 10:00:00.500Z and the
// clock now says 10:00:00.200Z, the .500 stamp is given again. Stamps can therefore repeat and are
// no unique key. The clock is read before locking, and the comparison also evens out threads that
// arrive out of order.
std::string RecordTable::nextStamp() {
  std::string now = formatTimestamp(clock_());
  std::lock_guard lock(stampMu_);
  if (now > lastStamp_) lastStamp_ = now;
  return lastStamp_;
}

// The row must come from a statement that selects or returns selectList_. An undeclared stamp
// takes up no position, so the field columns start at 1, 2 or 3.
Record RecordTable::readRow(const Statement& row) const {
  Record record;
  record.id = row.columnText(0);
  int column = 1;
  if (schema_.created) record.created = row.columnText(column++);
  if (schema_.updated) record.updated = row.columnText(column++);
  record.values.reserve(schema_.fields.size());
  for (const Field& field : schema_.fields) {
    if (field.kind == FieldKind::Number) {
      record.values.emplace_back(row.columnDouble(column++));
    } else {
      record.values.emplace_back(row.columnText(column++));
    }
  }
  return record;
}

base::Result<InsertOutcome> RecordTable::insert(Database& db, const RecordInput& input) {
  Record record;
  if (schema_.created || schema_.updated) {
    // Read once for both columns, so a clock tick between them cannot make a new record look
    // updated.
    std::string now = nextStamp();
    if (schema_.created) record.created = now;
    if (schema_.updated) record.updated = now;
  }
  for (std::size_t i = 0; i < schema_.fields.size(); ++i) {
    const auto& given = i < input.values.size() ? input.values[i] : std::nullopt;
    record.values.push_back(given ? *given : zeroValue(schema_.fields[i]));
  }

  std::string sql = "INSERT INTO " + quotedName_ + " (" + selectList_ + ") VALUES (?";
  // The id has its placeholder already, so this adds one for each further column: four columns
  // give (?,?,?,?).
  for (std::size_t i = 1; i < columns_.size(); ++i) sql += ",?";
  sql += ")";

  // A random id that is already taken is vanishingly rare; try a few before giving up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    record.id = input.id ? *input.id : newRecordId();
    auto stmt = db.prepare(sql);
    if (!stmt) return stmt.error();
    int index = 1;
    stmt->bindText(index++, record.id);
    if (schema_.created) stmt->bindText(index++, record.created);
    if (schema_.updated) stmt->bindText(index++, record.updated);
    for (const FieldValue& value : record.values) bindValue(*stmt, index++, value);
    auto done = stmt->step();
    if (done) return InsertOutcome{std::move(record), false};
    // Another id cannot help with other kinds of failure, so they end the insert at once.
    if (!db.lastWasConstraint()) return done.error();
    // A requested id gets a single attempt, as repeating the same id would gain nothing.
    if (input.id) return InsertOutcome{std::nullopt, true};
  }
  return Error{"cannot find a free record id"};
}

base::Result<std::optional<Record>> RecordTable::update(Database& db, const std::string& id, const RecordInput& input) {
  std::string set = schema_.updated ? "\"updated\"=?" : "";
  // This loop and the binding loop below must skip the same fields in the same order. With updated
  // declared and one value given, the placeholders are 1 for the stamp, 2 for the value and 3 for
  // the id.
  for (std::size_t i = 0; i < schema_.fields.size() && i < input.values.size(); ++i) {
    if (!input.values[i]) continue;
    if (!set.empty()) set += ",";
    set += quoted(schema_.fields[i].name) + "=?";
  }
  if (set.empty()) set = "\"id\"=\"id\"";  // nothing to change: the answer still shows the record
  std::string sql = "UPDATE " + quotedName_ + " SET " + set + " WHERE \"id\"=? RETURNING " + selectList_;

  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  int index = 1;
  if (schema_.updated) stmt->bindText(index++, nextStamp());
  for (std::size_t i = 0; i < schema_.fields.size() && i < input.values.size(); ++i) {
    if (input.values[i]) bindValue(*stmt, index++, *input.values[i]);
  }
  stmt->bindText(index, id);
  auto row = stmt->step();
  if (!row) return row.error();
  // No returned row means that no record has this id, which is not an error.
  if (!*row) return std::optional<Record>{};
  Record record = readRow(*stmt);
  // Finish the statement so the change is committed before the answer goes out.
  while (true) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
  }
  return std::optional<Record>(std::move(record));
}

base::Result<bool> RecordTable::remove(Database& db, const std::string& id) {
  // RETURNING yields a row only if a record was deleted, which answers whether it existed without
  // a separate SELECT.
  auto stmt = db.prepare("DELETE FROM " + quotedName_ + " WHERE \"id\"=? RETURNING \"id\"");
  if (!stmt) return stmt.error();
  stmt->bindText(1, id);
  auto row = stmt->step();
  if (!row) return row.error();
  bool found = *row;
  // As in update, the statement is stepped to its end so that the delete is complete before the
  // caller hears of it.
  while (found) {
    auto more = stmt->step();
    if (!more) return more.error();
    if (!*more) break;
  }
  return found;
}

base::Result<std::optional<Record>> RecordTable::get(Database& db, const std::string& id) const {
  auto stmt = db.prepare("SELECT " + selectList_ + " FROM " + quotedName_ + " WHERE \"id\"=?");
  if (!stmt) return stmt.error();
  stmt->bindText(1, id);
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Record>{};
  return std::optional<Record>(readRow(*stmt));
}

base::Result<ListPage> RecordTable::list(Database& db, const ListQuery& query) const {
  std::string where;
  if (query.filter) where = " WHERE (" + query.filter->sql + ")";
  // Only the order asked for: records equal in every sort key come in whatever order SQLite
  // reads them, as PocketBase leaves them.
  std::string order;
  for (const SortKey& key : query.sort) {
    order += order.empty() ? " ORDER BY " : ", ";
    order += key.expression + (key.descending ? " DESC" : " ASC");
  }
  auto bindFilter = [&query](Statement& stmt) {
    int index = 1;
    if (query.filter) {
      for (const SqlValue& value : query.filter->params) stmt.bind(index++, value);
    }
    return index;
  };

  return inTransaction(db, [&]() -> base::Result<ListPage> {
    ListPage page;
    // LIMIT and OFFSET: a deep page reads and skips every row before it. A page so far out
    // that its offset does not fit is simply past the end.
    if (query.page - 1 <= std::numeric_limits<std::int64_t>::max() / query.perPage) {
      auto stmt = db.prepare("SELECT " + selectList_ + " FROM " + quotedName_ + where + order + " LIMIT ? OFFSET ?");
      if (!stmt) return stmt.error();
      int index = bindFilter(*stmt);
      stmt->bind(index++, SqlValue(query.perPage));
      stmt->bind(index, SqlValue((query.page - 1) * query.perPage));
      while (true) {
        auto row = stmt->step();
        if (!row) return row.error();
        if (!*row) break;
        page.items.push_back(readRow(*stmt));
      }
    }
    // Every list counts its matches again, unless the caller skips the total.
    if (!query.skipTotal) {
      auto count = db.prepare("SELECT COUNT(DISTINCT rowid) FROM " + quotedName_ + where);
      if (!count) return count.error();
      bindFilter(*count);
      auto row = count->step();
      if (!row) return row.error();
      page.totalItems = count->columnInt64(0);
    }
    // Rows the OFFSET stepped over: all it asked for when the page has items, else at most the
    // rows that match (known only when counted), however far out the page.
    std::int64_t skipped = 0;
    if (!page.items.empty()) {
      skipped = (query.page - 1) * query.perPage;
    } else if (!query.skipTotal) {
      skipped = page.totalItems;
    }
    ++lists_;
    rowsTouched_ += skipped + static_cast<std::int64_t>(page.items.size()) + (query.skipTotal ? 0 : page.totalItems);
    return page;
  });
}

}  // namespace quellhaven::devstore

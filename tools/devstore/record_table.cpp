// SQL for the record collection: table set-up, insert, update, delete, get and list.
#include "record_table.hpp"

#include "record_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>
#include <limits>

namespace quellhaven::devstore {
namespace {
using base::Error;

std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

std::string columnType(const Field& field) {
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
  if (!result) (void)db.exec("ROLLBACK TO list_page");
  if (auto r = db.exec("RELEASE list_page"); !r && result) return r.error();
  return result;
}

}  // namespace

RecordTable::RecordTable(std::string name, Schema schema, Clock clock)
    : name_(std::move(name)), schema_(std::move(schema)), clock_(std::move(clock)), quotedName_(quoted(name_)) {
  columns_ = {"id", "created", "updated"};
  for (const Field& field : schema_.fields) columns_.push_back(field.name);
  for (const std::string& column : columns_) {
    if (!selectList_.empty()) selectList_ += ',';
    selectList_ += quoted(column);
  }
}

base::Result<void> RecordTable::ensure(Database& db) {
  std::string create = "CREATE TABLE IF NOT EXISTS " + quotedName_ +
                       " (\"id\" TEXT PRIMARY KEY NOT NULL, \"created\" TEXT DEFAULT '' NOT NULL,"
                       " \"updated\" TEXT DEFAULT '' NOT NULL";
  for (const Field& field : schema_.fields) create += ", " + quoted(field.name) + " " + columnType(field);
  create += ")";
  if (auto r = db.exec(create); !r) return r;

  // A table made by an older schema keeps its rows and gains the fields it lacks.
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
  for (const Field& field : schema_.fields) {
    if (std::find(existing.begin(), existing.end(), field.name) != existing.end()) continue;
    if (auto r = db.exec("ALTER TABLE " + quotedName_ + " ADD COLUMN " + quoted(field.name) + " " + columnType(field)); !r) {
      return r;
    }
  }

  std::vector<std::string> indexed = {"created"};
  for (const Field& field : schema_.fields) {
    if (field.indexed) indexed.push_back(field.name);
  }
  for (const std::string& column : indexed) {
    std::string sql = "CREATE INDEX IF NOT EXISTS " + quoted("idx_" + name_ + "_" + column) + " ON " + quotedName_ + " (" +
                      quoted(column) + ")";
    if (auto r = db.exec(sql); !r) return r;
  }

  auto last = db.prepare("SELECT MAX(\"created\"), MAX(\"updated\") FROM " + quotedName_);
  if (!last) return last.error();
  auto row = last->step();
  if (!row) return row.error();
  std::lock_guard lock(stampMu_);
  lastStamp_ = std::max(last->columnText(0), last->columnText(1));
  return {};
}

std::string RecordTable::nextStamp() {
  std::string now = formatTimestamp(clock_());
  std::lock_guard lock(stampMu_);
  if (now > lastStamp_) lastStamp_ = now;
  return lastStamp_;
}

Record RecordTable::readRow(const Statement& row) const {
  Record record;
  record.id = row.columnText(0);
  record.created = row.columnText(1);
  record.updated = row.columnText(2);
  record.values.reserve(schema_.fields.size());
  for (std::size_t i = 0; i < schema_.fields.size(); ++i) {
    int column = static_cast<int>(i) + 3;
    if (schema_.fields[i].kind == FieldKind::Number) {
      record.values.emplace_back(row.columnDouble(column));
    } else {
      record.values.emplace_back(row.columnText(column));
    }
  }
  return record;
}

base::Result<InsertOutcome> RecordTable::insert(Database& db, const RecordInput& input) {
  Record record;
  record.created = record.updated = nextStamp();
  for (std::size_t i = 0; i < schema_.fields.size(); ++i) {
    const auto& given = i < input.values.size() ? input.values[i] : std::nullopt;
    record.values.push_back(given ? *given : zeroValue(schema_.fields[i]));
  }

  std::string sql = "INSERT INTO " + quotedName_ + " (" + selectList_ + ") VALUES (?,?,?";
  for (std::size_t i = 0; i < schema_.fields.size(); ++i) sql += ",?";
  sql += ")";

  // A random id that is already taken is vanishingly rare; try a few before giving up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    record.id = input.id ? *input.id : newRecordId();
    auto stmt = db.prepare(sql);
    if (!stmt) return stmt.error();
    stmt->bindText(1, record.id);
    stmt->bindText(2, record.created);
    stmt->bindText(3, record.updated);
    for (std::size_t i = 0; i < record.values.size(); ++i) bindValue(*stmt, static_cast<int>(i) + 4, record.values[i]);
    auto done = stmt->step();
    if (done) return InsertOutcome{std::move(record), false};
    if (!db.lastWasConstraint()) return done.error();
    if (input.id) return InsertOutcome{std::nullopt, true};
  }
  return Error{"cannot find a free record id"};
}

base::Result<std::optional<Record>> RecordTable::update(Database& db, const std::string& id, const RecordInput& input) {
  std::string sql = "UPDATE " + quotedName_ + " SET \"updated\"=?";
  for (std::size_t i = 0; i < schema_.fields.size() && i < input.values.size(); ++i) {
    if (input.values[i]) sql += "," + quoted(schema_.fields[i].name) + "=?";
  }
  sql += " WHERE \"id\"=? RETURNING " + selectList_;

  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  int index = 1;
  stmt->bindText(index++, nextStamp());
  for (std::size_t i = 0; i < schema_.fields.size() && i < input.values.size(); ++i) {
    if (input.values[i]) bindValue(*stmt, index++, *input.values[i]);
  }
  stmt->bindText(index, id);
  auto row = stmt->step();
  if (!row) return row.error();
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
  auto stmt = db.prepare("DELETE FROM " + quotedName_ + " WHERE \"id\"=? RETURNING \"id\"");
  if (!stmt) return stmt.error();
  stmt->bindText(1, id);
  auto row = stmt->step();
  if (!row) return row.error();
  bool found = *row;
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

ListMemo& RecordTable::memoFor(const Database& db) const {
  std::lock_guard lock(memoMu_);
  auto& memo = memos_[&db];
  if (!memo) memo = std::make_unique<ListMemo>();
  return *memo;
}

base::Result<ListPage> RecordTable::list(Database& db, const ListQuery& query) const {
  std::string where;
  if (query.filter) where = " WHERE (" + query.filter->sql + ")";
  // Sorted by "created" alone: the index order, ties by rowid, which a page end can resume.
  const bool byCreated = query.sort.size() == 1 && query.sort.front().expression == "\"created\"";
  const bool descending = byCreated && query.sort.front().descending;
  std::string order;
  for (const SortKey& key : query.sort) {
    order += order.empty() ? " ORDER BY " : ", ";
    order += key.expression + (key.descending ? " DESC" : " ASC");
  }
  if (byCreated) order += descending ? ", rowid DESC" : ", rowid ASC";

  // A page so far out that its offset does not fit is simply past the end.
  std::int64_t offset = -1;
  if (query.page - 1 <= std::numeric_limits<std::int64_t>::max() / query.perPage) {
    offset = (query.page - 1) * query.perPage;
  }
  // What the memory knows a query by: its condition and values, and for pages the direction.
  std::string totalKey = where;
  if (query.filter) {
    for (const SqlValue& value : query.filter->params) {
      totalKey += '\x1f';
      std::visit(
          [&totalKey](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              totalKey += 'n';
            } else if constexpr (std::is_same_v<V, std::string>) {
              totalKey += 's' + v;
            } else if constexpr (std::is_same_v<V, double>) {
              totalKey += fmt::format("d{}", v);
            } else {
              totalKey += fmt::format("i{}", v);
            }
          },
          value);
    }
  }
  const std::string pageKey = totalKey + (descending ? "\x1f-" : "\x1f+");

  return inTransaction(db, [&]() -> base::Result<ListPage> {
    ListPage page;
    ListMemo* memo = nullptr;
    if (byCreated || !query.skipTotal) {
      // Read first, so the version describes what this transaction sees.
      auto touch = db.prepare("SELECT 1 FROM " + quotedName_ + " LIMIT 1");
      if (!touch) return touch.error();
      if (auto row = touch->step(); !row) return row.error();
      auto version = db.contentVersion();
      if (!version) return version.error();
      memo = &memoFor(db);
      memo->at(*version);
    }
    if (offset >= 0) {
      std::optional<std::pair<std::int64_t, PageEnd>> start;
      if (byCreated && offset > 0) start = memo->pageEndBefore(pageKey, offset);
      std::string sql = "SELECT " + selectList_ + ",rowid FROM " + quotedName_ + where;
      if (start) {
        sql += where.empty() ? " WHERE " : " AND ";
        sql += descending ? "\"created\" <= ? AND (\"created\" < ? OR rowid < ?)"
                          : "\"created\" >= ? AND (\"created\" > ? OR rowid > ?)";
      }
      auto stmt = db.prepare(sql + order + " LIMIT ? OFFSET ?");
      if (!stmt) return stmt.error();
      int index = 1;
      if (query.filter) {
        for (const SqlValue& value : query.filter->params) stmt->bind(index++, value);
      }
      if (start) {
        stmt->bindText(index++, start->second.created);
        stmt->bindText(index++, start->second.created);
        stmt->bind(index++, SqlValue(start->second.rowid));
      }
      stmt->bind(index++, SqlValue(query.perPage));
      stmt->bind(index, SqlValue(start ? offset - start->first : offset));
      std::int64_t lastRowid = 0;
      while (true) {
        auto row = stmt->step();
        if (!row) return row.error();
        if (!*row) break;
        page.items.push_back(readRow(*stmt));
        lastRowid = stmt->columnInt64(static_cast<int>(columns_.size()));
      }
      if (byCreated && !page.items.empty()) {
        memo->rememberPageEnd(pageKey, offset + static_cast<std::int64_t>(page.items.size()),
                              PageEnd{page.items.back().created, lastRowid});
      }
    }
    if (!query.skipTotal) {
      if (auto known = memo->total(totalKey)) {
        page.totalItems = *known;
        return page;
      }
      auto count = db.prepare("SELECT COUNT(*) FROM " + quotedName_ + where);
      if (!count) return count.error();
      int index = 1;
      if (query.filter) {
        for (const SqlValue& value : query.filter->params) count->bind(index++, value);
      }
      auto row = count->step();
      if (!row) return row.error();
      page.totalItems = count->columnInt64(0);
      memo->rememberTotal(totalKey, page.totalItems);
    }
    return page;
  });
}

}  // namespace quellhaven::devstore

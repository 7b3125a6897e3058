// Record writes as PocketBase carries them out, shared by the single record routes and the
// batch route: each write is first planned (the collection's rule for the caller, the body
// checked against the fields), then applied on the database writer. A batch applies its steps
// in order inside one savepoint and keeps none of them when one fails.
#pragma once

#include "record.hpp"
#include "record_table.hpp"
#include "rule.hpp"
#include "sqlite_db.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {

// An answer as status and JSON text (no trailing newline); an empty body is JSON null.
struct Answer {
  unsigned status = 200;
  std::string body;
};

// The error body {"data":...,"message":...,"status":N}; `data` is already-encoded JSON.
std::string apiErrorText(unsigned status, std::string_view message, std::string_view data = "{}");
std::string fieldErrorsJson(const std::vector<FieldError>& errors);

enum class WriteKind { create, update, remove, upsert };

struct WriteStep {
  WriteKind kind = WriteKind::create;
  std::string id;  // update and remove; an upsert's body id (may be empty)
  RecordInput createInput;
  RecordInput updateInput;
  // Known before the database is touched: the rule refuses the caller, or the body is wrong.
  // An upsert has one for each way it may go.
  std::optional<Answer> createRefusal;
  std::optional<Answer> updateRefusal;
  FieldSelection selection;
};

WriteStep planCreate(const Schema& schema, const Caller& caller, const boost::json::object& body, FieldSelection selection);
WriteStep planUpdate(const Schema& schema, const Caller& caller, std::string id, const boost::json::object& body,
                     FieldSelection selection);
WriteStep planRemove(const Schema& schema, const Caller& caller, std::string id);
// PUT in a batch: an update when the body names an id that exists, a create otherwise.
WriteStep planUpsert(const Schema& schema, const Caller& caller, const boost::json::object& body, FieldSelection selection);

// Carries out one planned step. Success: 200 with the record, or 204 for a removal. Failures
// answer as PocketBase does (404 for a missing record, 400 for a taken id). Writer only.
base::Result<Answer> applyStep(Database& db, RecordTable& table, const CollectionInfo& collection, const WriteStep& step);

// Whether an answer of applyStep is a success.
inline bool succeeded(const Answer& answer) { return answer.status / 100 == 2; }

}  // namespace quellhaven::devstore

// Planning and applying record writes.
#include "write_steps.hpp"

#include "base/json_writer.hpp"

namespace quellhaven::devstore {
namespace {

// Turns a requested record write into an HTTP-style answer in two stages. The plan functions need
// no database: they test the collection's rule, read the body and store the outcome in a
// WriteStep. applyStep later takes that step, returns a stored refusal if the chosen path has one,
// and otherwise runs the table operation. Expected failures such as a missing record come back as
// an Answer with a 4xx status, while a failed table call is passed on as a base::Error.
constexpr std::string_view kNotFound = "The requested resource wasn't found.";
constexpr std::string_view kCreateFailed = "Failed to create record.";
constexpr std::string_view kUpdateFailed = "Failed to update record.";
constexpr std::string_view kSuperusersOnlyText = "Only superusers can perform this action.";

// The rule's verdict for the caller: nothing when it passes, else PocketBase's answer (403 for
// a superusers-only rule, `otherwise` when the rule just does not hold).
std::optional<Answer> refusal(const Rule& rule, const Caller& caller, Answer otherwise) {
  // Tested before the general rule, so a caller who is no superuser gets 403 here and not the
  // answer in `otherwise`.
  if (rule.superusersOnly() && !caller.superuser) return Answer{403, apiErrorText(403, kSuperusersOnlyText)};
  if (!rule.allows(caller)) return otherwise;
  return std::nullopt;
}

// Returns nullopt when the input has no errors, so callers may dereference the result only once
// they know there is one.
std::optional<Answer> bodyRefusal(const RecordInput& input, std::string_view message) {
  if (input.errors.empty()) return std::nullopt;
  return Answer{400, apiErrorText(400, message, fieldErrorsJson(input.errors))};
}

Answer recordAnswer(const Record& record, const Schema& schema, const CollectionInfo& collection,
                    const FieldSelection& selection) {
  base::JsonWriter out;
  writeRecord(out, record, schema, collection, selection);
  return Answer{200, out.text()};
}

}  // namespace

// `data` is inserted unescaped, so plain text passed there would break the JSON.
std::string apiErrorText(unsigned status, std::string_view message, std::string_view data) {
  base::JsonWriter out;
  out.beginObject()
      .key("data")
      .raw(data)
      .member("message", message)
      .member("status", static_cast<std::int64_t>(status))
      .endObject();
  return out.text();
}

// Keys each error by its field, as in {"id":{"code":"validation_not_unique","message":"Value must
// be unique"}}; an empty list gives {}.
std::string fieldErrorsJson(const std::vector<FieldError>& errors) {
  base::JsonWriter out;
  out.beginObject();
  for (const FieldError& error : errors) {
    out.key(error.field).beginObject().member("code", error.code).member("message", error.message).endObject();
  }
  out.endObject();
  return out.text();
}

WriteStep planCreate(const Schema& schema, const Caller& caller, const boost::json::object& body, FieldSelection selection) {
  WriteStep step;
  step.kind = WriteKind::create;
  step.selection = std::move(selection);
  // The rule first: a refused caller learns nothing about its body.
  step.createRefusal = refusal(schema.rules.create, caller, Answer{400, apiErrorText(400, kCreateFailed)});
  if (!step.createRefusal) {
    step.createInput = readRecordInput(body, schema, true);
    step.createRefusal = bodyRefusal(step.createInput, kCreateFailed);
  }
  return step;
}

// Body errors stay in updateInput instead of becoming a refusal as in planCreate, because
// applyStep must first look up whether the record exists.
WriteStep planUpdate(const Schema& schema, const Caller& caller, std::string id, const boost::json::object& body,
                     FieldSelection selection) {
  WriteStep step;
  step.kind = WriteKind::update;
  step.id = std::move(id);
  step.selection = std::move(selection);
  step.updateRefusal = refusal(schema.rules.update, caller, Answer{404, apiErrorText(404, kNotFound)});
  if (!step.updateRefusal) step.updateInput = readRecordInput(body, schema, false);
  return step;
}

WriteStep planRemove(const Schema& schema, const Caller& caller, std::string id) {
  WriteStep step;
  step.kind = WriteKind::remove;
  step.id = std::move(id);
  // Removal shares updateRefusal with updates, and applyStep reads it from there. A rule that does
  // not hold gives the same 404 as a missing record.
  step.updateRefusal = refusal(schema.rules.remove, caller, Answer{404, apiErrorText(404, kNotFound)});
  return step;
}

// Plans both outcomes, since only applyStep can look up the id. The selection is copied into the
// create plan first and moved afterwards; the merged step keeps that first copy.
WriteStep planUpsert(const Schema& schema, const Caller& caller, const boost::json::object& body, FieldSelection selection) {
  WriteStep step = planCreate(schema, caller, body, selection);
  step.kind = WriteKind::upsert;
  // A missing or non-string id leaves step.id empty, which applyStep treats as a create.
  if (const boost::json::value* id = body.if_contains("id"); id && id->is_string()) step.id = std::string(id->get_string());
  WriteStep update = planUpdate(schema, caller, step.id, body, std::move(selection));
  step.updateInput = std::move(update.updateInput);
  step.updateRefusal = std::move(update.updateRefusal);
  return step;
}

base::Result<Answer> applyStep(Database& db, RecordTable& table, const CollectionInfo& collection, const WriteStep& step) {
  const Schema& schema = table.schema();
  WriteKind kind = step.kind;
  if (kind == WriteKind::upsert) {
    // An empty id skips the lookup and counts as not found. The outer result reports a database
    // failure, the inner optional whether the record exists.
    auto existing = step.id.empty() ? base::Result<std::optional<Record>>(std::optional<Record>{}) : table.get(db, step.id);
    if (!existing) return existing.error();
    kind = *existing ? WriteKind::update : WriteKind::create;
  }
  switch (kind) {
    case WriteKind::create: {
      if (step.createRefusal) return *step.createRefusal;
      auto outcome = table.insert(db, step.createInput);
      if (!outcome) return outcome.error();
      // Must come before the record is dereferenced below, as a taken id is reported through this
      // flag and not as an error.
      if (outcome->idTaken) {
        return Answer{400, apiErrorText(400, kCreateFailed,
                                        fieldErrorsJson({{"id", "validation_not_unique", "Value must be unique"}}))};
      }
      return recordAnswer(*outcome->record, schema, collection, step.selection);
    }
    case WriteKind::update: {
      if (step.updateRefusal) return *step.updateRefusal;
      if (!step.updateInput.errors.empty()) {
        // A missing record is reported before what is wrong with the body.
        auto found = table.get(db, step.id);
        if (!found) return found.error();
        if (!*found) return Answer{404, apiErrorText(404, kNotFound)};
        // Dereferencing is valid because the errors were just found to be non-empty.
        return *bodyRefusal(step.updateInput, kUpdateFailed);
      }
      auto updated = table.update(db, step.id, step.updateInput);
      if (!updated) return updated.error();
      if (!*updated) return Answer{404, apiErrorText(404, kNotFound)};
      return recordAnswer(**updated, schema, collection, step.selection);
    }
    case WriteKind::remove: {
      if (step.updateRefusal) return *step.updateRefusal;
      auto removed = table.remove(db, step.id);
      if (!removed) return removed.error();
      if (!*removed) return Answer{404, apiErrorText(404, kNotFound)};
      return Answer{204, {}};
    }
    // An upsert was already resolved to update or create above, so this case only completes the
    // switch.
    case WriteKind::upsert:
      break;
  }
  return base::Error{"unknown write"};
}

}  // namespace quellhaven::devstore

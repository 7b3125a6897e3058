// A stored record and its two JSON sides: the values a request body gives for it (checked
// against the schema) and the record as answers show it, optionally cut to chosen fields.
#pragma once

#include "base/json_writer.hpp"
#include "schema.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellhaven::devstore {

// Text for text fields, a number for number fields.
using FieldValue = std::variant<std::string, double>;

struct Record {
  std::string id;
  std::string created;  // empty unless the collection keeps it
  std::string updated;  // likewise
  std::vector<FieldValue> values;  // one per schema field, in schema order
};

// The zero value of a field: "" or 0.
FieldValue zeroValue(const Field& field);

struct FieldError {
  std::string field;
  std::string code;     // e.g. "validation_required"
  std::string message;  // e.g. "Cannot be blank."
};

struct RecordInput {
  // One entry per schema field: the value given, or nullopt when the body does not mention it.
  // A null value counts as the zero value.
  std::vector<std::optional<FieldValue>> values;
  // "id" from the body of a create, when given.
  std::optional<std::string> id;
  // Non-empty when the body cannot be used; the record must then not be written.
  std::vector<FieldError> errors;
};

// Reads a request body object as PocketBase does: members that are neither schema fields nor
// "id" are ignored; a value of another type is cast to the field's (a number to its text, text
// that is no number to 0) and then checked against the field's rules: required, a text's
// maximum of characters, whole numbers. `creating`: every field is checked, and "id" may be
// given (the default id field's 15 characters of a-z0-9); otherwise only the given fields.
RecordInput readRecordInput(const boost::json::object& body, const Schema& schema, bool creating);

// The record's collection as answers name it.
struct CollectionInfo {
  std::string id;
  std::string name;
};

// Which members an answer shows: everything, or the listed names.
class FieldSelection {
 public:
  // Everything.
  FieldSelection() = default;

  // From a "fields" query value: a comma list, each item trimmed; "*" means everything; names
  // that are not record members are dropped. nullopt (no parameter) means everything.
  static FieldSelection parse(const std::optional<std::string>& fields, const Schema& schema);

  bool shows(std::string_view name) const;

 private:
  bool all_ = true;
  std::vector<std::string> names_;
};

// Writes `record` as a JSON object: collectionId, collectionName, id, the schema fields in
// order, then created and updated where the collection keeps them; only the members
// `selection` shows.
void writeRecord(base::JsonWriter& out, const Record& record, const Schema& schema, const CollectionInfo& collection,
                 const FieldSelection& selection);

}  // namespace quellhaven::devstore

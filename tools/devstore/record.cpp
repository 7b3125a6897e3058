// Reading record values from request bodies and writing records as JSON.
#include "record.hpp"

#include "record_id.hpp"

#include <algorithm>

namespace quellhaven::devstore {
namespace json = boost::json;

FieldValue zeroValue(const Field& field) {
  if (field.kind == FieldKind::Number) return 0.0;
  return std::string();
}

RecordInput readRecordInput(const json::object& body, const Schema& schema, bool allowId) {
  RecordInput input;
  input.values.resize(schema.fields.size());
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const Field& field = schema.fields[i];
    const json::value* value = body.if_contains(field.name);
    if (!value) continue;
    if (value->is_null()) {
      input.values[i] = zeroValue(field);
    } else if (field.kind == FieldKind::Text) {
      if (value->is_string()) {
        input.values[i] = std::string(value->get_string());
      } else {
        input.errors.push_back({field.name, "validation_invalid_type", "Must be a string."});
      }
    } else if (value->is_number()) {
      input.values[i] = value->to_number<double>();
    } else {
      input.errors.push_back({field.name, "validation_invalid_type", "Must be a number."});
    }
  }
  if (const json::value* id = body.if_contains("id"); id && allowId && !id->is_null()) {
    if (id->is_string() && (id->get_string().empty() || isRecordId(id->get_string()))) {
      if (!id->get_string().empty()) input.id = std::string(id->get_string());
    } else {
      input.errors.push_back({"id", "validation_invalid_id", "Must be 15 characters of a-z and 0-9."});
    }
  }
  return input;
}

FieldSelection FieldSelection::parse(const std::optional<std::string>& fields, const Schema& schema) {
  FieldSelection selection;
  if (!fields) return selection;
  selection.all_ = false;
  std::string_view rest = *fields;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (item == "*") {
      selection.all_ = true;
    } else if (schema.find(item) || item == "id" || item == "created" || item == "updated" ||
               item == "collectionId" || item == "collectionName") {
      selection.names_.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return selection;
}

bool FieldSelection::shows(std::string_view name) const {
  return all_ || std::find(names_.begin(), names_.end(), name) != names_.end();
}

void writeRecord(base::JsonWriter& out, const Record& record, const Schema& schema, const CollectionInfo& collection,
                 const FieldSelection& selection) {
  out.beginObject();
  if (selection.shows("collectionId")) out.member("collectionId", collection.id);
  if (selection.shows("collectionName")) out.member("collectionName", collection.name);
  if (selection.shows("id")) out.member("id", record.id);
  for (std::size_t i = 0; i < schema.fields.size() && i < record.values.size(); ++i) {
    const Field& field = schema.fields[i];
    if (!selection.shows(field.name)) continue;
    out.key(field.name);
    if (const auto* text = std::get_if<std::string>(&record.values[i])) {
      out.string(*text);
    } else {
      out.number(std::get<double>(record.values[i]));
    }
  }
  if (selection.shows("created")) out.member("created", record.created);
  if (selection.shows("updated")) out.member("updated", record.updated);
  out.endObject();
}

}  // namespace quellhaven::devstore

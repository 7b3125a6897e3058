// Reading record values from request bodies and writing records as JSON.
#include "record.hpp"

#include "record_id.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quellhaven::devstore {
namespace json = boost::json;

// Turns request bodies into typed field values and stored records back into JSON. readRecordInput
// walks the schema, casts each member with asText or asNumber, and passes the result to the
// matching check; failures are gathered in the input instead of stopping at the first. Its values
// stay parallel to schema.fields, and writeRecord relies on the same order for a record's values.
// A FieldSelection, parsed from the query beforehand, decides which members writeRecord puts out.
FieldValue zeroValue(const Field& field) {
  if (field.kind == FieldKind::Number) return 0.0;
  return std::string();
}

namespace {

// PocketBase casts whatever a body gives to the field's type instead of refusing it.
std::string asText(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_null()) return std::string();
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  // A number becomes its JSON text, so the integer 42 is stored as "42".
  if (value.is_number()) return json::serialize(value);
  // Arrays and objects end up as empty text, so a required field given one is refused as blank.
  return std::string();
}

// Text counts as a number only if strtod consumes all of it: "12" gives 12, while "12abc" and ""
// give 0. Since strtod also accepts "inf" and "nan", the result can be non-finite, which
// checkNumber catches.
double asNumber(const json::value& value) {
  if (value.is_number()) return value.to_number<double>();
  if (value.is_bool()) return value.get_bool() ? 1 : 0;
  if (value.is_string()) {
    std::string text(value.get_string());
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() ? number : 0;
  }
  return 0;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is the
// two bytes C3 A9, and only C3 is counted.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<FieldError> checkText(const Field& field, const std::string& text) {
  if (text.empty()) {
    if (field.required) return FieldError{field.name, "validation_required", "Cannot be blank."};
    return std::nullopt;
  }
  // A maxChars of 0 means the default limit, not unlimited text.
  std::size_t max = field.maxChars == 0 ? kDefaultTextMax : field.maxChars;
  if (characters(text) > max) {
    return FieldError{field.name, "validation_max_text_constraint", fmt::format("Must be no more than {} character(s).", max)};
  }
  return std::nullopt;
}

std::optional<FieldError> checkNumber(const Field& field, double number) {
  // Must stay ahead of the whole-number test below, because converting an infinity or NaN to an
  // integer is undefined.
  if (std::isinf(number) || std::isnan(number)) {
    return FieldError{field.name, "validation_not_a_number", "The submitted number is not properly formatted"};
  }
  // Zero is the blank value of a number, so a required field refuses 0, false and text such as
  // "abc" that was cast to 0.
  if (number == 0) {
    if (field.required) return FieldError{field.name, "validation_required", "Cannot be blank."};
    return std::nullopt;
  }
  if (field.onlyInt && number != static_cast<double>(static_cast<std::int64_t>(number))) {
    return FieldError{field.name, "validation_only_int_constraint", "Decimal numbers are not allowed"};
  }
  return std::nullopt;
}

// The default id field: exactly 15 characters of a-z and 0-9.
std::optional<FieldError> checkId(const std::string& id) {
  std::size_t length = characters(id);
  if (length < kRecordIdLength) {
    return FieldError{"id", "validation_min_text_constraint", fmt::format("Must be at least {} character(s).", kRecordIdLength)};
  }
  if (length > kRecordIdLength) {
    return FieldError{"id", "validation_max_text_constraint", fmt::format("Must be no more than {} character(s).", kRecordIdLength)};
  }
  // Reached only with 15 characters, so this reports wrong ones, such as capitals. isRecordId
  // compares bytes, so multi-byte characters fail here too.
  if (!isRecordId(id)) return FieldError{"id", "validation_invalid_format", "Invalid value format."};
  return std::nullopt;
}

}  // namespace

RecordInput readRecordInput(const json::object& body, const Schema& schema, bool creating) {
  RecordInput input;
  input.values.resize(schema.fields.size());
  if (creating) {
    if (const json::value* id = body.if_contains("id"); id && !id->is_null()) {
      std::string text = asText(*id);
      // A null or empty id counts as not given, and RecordTable::insert then makes one. A numeric
      // id is cast first: 123456789012345 passes as 15 digits.
      if (!text.empty()) {
        if (auto error = checkId(text)) input.errors.push_back(std::move(*error));
        else input.id = std::move(text);
      }
    }
  }
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const Field& field = schema.fields[i];
    const json::value* value = body.if_contains(field.name);
    // A create checks every field (the missing ones hold their zero value); an update only
    // the ones it changes, the others having passed when they were stored.
    if (!value && !creating) continue;
    std::optional<FieldError> error;
    if (field.kind == FieldKind::Text) {
      std::string text = value ? asText(*value) : std::string();
      error = checkText(field, text);
      // A missing member stays nullopt even though its zero value was checked; on a create,
      // RecordTable::insert fills it in.
      if (value) input.values[i] = std::move(text);
    } else {
      double number = value ? asNumber(*value) : 0;
      error = checkNumber(field, number);
      if (value) input.values[i] = number;
    }
    if (error) input.errors.push_back(std::move(*error));
  }
  return input;
}

FieldSelection FieldSelection::parse(const std::optional<std::string>& fields, const Schema& schema) {
  FieldSelection selection;
  if (!fields) return selection;
  // From here only listed names show. If every item is unknown, names_ stays empty and writeRecord
  // gives an empty object.
  selection.all_ = false;
  std::string_view rest = *fields;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (true) {
    std::size_t comma = rest.find(',');
    // For the last item comma is npos, and substr then takes the whole rest.
    std::string_view item = trim(rest.substr(0, comma));
    if (item == "*") {
      // A "*" anywhere in the list outweighs the names around it; the loop still reads the
      // remaining items.
      selection.all_ = true;
    } else if (schema.find(item) || item == "id" || (item == "created" && schema.created) ||
               (item == "updated" && schema.updated) || item == "collectionId" || item == "collectionName") {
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
    // The type held in the variant picks the JSON form, not field.kind, so text is quoted and a
    // double is written as a number.
    if (const auto* text = std::get_if<std::string>(&record.values[i])) {
      out.string(*text);
    } else {
      out.number(std::get<double>(record.values[i]));
    }
  }
  if (schema.created && selection.shows("created")) out.member("created", record.created);
  if (schema.updated && selection.shows("updated")) out.member("updated", record.updated);
  out.endObject();
}

}  // namespace quellhaven::devstore

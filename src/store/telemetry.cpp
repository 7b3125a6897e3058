// The JSON form of a stored report, for the record writes and the record listing, and the
// build-time check that the field table matches TelemetryOut.
#include "store/telemetry.hpp"

namespace quellhaven::store {
namespace {

// Lower-case ASCII: the report decoder folds only the incoming key's case.
constexpr bool lowerCaseKey(std::string_view key) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !key.empty();
}

constexpr bool wellFormed(const TelemetryField& field) {
  if (!lowerCaseKey(field.key)) return false;
  if (field.text != nullptr) return field.number == nullptr && field.maxBytes > 0;
  return field.number != nullptr && field.maxBytes == 0 && !field.required;
}

constexpr bool sameMember(const TelemetryField& a, const TelemetryField& b) {
  return a.key == b.key || (a.text != nullptr && a.text == b.text) || (a.number != nullptr && a.number == b.number);
}

// Every row well formed, no key or member twice, and together the rows fill the struct.
constexpr bool tableCoversTelemetryOut() {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kTelemetryFields.size(); ++i) {
    const TelemetryField& field = kTelemetryFields[i];
    if (!wellFormed(field)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (sameMember(field, kTelemetryFields[j])) return false;
    }
    bytes += field.text != nullptr ? sizeof(std::string) : sizeof(std::int64_t);
  }
  return bytes == sizeof(TelemetryOut);
}

// A member added without its row stops the build here.
static_assert(tableCoversTelemetryOut(), "kTelemetryFields must list every member of TelemetryOut once");

}  // namespace

void writeTelemetryMembers(base::JsonWriter& json, const TelemetryOut& out) {
  for (const TelemetryField& field : kTelemetryFields) {
    if (field.text != nullptr) {
      const std::string& value = out.*field.text;
      if (field.required || !value.empty()) json.member(field.key, std::string_view(value));
    } else {
      std::int64_t value = out.*field.number;
      if (field.required || value != 0) json.member(field.key, value);
    }
  }
}

std::string telemetryJson(const TelemetryOut& out, std::string_view recordID) {
  base::JsonWriter json;
  json.beginObject();
  if (!recordID.empty()) json.member("id", recordID);
  writeTelemetryMembers(json, out);
  json.endObject();
  return json.text();
}

void writeTelemetryRecord(base::JsonWriter& json, const TelemetryRecord& record) {
  json.beginObject();
  writeTelemetryMembers(json, record);
  json.member("created", std::string_view(record.Created));
  json.endObject();
}

}  // namespace quellhaven::store

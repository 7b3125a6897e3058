// The JSON form of a stored report, for the record writes and the record listing.
#include "store/telemetry.hpp"

namespace quellhaven::store {
namespace {

void optionalString(base::JsonWriter& json, std::string_view key, const std::string& value) {
  if (!value.empty()) json.member(key, std::string_view(value));
}

void optionalInteger(base::JsonWriter& json, std::string_view key, std::int64_t value) {
  if (value != 0) json.member(key, value);
}

}  // namespace

void writeTelemetryMembers(base::JsonWriter& json, const TelemetryOut& out) {
  json.member("random_id", std::string_view(out.RandomID))
      .member("type", std::string_view(out.Type))
      .member("nsapp", std::string_view(out.NSAPP))
      .member("status", std::string_view(out.Status));
  optionalInteger(json, "ct_type", out.CTType);
  optionalInteger(json, "disk_size", out.DiskSize);
  optionalInteger(json, "core_count", out.CoreCount);
  optionalInteger(json, "ram_size", out.RAMSize);
  optionalString(json, "os_type", out.OsType);
  optionalString(json, "os_version", out.OsVersion);
  optionalString(json, "pve_version", out.PveVer);
  optionalString(json, "method", out.Method);
  optionalString(json, "error", out.Error);
  optionalInteger(json, "exit_code", out.ExitCode);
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

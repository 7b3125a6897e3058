// The telemetry report as written to the store (TelemetryOut) and as read back from it
// (TelemetryRecord), the one table of its fields, and their JSON form. Shared by ingestion
// (which decodes and validates a report in this same form), the record writes and queries,
// and the dashboard.
#pragma once

#include "base/json_writer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::store {

// Fields in the order of their JSON members. Integers are 64-bit signed. A field is added
// here and as a row of kTelemetryFields below (the build checks that every member has its
// row); decoding, cleaning, the required check and the JSON form follow the table.
struct TelemetryOut {
  std::string RandomID;   // "random_id"
  std::string Type;       // "type": "lxc" or "vm"
  std::string NSAPP;      // "nsapp"
  std::string Status;     // "status"
  std::int64_t CTType = 0;     // "ct_type"
  std::int64_t DiskSize = 0;   // "disk_size", GB
  std::int64_t CoreCount = 0;  // "core_count"
  std::int64_t RAMSize = 0;    // "ram_size", MB
  std::string OsType;     // "os_type"
  std::string OsVersion;  // "os_version"
  std::string PveVer;     // "pve_version"
  std::string Method;     // "method"
  std::string Error;      // "error"
  std::int64_t ExitCode = 0;   // "exit_code"

  bool operator==(const TelemetryOut&) const = default;
};

// One field of a report: its JSON key and its member. Exactly one of `text` and `number` is
// set.
struct TelemetryField {
  std::string_view key;  // lower-case ASCII
  std::string TelemetryOut::*text = nullptr;
  std::int64_t TelemetryOut::*number = nullptr;
  // Bytes a text keeps once a report is cleaned at ingestion; 0 for integers.
  std::size_t maxBytes = 0;
  // A required text must not be empty in an accepted report and is always written; other
  // fields are left out of the JSON form when 0 or "".
  bool required = false;
};

// Every field, in member order. Read by the report decoder, validation, the list page decoder
// and the JSON writer.
inline constexpr std::array<TelemetryField, 14> kTelemetryFields{{
    {.key = "random_id", .text = &TelemetryOut::RandomID, .maxBytes = 64, .required = true},
    {.key = "type", .text = &TelemetryOut::Type, .maxBytes = 8, .required = true},
    {.key = "nsapp", .text = &TelemetryOut::NSAPP, .maxBytes = 64, .required = true},
    {.key = "status", .text = &TelemetryOut::Status, .maxBytes = 16, .required = true},
    {.key = "ct_type", .number = &TelemetryOut::CTType},
    {.key = "disk_size", .number = &TelemetryOut::DiskSize},
    {.key = "core_count", .number = &TelemetryOut::CoreCount},
    {.key = "ram_size", .number = &TelemetryOut::RAMSize},
    {.key = "os_type", .text = &TelemetryOut::OsType, .maxBytes = 32},
    {.key = "os_version", .text = &TelemetryOut::OsVersion, .maxBytes = 32},
    {.key = "pve_version", .text = &TelemetryOut::PveVer, .maxBytes = 32},
    {.key = "method", .text = &TelemetryOut::Method, .maxBytes = 32},
    {.key = "error", .text = &TelemetryOut::Error, .maxBytes = 120},
    {.key = "exit_code", .number = &TelemetryOut::ExitCode},
}};

// A stored report as read back: the report followed by the store's creation time, text that
// begins with the date as YYYY-MM-DD.
struct TelemetryRecord : TelemetryOut {
  std::string Created;  // "created"

  bool operator==(const TelemetryRecord&) const = default;
};

// Writes the members of `out` into the open object of `json`, in field order: the required
// ones ("random_id", "type", "nsapp", "status") always, every other member only when it is
// not 0 or "".
void writeTelemetryMembers(base::JsonWriter& json, const TelemetryOut& out);

// `out` as one JSON object (no trailing newline), led by "id" when `recordID` is not empty.
std::string telemetryJson(const TelemetryOut& out, std::string_view recordID = {});

// `record` as one JSON object: the report's members, then "created" always.
void writeTelemetryRecord(base::JsonWriter& json, const TelemetryRecord& record);

}  // namespace quellhaven::store

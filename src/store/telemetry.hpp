// The telemetry report as written to the store (TelemetryOut) and as read back from it
// (TelemetryRecord), with their JSON form. Shared by ingestion (which fills a TelemetryOut
// from a validated report), the record writes and queries, and the dashboard.
#pragma once

#include "base/json_writer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::store {

// Fields in the order of their JSON members. Integers are 64-bit signed.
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

// A stored report as read back: the report followed by the store's creation time, text that
// begins with the date as YYYY-MM-DD.
struct TelemetryRecord : TelemetryOut {
  std::string Created;  // "created"

  bool operator==(const TelemetryRecord&) const = default;
};

// Writes the members of `out` into the open object of `json`, in field order: "random_id",
// "type", "nsapp" and "status" always, every other member only when it is not 0 or "".
void writeTelemetryMembers(base::JsonWriter& json, const TelemetryOut& out);

// `out` as one JSON object (no trailing newline), led by "id" when `recordID` is not empty.
std::string telemetryJson(const TelemetryOut& out, std::string_view recordID = {});

// `record` as one JSON object: the report's members, then "created" always.
void writeTelemetryRecord(base::JsonWriter& json, const TelemetryRecord& record);

}  // namespace quellhaven::store

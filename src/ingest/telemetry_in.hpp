// TelemetryIn: one report as an install script sent it, and its strict decoding from the
// request body. Called by the /telemetry handler; pure, no I/O.
#pragma once

#include "base/error.hpp"
#include "store/telemetry.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quellhaven::ingest {

// The same fields, order and JSON keys as store::TelemetryOut.
struct TelemetryIn {
  std::string RandomID;        // "random_id"
  std::string Type;            // "type"
  std::string NSAPP;           // "nsapp"
  std::string Status;          // "status"
  std::int64_t CTType = 0;     // "ct_type"
  std::int64_t DiskSize = 0;   // "disk_size"
  std::int64_t CoreCount = 0;  // "core_count"
  std::int64_t RAMSize = 0;    // "ram_size"
  std::string OsType;          // "os_type"
  std::string OsVersion;       // "os_version"
  std::string PveVer;          // "pve_version"
  std::string Method;          // "method"
  std::string Error;           // "error"
  std::int64_t ExitCode = 0;   // "exit_code"

  bool operator==(const TelemetryIn&) const = default;
};

// Decodes the first JSON value of `body` into a fresh report; whatever follows that value is
// not looked at. The value must be an object (or null, which gives an all-empty report).
// Keys match the field keys exactly or, failing that, ignoring letter case. Fails (with a
// short reason) on a syntax error, an unknown key, a string where an integer belongs or the
// reverse, a bool, array or object as a value, a fraction or exponent in an integer field,
// or an integer outside 64 signed bits. A null value leaves its field as it is; of a
// repeated key the last value wins; escapes are decoded and bytes that are not valid UTF-8
// become U+FFFD. Thread-safe (no shared state).
base::Result<TelemetryIn> decodeTelemetry(std::string_view body);

// Every field copied unchanged.
store::TelemetryOut toTelemetryOut(TelemetryIn in);

}  // namespace quellhaven::ingest

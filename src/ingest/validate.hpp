// Cleaning and validation of a decoded report: pure functions, no I/O. Called by the
// /telemetry handler between decoding and the store write.
#pragma once

#include "base/error.hpp"
#include "ingest/telemetry_in.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quellhaven::ingest {

// The accepted values of "type", "status" and "os_type" (exact, case-sensitive). A successful
// installation reports "sucess", spelled so throughout the system.
bool allowedType(std::string_view type);
bool allowedStatus(std::string_view status);
bool allowedOsType(std::string_view osType);

// One string field cleaned: Unicode white space trimmed from both ends, then every line feed
// and carriage return turned into a blank, then cut to its first `max` bytes (which may split
// a multi-byte character; nothing is trimmed after the cut).
std::string sanitizeShort(std::string_view text, std::size_t max);

// Cleans every string field of `report` in place as sanitizeShort does, cut to the field's
// maxBytes in store::kTelemetryFields (done whatever the outcome), then checks it.
// Returns the first failing check's message, e.g. "missing required fields: random_id, type,
// nsapp, status" or "invalid status"; nothing when the report is acceptable.
base::Result<void> validate(TelemetryIn& report);

}  // namespace quellhaven::ingest

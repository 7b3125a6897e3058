// TelemetryIn: one report as an install script sent it, and its strict decoding from the
// request body, driven by the field table. Called by the /telemetry handler; pure, no I/O.
#pragma once

#include "base/error.hpp"
#include "store/telemetry.hpp"

#include <string_view>

namespace quellhaven::ingest {

// A report as sent has exactly the stored form's fields (store::kTelemetryFields); it is only
// fit to store once validate() has cleaned and accepted it.
using TelemetryIn = store::TelemetryOut;

// Decodes the first JSON value of `body` into a fresh report; whatever follows that value is
// not looked at. The value must be an object (or null, which gives an all-empty report).
// Keys match the field keys exactly or, failing that, ignoring letter case. Fails (with a
// short reason) on a syntax error, an unknown key, a string where an integer belongs or the
// reverse, a bool, array or object as a value, a fraction or exponent in an integer field,
// or an integer outside 64 signed bits. A null value leaves its field as it is; of a
// repeated key the last value wins; escapes are decoded and bytes that are not valid UTF-8
// become U+FFFD. Thread-safe (no shared state).
base::Result<TelemetryIn> decodeTelemetry(std::string_view body);

// The accepted report as the store takes it: every field unchanged (the two are one type).
inline store::TelemetryOut toTelemetryOut(TelemetryIn in) { return in; }

}  // namespace quellhaven::ingest

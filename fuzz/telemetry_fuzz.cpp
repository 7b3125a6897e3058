// A /telemetry body through the report decoder, then the cleaning and checks of validate.
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "ingest/telemetry_in.hpp"
#include "ingest/validate.hpp"
#include "store/telemetry.hpp"

#include <string>

using namespace quellhaven;

namespace {

// Steps through the text one sequence at a time, using the length validUtf8Length gives for the
// sequence at i. A length of 0 must end the loop before the addition, since i would otherwise
// stand still for ever. Empty text passes.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = base::validUtf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The limit counts bytes, not characters, since it is compared with the string's size.
void checkCleaned(const std::string& field, std::size_t max) {
  fuzz::require(field.size() <= max, "a cleaned field is longer than its limit");
  fuzz::require(field.find_first_of("\r\n") == std::string::npos, "a cleaned field holds a line break");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = ingest::decodeTelemetry(fuzz::asText(data, size));
  if (!decoded) {
    fuzz::require(!decoded.error().message.empty(), "a decoding failure without a reason");
    return 0;
  }
  // validate cleans its argument in place, so the later checks read this copy and not what it
  // returns.
  ingest::TelemetryIn report = *decoded;
  for (const auto& field : store::kTelemetryFields) {
    // A null member pointer marks a table entry without a text field, which must be skipped before
    // report.*field.text is formed.
    if (field.text != nullptr) fuzz::require(validUtf8(report.*field.text), "a decoded string is not valid UTF-8");
  }

  auto verdict = ingest::validate(report);
  // Runs before the verdict is looked at, because the cleaning must hold for refused reports too.
  for (const auto& field : store::kTelemetryFields) {
    if (field.text != nullptr) checkCleaned(report.*field.text, field.maxBytes);
  }
  if (verdict) {
    fuzz::require(ingest::allowedType(report.Type) && ingest::allowedStatus(report.Status),
                  "an accepted report with a type or status outside the allowed sets");
    fuzz::require(report.ExitCode >= 0 && report.ExitCode <= 255, "an accepted report with a bad exit code");
  }
  (void)ingest::toTelemetryOut(std::move(report));
  return 0;
}

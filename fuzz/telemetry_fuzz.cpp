// A /telemetry body through the report decoder, then the cleaning and checks of validate.
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "ingest/telemetry_in.hpp"
#include "ingest/validate.hpp"

#include <string>

using namespace quellhaven;

namespace {

// Steps from sequence to sequence by the length validUtf8Length reports. A length of 0 has to end
// the walk, since i would stop advancing and the loop would never finish. Empty text counts as
// valid.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = base::validUtf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The limit counts bytes, not characters, because it is compared with size().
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
  // A copy, because validate cleans the report in place and the checks below read the cleaned
  // fields from it.
  ingest::TelemetryIn report = *decoded;
  for (const std::string* field : {&report.RandomID, &report.Type, &report.NSAPP, &report.Status, &report.OsType,
                                   &report.OsVersion, &report.PveVer, &report.Method, &report.Error}) {
    fuzz::require(validUtf8(*field), "a decoded string is not valid UTF-8");
  }

  auto verdict = ingest::validate(report);
  // These run before the verdict is looked at, so a rejected report must come out cleaned and
  // within its limits too.
  checkCleaned(report.RandomID, 64);
  checkCleaned(report.Type, 8);
  checkCleaned(report.NSAPP, 64);
  checkCleaned(report.Status, 16);
  checkCleaned(report.OsType, 32);
  checkCleaned(report.OsVersion, 32);
  checkCleaned(report.PveVer, 32);
  checkCleaned(report.Method, 32);
  checkCleaned(report.Error, 120);
  if (verdict) {
    fuzz::require(ingest::allowedType(report.Type) && ingest::allowedStatus(report.Status),
                  "an accepted report with a type or status outside the allowed sets");
    // The exit code is checked only for accepted reports; a rejected one may still carry a value
    // outside 0 to 255.
    fuzz::require(report.ExitCode >= 0 && report.ExitCode <= 255, "an accepted report with a bad exit code");
  }
  (void)ingest::toTelemetryOut(std::move(report));
  return 0;
}

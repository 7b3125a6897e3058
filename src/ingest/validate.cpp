// A decoded report's cleaning (trims, the cut lengths of the field table) and validation
// rules; pure.
#include "ingest/validate.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>

namespace quellhaven::ingest {
namespace {

// The array length is part of each type: a length larger than its list would leave an empty entry,
// and contains() would then accept an empty value.
constexpr std::array<std::string_view, 2> kTypes{"lxc", "vm"};
// Compared exactly as spelled here, so "success" is refused as "invalid status"; "sucess" is the
// value that passes.
constexpr std::array<std::string_view, 4> kStatuses{"installing", "sucess", "failed", "unknown"};
constexpr std::array<std::string_view, 11> kOsTypes{"debian", "ubuntu", "alpine",   "devuan", "fedora",   "rocky",
                                                     "alma",   "centos", "opensuse", "gentoo", "openeuler"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// sanitizeShort in place, so cleaning a report allocates nothing.
void clean(std::string& field, std::size_t max) {
  // The view points into the field itself, so its offset and length are saved as numbers before
  // any erase.
  std::string_view kept = base::trimUnicodeSpace(field);
  std::size_t begin = static_cast<std::size_t>(kept.data() - field.data());
  std::size_t length = kept.size();
  // The tail goes first, while the offsets still fit: "  ab " has begin 2 and length 2, so
  // erase(4) leaves "  ab" and erase(0, 2) leaves "ab".
  field.erase(begin + length);
  field.erase(0, begin);
  // One character for one, so the length stays the same and an inner "\r\n" becomes two blanks.
  std::replace(field.begin(), field.end(), '\n', ' ');
  std::replace(field.begin(), field.end(), '\r', ' ');
  if (field.size() > max) field.resize(max);
}

base::Result<void> invalid(std::string_view message) { return base::Error{std::string(message), {}}; }

// Names every required field, whichever is missing: "missing required fields: random_id, ...".
base::Result<void> missingRequired() {
  std::string message = "missing required fields: ";
  std::string_view separator;
  for (const auto& field : store::kTelemetryFields) {
    if (!field.required) continue;
    message.append(separator).append(field.key);
    separator = ", ";
  }
  return invalid(message);
}

}  // namespace

bool allowedType(std::string_view type) { return contains(kTypes, type); }
bool allowedStatus(std::string_view status) { return contains(kStatuses, status); }
bool allowedOsType(std::string_view osType) { return contains(kOsTypes, osType); }

std::string sanitizeShort(std::string_view text, std::size_t max) {
  // Trimming before the copy keeps the outer white space out of it; clean() then finds nothing
  // left to trim.
  std::string out(base::trimUnicodeSpace(text));
  clean(out, max);
  return out;
}

base::Result<void> validate(TelemetryIn& report) {
  // All fields are cleaned before any is checked, so a required field of blanks alone counts as
  // missing below.
  for (const auto& field : store::kTelemetryFields) {
    if (field.text != nullptr) clean(report.*field.text, field.maxBytes);
  }
  for (const auto& field : store::kTelemetryFields) {
    // Reads the text pointer without a null test, so a field marked required in the table must be
    // a text field.
    if (field.required && (report.*field.text).empty()) return missingRequired();
  }
  if (!allowedType(report.Type)) return invalid("invalid type (must be 'lxc' or 'vm')");
  if (!allowedStatus(report.Status)) return invalid("invalid status");
  // os_type may be left empty; only a value that is present has to be in the list.
  if (!report.OsType.empty() && !allowedOsType(report.OsType)) return invalid("invalid os_type");
  // ct_type matters only while installing: a "failed" report with ct_type 7 passes this check.
  if (report.Status == "installing" && !inRange(report.CTType, 0, 2)) {
    return invalid("invalid ct_type (must be 0, 1, or 2)");
  }
  // Both bounds are accepted: 0 and 100000 pass, -1 and 100001 do not.
  if (!inRange(report.DiskSize, 0, 100000)) return invalid("invalid disk_size");
  if (!inRange(report.CoreCount, 0, 256)) return invalid("invalid core_count");
  if (!inRange(report.RAMSize, 0, 1048576)) return invalid("invalid ram_size");
  if (!inRange(report.ExitCode, 0, 255)) return invalid("invalid exit_code");
  return {};
}

}  // namespace quellhaven::ingest

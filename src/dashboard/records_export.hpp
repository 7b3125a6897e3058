// /api/records.csv: every record the listing's filters match, as a CSV download.
#pragma once

#include "base/logger.hpp"
#include "http/message.hpp"
#include "store/pb_client.hpp"
#include "store/telemetry.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace quellhaven::dashboard {

// Rows an export holds at most: the newest that many records that match.
inline constexpr std::int64_t kMaxExportRows = 100000;
// Exports running at once in the process; each walks the store page by page.
inline constexpr int kMaxExportsAtOnce = 4;

// The column names, joined by commas: the listing's fields in the dashboard's order, then the
// record's creation time.
std::string csvHeader();

// One record as a CSV line (no line end). An empty or zero value is written as nothing; in a
// text every comma becomes a semicolon; a text a spreadsheet would take for a formula (starting
// with =, +, -, @, tab or CR) gets a leading apostrophe; a value holding a quote, CR or LF is
// quoted with its quotes doubled, so no value splits a cell or a row. "Created" is the local
// time of the service's zone with its offset (localTimeText).
std::string csvLine(const store::TelemetryRecord& record);

// The download's file name: "telemetry_<UTC date>.csv", or, when the export holds only the
// newest `rows` of `total` matching records, "telemetry_<UTC date>_newest_<rows>_of_<total>.csv".
std::string exportFileName(std::string_view utcDate, std::int64_t rows, std::int64_t total);

// Exports under way; shared by every loop's handler.
struct ExportGate {
  std::atomic<int> running{0};
};

// GET or HEAD with "status", "app", "os" and "random_id" as /api/records takes them: the
// matching records newest first, at most kMaxExportRows, streamed page by page as "text/csv;
// charset=utf-8" with Content-Disposition naming exportFileName (the cut in the name, and in
// "X-Export-Cut: <rows> of <total>"). Lines end with a line feed, the last one without. Each page
// of the store must come within timeouts::kRecords. Other methods: 405 "method not allowed". The
// first page failing answers 500 "failed to fetch records" and logs "records export failed:
// ..."; a later page failing cuts the download off (logged the same way). More than
// kMaxExportsAtOnce at once: 503 "export busy" with Retry-After.
http::Handler recordsExportHandler(store::PBClient& store, ExportGate& gate, base::Logger& log);

}  // namespace quellhaven::dashboard

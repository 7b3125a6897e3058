// Seeding: many varied telemetry records added in one go at start-up (devstore --seed N), so a
// test or a benchmark gets a large window in a second instead of N HTTP requests.
#pragma once

#include "record_table.hpp"
#include "sqlite_db.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstdint>

namespace quellhaven::devstore {

// Adds `count` records to `table` in one transaction: created (and updated) spread evenly from
// `now` back over `span`, random_id "seed-00000000" the newest, then "seed-00000001" and so on;
// a mix of applications, types, statuses ("sucess", "failed", "installing", "unknown"),
// systems, versions and methods, with error texts and exit codes on failures, drawn from a
// fixed seed so every run adds the same values. Each record's id is derived from its random_id
// as the service derives it (derivedRecordId): the service's reports for a seeded random_id
// update that record, and a store started again on its file replaces the seeded records
// (dated from the new `now`) instead of adding them twice. Fields the table's schema lacks are
// left out. Writer connection only; call before the store serves. Fails with the database's
// error and adds nothing then.
base::Result<void> seedRecords(Database& db, const RecordTable& table, std::int64_t count, std::chrono::seconds span,
                               std::chrono::system_clock::time_point now);

}  // namespace quellhaven::devstore

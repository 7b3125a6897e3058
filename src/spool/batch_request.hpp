// The batch form of queued reports (PocketBase's POST /api/batch) and what its answer means.
// Pure: no sockets. Used by StoreDelivery and its tests.
#pragma once

#include "spool/delivery.hpp"
#include "store/telemetry.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quellhaven::spool {

// PocketBase's default "Max allowed batch requests".
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::string_view kBatchPath = "/api/batch";

// {"requests":[...]} in report order, keeping the upsert rules: an "installing" report is a
// POST creating the record under the id derived from its random_id (so an existing record,
// perhaps already final, fails the item instead of being overwritten); any other report is a
// PATCH of status, exit code and (when not empty) error on that id. `recordsPath` is
// "/api/collections/<collection>/records".
std::string batchBody(std::span<const store::TelemetryOut> reports, std::string_view recordsPath);

// What the store's answer (`status`, `body`) to batchBody(reports) means: 2xx stored (with
// each item's record "created" from the answer's items); 429, or
// a 400 whose failing item was answered 429 (PocketBase counts every item against its rate
// limits): rateLimited (at that item's index); a 400 that names another failing item:
// itemFailed at its index (alreadyStored when that item is a create refused because its id is
// taken); 5xx, 408 and 401: retry; anything else (batches switched off, 403, 404, a 400 naming
// no item): unusable.
BatchAttempt readBatchAnswer(unsigned status, std::string_view body, std::span<const store::TelemetryOut> reports);

}  // namespace quellhaven::spool

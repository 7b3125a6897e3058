// A scripted store's list answers as PocketBase gives them for records that share one creation
// time, so that the window read's key conditions decide what each page holds. Used by the
// store and dashboard tests that script their store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quellhaven::testing {

// The members of record `i` (0 the newest) besides its id, as JSON member text.
using RecordMembers = std::function<std::string(std::int64_t i)>;

// The list page `target` asks for from a store of `records` records: record i has the id
// keysetId(records, i), so "-created,-id" lists them 0, 1, 2, ... and "created,id" the other
// way round. Honours page, perPage (default 30), skipTotal and the id conditions of a read by
// key ("id < '…'", "id >= '…'"); every other condition holds for every record.
std::string keysetListBody(const std::string& target, std::int64_t records, const RecordMembers& members);

// The id of record `i` in a store of `records` records.
std::string keysetId(std::int64_t records, std::int64_t i);

}  // namespace quellhaven::testing

// Telemetry record writes: the create-or-update of one report (UpsertTelemetry) and the three
// store requests it is made of. Operations on the PBClient; called by the /telemetry handler.
// Every function is safe from any thread and bounds its requests by the context's deadline,
// the HTTP client's own time-out and cancellation of the calling coroutine. Arguments are
// copied at the call, so they need not outlive the returned awaitable.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/pb_client.hpp"
#include "store/record_ids.hpp"
#include "store/telemetry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace quellhaven::store {

// The body of a status update: "status", "error" only when not empty, "exit_code" always.
struct TelemetryStatusUpdate {
  std::string Status;
  std::string Error;
  std::int64_t ExitCode = 0;
};

std::string statusUpdateJson(const TelemetryStatusUpdate& update);

// Causes of record-write failures that are not I/O, kept in Error::code so callers can tell
// them apart without reading the text.
enum class RecordWriteErrc {
  searchFailed = 2,    // the lookup was answered outside 2xx
  createFailed,        // the create was answered outside 2xx
  updateFailed,        // the update was answered outside 2xx
  badLookupAnswer,     // the lookup's answer is not the JSON expected
  // PocketBase itself refused the write for good: a 4xx answer other than 401, 403, 408 and
  // 429 with its own JSON error body (isPocketBaseError), to a create, an update or a lookup.
  refused,
  // PocketBase itself answered that the collection is missing: its JSON 404 to a create or a
  // lookup (only an update names a record).
  collectionMissing,
};
boost::system::error_code make_error_code(RecordWriteErrc errc);

// What a stored report's write came to: the record's "created" as the store's answer gave it
// ("2006-01-02 15:04:05.000Z"), "" when the answer carried none (an "installing" report whose
// record was there already changes nothing, and its answer names no record).
struct StoredRecord {
  std::string created;
};

// Whether an earlier try of the same report may have been carried out unanswered (a time-out,
// an answer 5xx, a dropped connection).
enum class WriteTry {
  first,
  repeat,
};

// One record per installation, named by the id derived from its random_id (record_ids.hpp):
// - "installing" creates the record under that id; when it exists already (a repeated or late
//   report) nothing changes.
// - Any other status updates that record's status, exit code and (when not empty) error text:
//   one request. When there is no such record the random_id is looked up (a record stored
//   before ids were derived) and updated, or else the whole report is created under the
//   derived id; a create that finds the id taken (its "installing" report got there first)
//   becomes the update. So the last final report wins.
// A collection that refuses derived ids gets the store's own ids from then on: "installing"
// creates (a `repeat` try looks the random_id up first, and a record found is the earlier
// try's: nothing more is written), a final report looks up and updates or creates. A lookup
// failure comes back as "cannot find record to update: <cause>" with the cause's code; create
// and update failures come back as they are, the code `refused` or `collectionMissing` when
// PocketBase's own answer says so, else the step's.
boost::asio::awaitable<base::Result<StoredRecord>> UpsertTelemetry(PBClient& client, RecordIds& ids,
                                                                  base::Context context, TelemetryOut report,
                                                                  WriteTry attempt = WriteTry::first);

// Signs in if needed and POSTs the report's JSON to the records address. Errors: the sign-in
// error, the HTTP client's error, or "pocketbase create failed: <status>: <body>" (body cut
// to 8192 bytes and trimmed).
boost::asio::awaitable<base::Result<void>> CreateTelemetry(PBClient& client, base::Context context,
                                                          TelemetryOut report);

// The id of the first record whose random_id equals `randomID` (any text), or "" when there is
// none. Errors: the sign-in error, the HTTP client's error, "pocketbase search
// failed: <status>", or the decoder's error.
boost::asio::awaitable<base::Result<std::string>> FindRecordByRandomID(PBClient& client, base::Context context,
                                                                     std::string randomID);

// PATCHes the record `recordID` with `update`. Errors: the sign-in error, the HTTP client's
// error, or "pocketbase update failed: <status>: <body>" (body cut to 8192 bytes, trimmed).
boost::asio::awaitable<base::Result<void>> UpdateTelemetryStatus(PBClient& client, base::Context context,
                                                                std::string recordID, TelemetryStatusUpdate update);

}  // namespace quellhaven::store

template <>
struct boost::system::is_error_code_enum<quellhaven::store::RecordWriteErrc> : std::true_type {};

// Decoding of the store's record list pages straight into TelemetryRecord values, and of single
// records in their JSON form (the form the service also serves and caches).
#pragma once

#include "base/error.hpp"
#include "store/telemetry.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::store {

// Bytes kept of each text of a record read from a list page; longer texts are cut there (on a
// UTF-8 boundary). The service writes at most 120 bytes of error text and 64 of any other, so
// only records written by others are ever cut, and a few KiB shows them plainly enough.
inline constexpr std::size_t kMaxRecordTextBytes = 4096;

// The largest answer taken for a list page of `perPage` records: each record may bring one text
// at the bound above plus as much again for its other members, JSON escapes and the store's own
// members (a record the service wrote takes at most about 3 KiB even escaped throughout), and
// the page a few KiB of its own. 100 records: 823,296 bytes.
std::uint64_t maxListPageBytes(std::size_t perPage);

// One page of a record listing: its items in the store's order and the number of records that
// match over all pages.
struct ListPage {
  std::vector<TelemetryRecord> Items;
  std::int64_t TotalItems = 0;
  // The "id" of the last item kept ("" when it had none): with its "created", where a read by
  // key goes on from.
  std::string LastId;
};

// Reads the first JSON value of `body` (anything after it is ignored) as a list page.
// "items" (array of records) and "totalItems" (integer) are read, every other member is
// skipped; absent or null ones leave no records / 0. Record members named in kTelemetryFields
// must be of their field's kind (text a string, number an integer within 64 bits) and
// "created" a string (null leaves a field as it is); other members are ignored. A value of
// another type, or text that is not JSON, fails with the decoder's error. Bytes that are not
// valid UTF-8 are kept as they are (the JSON writer shows them as U+FFFD). A text longer than
// kMaxRecordTextBytes keeps only its first kMaxRecordTextBytes bytes, fewer when the cut would
// fall inside a UTF-8 sequence.
// At most `maxItems` items are kept (the page size asked for): later ones are skipped
// without being built or checked, and once "totalItems" has been read as well, the rest of
// the body is not read at all. "totalItems" is taken as the store sends it, negative too.
// An item's "id" is kept only as LastId (cut like any text); an id that is no string is skipped.
base::Result<ListPage> decodeListPage(std::string_view body, std::size_t maxItems);

// One record from an already parsed JSON object, with the same member rules.
base::Result<TelemetryRecord> recordFromJson(const boost::json::object& object);

}  // namespace quellhaven::store

// DayTally's JSON form: each tally an object of rows [key, counts...] and the overflow's counts
// (or null), so a day of a few hundred keys takes a few kilobytes in the cache.
#include "dashboard/day_tally.hpp"

#include "base/json_writer.hpp"
#include "dashboard/json_fields.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quellhaven::dashboard {

namespace json = boost::json;

namespace {

// --- writing: each Counts as the elements that follow its key in a row ---

void writeCounts(base::JsonWriter& out, std::int64_t count) { out.integer(count); }
// The overload picked by the type of Counts fixes a row's layout, and the readCounts of the same
// type must take the elements in the same order: All 12 and Failed 3 under key "web" become
// ["web",12,3].
void writeCounts(base::JsonWriter& out, const DayTally::AppCounts& counts) {
  out.integer(counts.All).integer(counts.Failed);
}
void writeCounts(base::JsonWriter& out, const DayTally::DayCounts& counts) {
  out.integer(counts.Success).integer(counts.Failed);
}
// Adds exactly two elements, the array of [app, failures] pairs and then the OtherApps count or
// null. The null keeps the element count fixed, which the matching readCounts checks.
void writeCounts(base::JsonWriter& out, const DayTally::LabelCounts& counts) {
  out.beginArray();
  for (const auto& [app, failures] : counts.Apps) out.beginArray().string(app).integer(failures).endArray();
  out.endArray();
  if (counts.OtherApps) {
    out.integer(*counts.OtherApps);
  } else {
    out.null();
  }
}

// Keys come out in the map's order, so equal tallies give equal text. With one key and an
// overflow, an AppCounts tally reads {"keys":[["web",12,3]],"other":[7,1]}; the overflow has the
// same elements as a row, less the key.
template <class Counts>
void writeKeyed(base::JsonWriter& out, std::string_view name, const KeyedCounts<Counts>& keyed) {
  out.key(name).beginObject().key("keys").beginArray();
  for (const auto& [key, counts] : keyed.Keys) {
    out.beginArray().string(key);
    writeCounts(out, counts);
    out.endArray();
  }
  out.endArray().key("other");
  if (keyed.Other) {
    out.beginArray();
    writeCounts(out, *keyed.Other);
    out.endArray();
  } else {
    out.null();
  }
  out.endObject();
}

// --- reading: the elements of `row` from `at` on ---

bool readInt(const json::array& row, std::size_t at, std::int64_t& out) {
  // A number with a fraction, or one too large for a signed 64-bit integer, parses to another kind
  // and is refused rather than rounded.
  if (at >= row.size() || !row[at].is_int64()) return false;
  out = row[at].get_int64();
  return true;
}

// `at` is 1 for a keyed row, whose element 0 is the key, and 0 for the overflow. The exact size
// test refuses rows with extra elements as well as short ones.
bool readCounts(const json::array& row, std::size_t at, std::int64_t& out) {
  return row.size() == at + 1 && readInt(row, at, out);
}
bool readCounts(const json::array& row, std::size_t at, DayTally::AppCounts& out) {
  return row.size() == at + 2 && readInt(row, at, out.All) && readInt(row, at + 1, out.Failed);
}
bool readCounts(const json::array& row, std::size_t at, DayTally::DayCounts& out) {
  return row.size() == at + 2 && readInt(row, at, out.Success) && readInt(row, at + 1, out.Failed);
}
bool readCounts(const json::array& row, std::size_t at, DayTally::LabelCounts& out) {
  if (row.size() != at + 2 || !row[at].is_array()) return false;
  for (const auto& element : row[at].get_array()) {
    const auto* pair = element.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string()) return false;
    std::int64_t failures = 0;
    if (!readInt(*pair, 1, failures)) return false;
    // emplace keeps the first of two pairs with the same application; writeCounts takes them from
    // a map, so it never writes such a pair.
    out.Apps.emplace(std::string((*pair)[0].get_string()), failures);
  }
  // Null leaves OtherApps empty, which compares unequal to a count of 0.
  if (row[at + 1].is_null()) return true;
  std::int64_t other = 0;
  if (!readInt(row, at + 1, other)) return false;
  out.OtherApps = other;
  return true;
}

// Fills `keyed` as it goes, so a bad row leaves the earlier ones in place; the caller must drop
// the result on false.
template <class Counts>
bool readKeyed(const json::object& object, std::string_view name, KeyedCounts<Counts>& keyed) {
  const auto* value = object.if_contains(name);
  const auto* tally = value == nullptr ? nullptr : value->if_object();
  if (tally == nullptr) return false;
  const auto* keys = tally->if_contains("keys");
  const auto* other = tally->if_contains("other");
  // A null "other" means no overflow, but a missing one fails.
  if (keys == nullptr || !keys->is_array() || other == nullptr) return false;
  for (const auto& element : keys->get_array()) {
    const auto* row = element.if_array();
    if (row == nullptr || row->empty() || !(*row)[0].is_string()) return false;
    // The braces matter for the tallies whose Counts is a plain integer, which would otherwise
    // start indeterminate.
    Counts counts{};
    if (!readCounts(*row, 1, counts)) return false;
    keyed.Keys.emplace(std::string((*row)[0].get_string()), std::move(counts));
  }
  if (other->is_null()) return true;
  const auto* row = other->if_array();
  if (row == nullptr) return false;
  Counts counts{};
  if (!readCounts(*row, 0, counts)) return false;
  keyed.Other = std::move(counts);
  return true;
}

using json_fields::readBool;
using json_fields::readInteger;

}  // namespace

std::string encodeJson(const DayTally& tally) {
  base::JsonWriter out;
  out.beginObject()
      .member("version", kDayTallyVersion)
      .member("total", tally.Total)
      .member("success", tally.Success)
      .member("failed", tally.Failed)
      .member("installing", tally.Installing);
  writeKeyed(out, "apps", tally.Apps);
  writeKeyed(out, "oses", tally.Oses);
  writeKeyed(out, "methods", tally.Methods);
  writeKeyed(out, "versions", tally.Versions);
  writeKeyed(out, "types", tally.Types);
  writeKeyed(out, "days", tally.Days);
  writeKeyed(out, "labels", tally.Labels);
  out.member("label_apps_full", tally.LabelAppsFull).member("cut", tally.Cut).endObject();
  return out.text();
}

bool decodeJson(std::string_view text, DayTally& dest) {
  // Owns the tree that `object` points into, so it must outlive every read below.
  json::value document;
  const auto* object = json_fields::parseObject(text, document);
  if (object == nullptr) return false;
  const auto& o = *object;
  std::int64_t version = 0;
  // Clears what the caller had: the readers add with emplace and leave Other alone on null, so old
  // keys and overflows would otherwise survive.
  dest = DayTally{};
  // The chain stops at the first failure, and the version is compared before any count is read.
  return readInteger(o, "version", version) && version == kDayTallyVersion && readInteger(o, "total", dest.Total) &&
         readInteger(o, "success", dest.Success) && readInteger(o, "failed", dest.Failed) &&
         readInteger(o, "installing", dest.Installing) && readKeyed(o, "apps", dest.Apps) &&
         readKeyed(o, "oses", dest.Oses) && readKeyed(o, "methods", dest.Methods) &&
         readKeyed(o, "versions", dest.Versions) && readKeyed(o, "types", dest.Types) &&
         readKeyed(o, "days", dest.Days) && readKeyed(o, "labels", dest.Labels) &&
         readBool(o, "label_apps_full", dest.LabelAppsFull) && readBool(o, "cut", dest.Cut);
}

}  // namespace quellhaven::dashboard

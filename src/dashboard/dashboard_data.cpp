// DashboardData's JSON form, written for /api/dashboard and the cache, and read back from Redis.
#include "dashboard/dashboard_data.hpp"

#include "dashboard/json_fields.hpp"

#include "store/list_page.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quellhaven::dashboard {

namespace json = boost::json;

namespace {

// The five "name and count" row types differ only in their names.
template <class Row>
struct CountRow {
  // Only the name's JSON key varies and is kept here; the count's key is the literal "count" in
  // both writeCountRows and readCountRows.
  std::string_view nameKey;
  // Pointers to members, so one writer and one reader can reach the differently named fields of
  // each row type through `row.*shape.name` and `row.*shape.count`.
  std::string Row::*name;
  std::int64_t Row::*count;
};
// Each shape is used for both writing and reading, so a key changed here changes in both
// directions at once. Text stored under the old key then no longer decodes, since readList's rows
// need every key.
constexpr CountRow<AppCount> kAppRow{"app", &AppCount::App, &AppCount::Count};
constexpr CountRow<OsCount> kOsRow{"os", &OsCount::Os, &OsCount::Count};
constexpr CountRow<MethodCount> kMethodRow{"method", &MethodCount::Method, &MethodCount::Count};
constexpr CountRow<PveCount> kPveRow{"version", &PveCount::Version, &PveCount::Count};
constexpr CountRow<TypeCount> kTypeRow{"type", &TypeCount::Type, &TypeCount::Count};

// Writes `key` and the array of `rows`, each written by `writeRow` into an open object.
template <class Row, class WriteRow>
void writeList(base::JsonWriter& json, std::string_view key, const std::vector<Row>& rows, WriteRow writeRow) {
  // The array is opened before the loop and closed after it whatever the size, so an empty list
  // comes out as [] and not as null or a missing key.
  json.key(key).beginArray();
  for (const auto& row : rows) {
    json.beginObject();
    // `writeRow` is handed only the row: it has to write through the same `json` that it captured,
    // and only members, as the object around them is opened and closed here.
    writeRow(row);
    json.endObject();
  }
  json.endArray();
}

// With kAppRow, a row with App "x" and Count 3 becomes {"app":"x","count":3}; readCountRows turns
// it back with the same shape.
template <class Row>
void writeCountRows(base::JsonWriter& json, std::string_view key, const std::vector<Row>& rows,
                    const CountRow<Row>& shape) {
  writeList(json, key, rows, [&](const Row& row) {
    json.member(shape.nameKey, std::string_view(row.*shape.name)).member("count", row.*shape.count);
  });
}

// --- reading ---

using json_fields::readInteger;
using json_fields::readNumber;
using json_fields::readString;

// Reads the array under `key`, each element an object read by `readRow`. `nullable`: null
// reads as an empty list.
template <class Row, class ReadRow>
bool readList(const json::object& object, std::string_view key, std::vector<Row>& rows, ReadRow readRow,
              bool nullable = false) {
  // A missing key fails even for a nullable list: null has to be written out to mean empty. In
  // that case `rows` is left untouched.
  const auto* value = object.if_contains(key);
  if (value == nullptr) return false;
  // The caller may pass a list that already holds rows; without this the decoded ones would be
  // appended to them. It also makes the null case below an empty list.
  rows.clear();
  if (nullable && value->is_null()) return true;
  const auto* array = value->if_array();
  if (array == nullptr) return false;
  rows.reserve(array->size());
  for (const auto& element : *array) {
    const auto* item = element.if_object();
    if (item == nullptr) return false;
    // A fresh row for each element, so no field carries over from the one before. It joins `rows`
    // only once fully read, but a failure leaves the earlier rows in place.
    Row row;
    if (!readRow(*item, row)) return false;
    rows.push_back(std::move(row));
  }
  return true;
}

template <class Row>
bool readCountRows(const json::object& object, std::string_view key, std::vector<Row>& rows,
                   const CountRow<Row>& shape) {
  return readList(object, key, rows, [&](const json::object& item, Row& row) {
    return readString(item, shape.nameKey, row.*shape.name) && readInteger(item, "count", row.*shape.count);
  });
}

}  // namespace

void writeDashboardData(base::JsonWriter& json, const DashboardData& data) {
  json.beginObject()
      .member("total_installs", data.TotalInstalls)
      .member("success_count", data.SuccessCount)
      .member("failed_count", data.FailedCount)
      .member("installing_count", data.InstallingCount)
      .member("success_rate", data.SuccessRate);
  writeCountRows(json, "top_apps", data.TopApps, kAppRow);
  writeCountRows(json, "os_distribution", data.OsDistribution, kOsRow);
  writeCountRows(json, "method_stats", data.MethodStats, kMethodRow);
  writeCountRows(json, "pve_versions", data.PveVersions, kPveRow);
  writeCountRows(json, "type_stats", data.TypeStats, kTypeRow);
  // `pattern`, `count` and `apps` are spelled again in decodeJson, as are the keys of the other
  // lists without a CountRow; both places have to change together.
  writeList(json, "error_analysis", data.ErrorAnalysis, [&](const ErrorGroup& row) {
    json.member("pattern", std::string_view(row.Pattern))
        .member("count", row.Count)
        .member("apps", std::string_view(row.Apps));
  });
  writeList(json, "failed_apps", data.FailedApps, [&](const AppFailure& row) {
    json.member("app", std::string_view(row.App))
        .member("total_count", row.TotalCount)
        .member("failed_count", row.FailedCount)
        .member("failure_rate", row.FailureRate);
  });
  // Written by hand because writeList would give [] for an empty list, where this key's form is
  // null. decodeJson accepts either.
  json.key("recent_records");
  if (data.RecentRecords.empty()) {
    json.null();
  } else {
    json.beginArray();
    // No object is opened around the record here, unlike the rows that go through writeList.
    for (const auto& record : data.RecentRecords) store::writeTelemetryRecord(json, record);
    json.endArray();
  }
  writeList(json, "daily_stats", data.DailyStats, [&](const DailyStat& row) {
    json.member("date", std::string_view(row.Date)).member("success", row.Success).member("failed", row.Failed);
  });
  json.endObject();
}

std::string encodeJson(const DashboardData& data) {
  base::JsonWriter json;
  writeDashboardData(json, data);
  return json.text();
}

bool decodeJson(std::string_view text, DashboardData& dest) {
  // Holds the parsed tree that `object` is read from, so it has to stay alive until the last field
  // has been copied into `dest`.
  json::value document;
  const auto* object = json_fields::parseObject(text, document);
  if (object == nullptr) return false;
  const auto& o = *object;
  // The chain stops at the first field that fails, with those before it already stored in `dest`.
  // Fields are looked up by key, so their order in the text does not matter.
  return readInteger(o, "total_installs", dest.TotalInstalls) && readInteger(o, "success_count", dest.SuccessCount) &&
         readInteger(o, "failed_count", dest.FailedCount) &&
         readInteger(o, "installing_count", dest.InstallingCount) &&
         readNumber(o, "success_rate", dest.SuccessRate) && readCountRows(o, "top_apps", dest.TopApps, kAppRow) &&
         readCountRows(o, "os_distribution", dest.OsDistribution, kOsRow) &&
         readCountRows(o, "method_stats", dest.MethodStats, kMethodRow) &&
         readCountRows(o, "pve_versions", dest.PveVersions, kPveRow) &&
         readCountRows(o, "type_stats", dest.TypeStats, kTypeRow) &&
         readList(o, "error_analysis", dest.ErrorAnalysis,
                  [](const json::object& item, ErrorGroup& row) {
                    return readString(item, "pattern", row.Pattern) && readInteger(item, "count", row.Count) &&
                           readString(item, "apps", row.Apps);
                  }) &&
         readList(o, "failed_apps", dest.FailedApps,
                  [](const json::object& item, AppFailure& row) {
                    return readString(item, "app", row.App) && readInteger(item, "total_count", row.TotalCount) &&
                           readInteger(item, "failed_count", row.FailedCount) &&
                           readNumber(item, "failure_rate", row.FailureRate);
                  }) &&
         readList(
             o, "recent_records", dest.RecentRecords,
             [](const json::object& item, store::TelemetryRecord& row) {
               // A single record that cannot be converted makes the whole decode fail; it is not
               // skipped.
               auto record = store::recordFromJson(item);
               if (!record) return false;
               row = std::move(*record);
               return true;
             },
             true) &&
         readList(o, "daily_stats", dest.DailyStats, [](const json::object& item, DailyStat& row) {
           return readString(item, "date", row.Date) && readInteger(item, "success", row.Success) &&
                  readInteger(item, "failed", row.Failed);
         });
}

}  // namespace quellhaven::dashboard

// The record writes of the store client: create, lookup by random_id, status update, upsert.
#include "store/record_writes.hpp"

#include "base/json_writer.hpp"
#include "store/answer_text.hpp"
#include "store/filter_escape.hpp"
#include "store/json_answer.hpp"
#include "store/record_ids.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// At most this much of a refused write's answer goes into the error.
constexpr std::size_t kMaxErrorBodyBytes = 8192;

class RecordWriteCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "record write"; }
  std::string message(int value) const override {
    switch (static_cast<RecordWriteErrc>(value)) {
      case RecordWriteErrc::searchFailed: return "pocketbase search failed";
      case RecordWriteErrc::createFailed: return "pocketbase create failed";
      case RecordWriteErrc::updateFailed: return "pocketbase update failed";
      case RecordWriteErrc::badLookupAnswer: return "unexpected lookup answer";
      case RecordWriteErrc::refused: return "pocketbase refused the write";
      case RecordWriteErrc::collectionMissing: return "pocketbase collection missing";
    }
    return "record write error";
  }
};

base::Error failure(RecordWriteErrc errc, std::string message) { return base::Error{std::move(message), errc}; }

// The code of a write answered outside 2xx: PocketBase's own refusal, its answer that the
// collection is missing (`namesNoRecord`: a create or a lookup, whose address names no record),
// or else `step`'s: a proxy's page, or an answer a later try may not get (401, 403, 408, 429).
RecordWriteErrc failureCode(const HttpResponse& answer, RecordWriteErrc step, bool namesNoRecord) {
  const unsigned status = answer.status;
  if (status < 400 || status > 499 || status == 401 || status == 403 || status == 408 || status == 429) return step;
  if (!isPocketBaseError(status, answer.body)) return step;
  if (status == 404 && namesNoRecord) return RecordWriteErrc::collectionMissing;
  return RecordWriteErrc::refused;
}

HttpRequest storeRequest(bhttp::verb method, std::string target) {
  HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  return request;
}

// A write request: send the JSON body (signing in only when the token is not fresh, the rare
// case), and turn a status outside 2xx into "<prefix>: <status>: <body>"; a success gives the
// record's "created" from the answer.
asio::awaitable<base::Result<StoredRecord>> sendWrite(PBClient& client, base::Context context, bhttp::verb method,
                                                      std::string target, std::string body, RecordWriteErrc refusal,
                                                      std::string_view prefix) {
  const bool create = method == bhttp::verb::post;
  HttpRequest request = storeRequest(method, std::move(target));
  request.headers.reserve(2);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (answer->ok()) co_return StoredRecord{recordCreated(answer->body)};
  co_return failure(failureCode(*answer, refusal, create),
                    fmt::format("{}: {}: {}", prefix, answer->statusText(),
                                answerExcerpt(answer->body, kMaxErrorBodyBytes)));
}

asio::awaitable<base::Result<void>> withoutRecord(asio::awaitable<base::Result<StoredRecord>> write) {
  auto written = co_await std::move(write);
  if (!written) co_return written.error();
  co_return base::Result<void>{};
}

// The first record of a lookup answer: its id ("" when there is none) and, when the lookup
// asked for it, its "created".
struct FoundRecord {
  std::string id;
  std::string created;
};

// The first item of a lookup answer ({"items":[{"id":...}]}). Only the first JSON value of
// the body is read.
base::Result<FoundRecord> firstItem(std::string_view body) {
  auto found = [](std::string_view id, std::string created = {}) {
    return base::Result<FoundRecord>(boost::system::in_place_value, FoundRecord{std::string(id), std::move(created)});
  };
  auto bad = [](std::string_view what) {
    return failure(RecordWriteErrc::badLookupAnswer, fmt::format("pocketbase search answer: {}", what));
  };
  auto parsed = parseFirstJsonValue(body);
  if (!parsed) return parsed.error();
  const boost::json::value& value = *parsed;
  if (value.is_null()) return found("");
  const auto* object = value.if_object();
  if (object == nullptr) return bad("not an object");
  const auto* items = object->if_contains("items");
  if (items == nullptr || items->is_null()) return found("");
  const auto* array = items->if_array();
  if (array == nullptr) return bad("\"items\" is not an array");
  if (array->empty()) return found("");
  const auto* first = array->front().if_object();
  if (first == nullptr) return bad("item is not an object");
  const auto* id = first->if_contains("id");
  if (id == nullptr || id->is_null()) return found("");
  if (!id->is_string()) return bad("\"id\" is not a string");
  return found(id->as_string(), recordCreated(array->front()));
}

// The code PocketBase gives a refused create's "id" (data.id.code), "" when there is none.
std::string idRefusalCode(std::string_view body) {
  auto parsed = parseFirstJsonValue(body);
  if (!parsed) return {};
  const auto* object = parsed->if_object();
  const auto* data = object ? object->if_contains("data") : nullptr;
  const auto* fields = data ? data->if_object() : nullptr;
  const auto* id = fields ? fields->if_contains("id") : nullptr;
  const auto* idObject = id ? id->if_object() : nullptr;
  const auto* code = idObject ? idObject->if_contains("code") : nullptr;
  return code && code->is_string() ? std::string(code->get_string()) : std::string();
}

// statusUpdateJson's text, written straight into one string: three members need no writer's
// bookkeeping, and the update's fields need not be copied into a TelemetryStatusUpdate.
std::string statusUpdateBody(std::string_view status, std::string_view error, std::int64_t exitCode) {
  std::string json;
  json.reserve(40 + status.size() + error.size());
  json.append(R"({"status":)");
  base::appendJsonString(json, status);
  if (!error.empty()) {
    json.append(R"(,"error":)");
    base::appendJsonString(json, error);
  }
  json.append(R"(,"exit_code":)");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, exitCode);
  (void)ec;  // 24 bytes hold any 64-bit integer
  json.append(digits, end).push_back('}');
  return json;
}

// What a create with a derived id came to, and the record's "created" when it was created.
struct DerivedCreate {
  enum class Outcome { created, alreadyStored, idRefused };
  Outcome outcome = Outcome::created;
  std::string created;
};

}  // namespace

boost::system::error_code make_error_code(RecordWriteErrc errc) {
  static const RecordWriteCategory category;
  return {static_cast<int>(errc), category};
}

std::string statusUpdateJson(const TelemetryStatusUpdate& update) {
  return statusUpdateBody(update.Status, update.Error, update.ExitCode);
}

namespace {

// The create and the status update as sendWrite sends them. Not coroutines themselves:
// everything they need is in sendWrite's arguments, so a waiting write holds one frame, not two.
asio::awaitable<base::Result<StoredRecord>> createRecord(PBClient& client, base::Context context,
                                                         const TelemetryOut& report) {
  return sendWrite(client, std::move(context), bhttp::verb::post, client.recordsPath(), telemetryJson(report),
                   RecordWriteErrc::createFailed, "pocketbase create failed");
}

asio::awaitable<base::Result<StoredRecord>> updateRecord(PBClient& client, base::Context context,
                                                         const std::string& recordID,
                                                         const TelemetryStatusUpdate& update) {
  return sendWrite(client, std::move(context), bhttp::verb::patch, client.recordsPath() + "/" + recordID,
                   statusUpdateJson(update), RecordWriteErrc::updateFailed, "pocketbase update failed");
}

// The lookup by random_id, with the record's "created" when `withCreated`.
asio::awaitable<base::Result<FoundRecord>> lookUp(PBClient& client, base::Context context, std::string randomID,
                                                  bool withCreated) {
  std::string filter = escapeFilter("random_id=" + filterLiteral(randomID));
  // One record is wanted, not how many there are: no COUNT.
  HttpRequest request =
      storeRequest(bhttp::verb::get, fmt::format("{}?filter={}&fields={}&perPage=1&skipTotal=1", client.recordsPath(),
                                                 filter, withCreated ? "id,created" : "id"));
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (!answer->ok()) {
    co_return failure(failureCode(*answer, RecordWriteErrc::searchFailed, true),
                      fmt::format("pocketbase search failed: {}", answer->statusText()));
  }
  co_return firstItem(answer->body);
}

}  // namespace

asio::awaitable<base::Result<void>> CreateTelemetry(PBClient& client, base::Context context, TelemetryOut report) {
  co_return co_await withoutRecord(createRecord(client, std::move(context), report));
}

asio::awaitable<base::Result<void>> UpdateTelemetryStatus(PBClient& client, base::Context context,
                                                         std::string recordID, TelemetryStatusUpdate update) {
  co_return co_await withoutRecord(updateRecord(client, std::move(context), recordID, update));
}

asio::awaitable<base::Result<std::string>> FindRecordByRandomID(PBClient& client, base::Context context,
                                                              std::string randomID) {
  auto found = co_await lookUp(client, std::move(context), std::move(randomID), false);
  if (!found) co_return found.error();
  co_return base::Result<std::string>(boost::system::in_place_value, std::move(found->id));
}

namespace {

// Creates the record under the id derived from its random_id. A duplicate id means the
// installation is stored already; a refusal of the id itself means the collection names its
// records otherwise (see RecordIds).
asio::awaitable<base::Result<DerivedCreate>> createWithDerivedId(PBClient& client, RecordIds& ids,
                                                                 const base::Context& context,
                                                                 const TelemetryOut& report) {
  using Outcome = DerivedCreate::Outcome;
  HttpRequest request = storeRequest(bhttp::verb::post, client.recordsPath());
  request.headers.reserve(2);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = telemetryJson(report, recordIdFor(report.RandomID));
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (answer->ok()) co_return DerivedCreate{Outcome::created, recordCreated(answer->body)};
  if (answer->status == 400) {
    std::string code = idRefusalCode(answer->body);
    if (code == "validation_not_unique") co_return DerivedCreate{Outcome::alreadyStored, {}};
    if (!code.empty()) {
      ids.refuse(fmt::format("{}: {}", answer->statusText(), answerExcerpt(answer->body, 300)));
      co_return DerivedCreate{Outcome::idRefused, {}};
    }
  }
  co_return failure(failureCode(*answer, RecordWriteErrc::createFailed, true),
                    fmt::format("pocketbase create failed: {}: {}", answer->statusText(),
                                answerExcerpt(answer->body, kMaxErrorBodyBytes)));
}

// The status update of a final report, sent to `recordID`; nullopt when PocketBase answered
// that there is no such record (its own 404), so the caller can look further. A 404 that is
// not PocketBase's (a proxy's page) is a failure like any other.
asio::awaitable<base::Result<std::optional<StoredRecord>>> patchStatus(PBClient& client, const base::Context& context,
                                                                       const std::string& recordID,
                                                                       const TelemetryOut& report) {
  HttpRequest request = storeRequest(bhttp::verb::patch, client.recordsPath() + "/" + recordID);
  request.headers.reserve(2);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = statusUpdateBody(report.Status, report.Error, report.ExitCode);
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (answer->ok()) co_return std::optional<StoredRecord>(StoredRecord{recordCreated(answer->body)});
  if (answer->status == 404 && isPocketBaseError(404, answer->body)) co_return std::optional<StoredRecord>();
  co_return failure(failureCode(*answer, RecordWriteErrc::updateFailed, false),
                    fmt::format("pocketbase update failed: {}: {}", answer->statusText(),
                                answerExcerpt(answer->body, kMaxErrorBodyBytes)));
}

TelemetryStatusUpdate statusUpdateOf(TelemetryOut& report) {
  return TelemetryStatusUpdate{std::move(report.Status), std::move(report.Error), report.ExitCode};
}

// Records named by the store (a collection that refuses derived ids): look the random_id up,
// then update what is found or create the whole report.
asio::awaitable<base::Result<StoredRecord>> upsertByLookup(PBClient& client, base::Context context,
                                                           TelemetryOut report) {
  auto found = co_await lookUp(client, context, report.RandomID, false);
  if (!found) co_return found.error().wrapped("cannot find record to update");
  if (found->id.empty()) co_return co_await createRecord(client, context, report);
  co_return co_await updateRecord(client, context, found->id, statusUpdateOf(report));
}

// An "installing" report in a collection that names its records: a plain create, or, when an
// earlier try may have created the record unanswered, a lookup first, so that a repeat never
// makes a second record.
asio::awaitable<base::Result<StoredRecord>> createByLookup(PBClient& client, base::Context context,
                                                           TelemetryOut report, WriteTry attempt) {
  if (attempt == WriteTry::repeat) {
    auto found = co_await lookUp(client, context, report.RandomID, true);
    if (!found) co_return found.error().wrapped("cannot find record to update");
    if (!found->id.empty()) co_return StoredRecord{std::move(found->created)};
  }
  co_return co_await createRecord(client, context, report);
}

asio::awaitable<base::Result<StoredRecord>> upsertInstalling(PBClient& client, RecordIds& ids, base::Context context,
                                                             TelemetryOut report, WriteTry attempt) {
  auto created = co_await createWithDerivedId(client, ids, context, report);
  if (!created) co_return created.error();
  // Created, or the installation was stored already: a repeated report changes nothing.
  if (created->outcome != DerivedCreate::Outcome::idRefused) co_return StoredRecord{std::move(created->created)};
  co_return co_await createByLookup(client, context, std::move(report), attempt);
}

asio::awaitable<base::Result<StoredRecord>> upsertFinal(PBClient& client, RecordIds& ids, base::Context context,
                                                        TelemetryOut report) {
  const std::string derived = recordIdFor(report.RandomID);
  auto patched = co_await patchStatus(client, context, derived, report);
  if (!patched) co_return patched.error();
  if (*patched) co_return std::move(**patched);
  // No record under the derived id: one stored before ids were derived, or none yet.
  auto found = co_await lookUp(client, context, report.RandomID, false);
  if (!found) co_return found.error().wrapped("cannot find record to update");
  if (!found->id.empty()) co_return co_await updateRecord(client, context, found->id, statusUpdateOf(report));
  auto created = co_await createWithDerivedId(client, ids, context, report);
  if (!created) co_return created.error();
  switch (created->outcome) {
    case DerivedCreate::Outcome::created:
      co_return StoredRecord{std::move(created->created)};
    case DerivedCreate::Outcome::alreadyStored:
      // Its "installing" report got there in the meantime: the final status goes on top.
      co_return co_await updateRecord(client, context, derived, statusUpdateOf(report));
    case DerivedCreate::Outcome::idRefused:
      break;
  }
  co_return co_await createRecord(client, context, report);
}

}  // namespace

// Not a coroutine itself: it only picks the path, so a waiting write holds that path's frame
// and one copy of the report, not two.
asio::awaitable<base::Result<StoredRecord>> UpsertTelemetry(PBClient& client, RecordIds& ids, base::Context context,
                                                            TelemetryOut report, WriteTry attempt) {
  const bool installing = report.Status == "installing";
  if (!ids.derived()) {
    if (installing) return createByLookup(client, std::move(context), std::move(report), attempt);
    return upsertByLookup(client, std::move(context), std::move(report));
  }
  if (installing) return upsertInstalling(client, ids, std::move(context), std::move(report), attempt);
  return upsertFinal(client, ids, std::move(context), std::move(report));
}

}  // namespace quellhaven::store

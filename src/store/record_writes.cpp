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
    }
    return "record write error";
  }
};

base::Error failure(RecordWriteErrc errc, std::string message) { return base::Error{std::move(message), errc}; }

HttpRequest storeRequest(bhttp::verb method, std::string target) {
  HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  return request;
}

// A write request: send the JSON body (signing in only when the token is not fresh, the rare
// case), and turn a status outside 2xx into "<prefix>: <status>: <body>".
asio::awaitable<base::Result<void>> sendWrite(PBClient& client, base::Context context, bhttp::verb method,
                                              std::string target, std::string body, RecordWriteErrc refusal,
                                              std::string_view prefix) {
  HttpRequest request = storeRequest(method, std::move(target));
  request.headers.reserve(2);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (answer->ok()) co_return base::Result<void>{};
  co_return failure(refusal, fmt::format("{}: {}: {}", prefix, answer->statusText(),
                                         answerExcerpt(answer->body, kMaxErrorBodyBytes)));
}

// The "id" of the first item of a lookup answer ({"items":[{"id":...}]}), "" when there is
// none. Only the first JSON value of the body is read.
base::Result<std::string> firstItemID(std::string_view body) {
  auto found = [](std::string_view id) {
    return base::Result<std::string>(boost::system::in_place_value, std::string(id));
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
  return found(id->as_string());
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

// What a create with a derived id came to.
enum class CreateOutcome { created, alreadyStored, idRefused };

}  // namespace

boost::system::error_code make_error_code(RecordWriteErrc errc) {
  static const RecordWriteCategory category;
  return {static_cast<int>(errc), category};
}

std::string statusUpdateJson(const TelemetryStatusUpdate& update) {
  return statusUpdateBody(update.Status, update.Error, update.ExitCode);
}

// CreateTelemetry and UpdateTelemetryStatus are not coroutines themselves: everything they
// need is in sendWrite's arguments, so a waiting write holds one frame, not two.
asio::awaitable<base::Result<void>> CreateTelemetry(PBClient& client, base::Context context, TelemetryOut report) {
  return sendWrite(client, std::move(context), bhttp::verb::post, client.recordsPath(), telemetryJson(report),
                   RecordWriteErrc::createFailed, "pocketbase create failed");
}

asio::awaitable<base::Result<void>> UpdateTelemetryStatus(PBClient& client, base::Context context,
                                                         std::string recordID, TelemetryStatusUpdate update) {
  return sendWrite(client, std::move(context), bhttp::verb::patch, client.recordsPath() + "/" + recordID,
                   statusUpdateJson(update), RecordWriteErrc::updateFailed, "pocketbase update failed");
}

asio::awaitable<base::Result<std::string>> FindRecordByRandomID(PBClient& client, base::Context context,
                                                              std::string randomID) {
  std::string filter = escapeFilter("random_id=" + filterLiteral(randomID));
  // One record is wanted, not how many there are: no COUNT.
  HttpRequest request = storeRequest(
      bhttp::verb::get, fmt::format("{}?filter={}&fields=id&perPage=1&skipTotal=1", client.recordsPath(), filter));
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (!answer->ok()) {
    co_return failure(RecordWriteErrc::searchFailed, fmt::format("pocketbase search failed: {}", answer->statusText()));
  }
  co_return firstItemID(answer->body);
}

namespace {

// Creates the record under the id derived from its random_id. A duplicate id means the
// installation is stored already; a refusal of the id itself means the collection names its
// records otherwise (see RecordIds).
asio::awaitable<base::Result<CreateOutcome>> createWithDerivedId(PBClient& client, RecordIds& ids,
                                                                 const base::Context& context,
                                                                 const TelemetryOut& report) {
  HttpRequest request = storeRequest(bhttp::verb::post, client.recordsPath());
  request.headers.reserve(2);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = telemetryJson(report, recordIdFor(report.RandomID));
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (answer->ok()) co_return CreateOutcome::created;
  if (answer->status == 400) {
    std::string code = idRefusalCode(answer->body);
    if (code == "validation_not_unique") co_return CreateOutcome::alreadyStored;
    if (!code.empty()) {
      ids.refuse(fmt::format("{}: {}", answer->statusText(), answerExcerpt(answer->body, 300)));
      co_return CreateOutcome::idRefused;
    }
  }
  co_return failure(RecordWriteErrc::createFailed, fmt::format("pocketbase create failed: {}: {}", answer->statusText(),
                                                               answerExcerpt(answer->body, kMaxErrorBodyBytes)));
}

// The status update of a final report, sent to `recordID`; the answer's status when the store
// refused it with 404 (the record does not exist), so the caller can look further.
asio::awaitable<base::Result<unsigned>> patchStatus(PBClient& client, const base::Context& context,
                                                     const std::string& recordID, const TelemetryOut& report) {
  HttpRequest request = storeRequest(bhttp::verb::patch, client.recordsPath() + "/" + recordID);
  request.headers.reserve(2);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = statusUpdateBody(report.Status, report.Error, report.ExitCode);
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (answer->ok() || answer->status == 404) co_return answer->status;
  co_return failure(RecordWriteErrc::updateFailed, fmt::format("pocketbase update failed: {}: {}", answer->statusText(),
                                                               answerExcerpt(answer->body, kMaxErrorBodyBytes)));
}

// Records named by the store (a collection that refuses derived ids): look the random_id up,
// then update what is found or create the whole report.
asio::awaitable<base::Result<void>> upsertByLookup(PBClient& client, base::Context context, TelemetryOut report) {
  auto found = co_await FindRecordByRandomID(client, context, report.RandomID);
  if (!found) co_return found.error().wrapped("cannot find record to update");
  if (found->empty()) co_return co_await CreateTelemetry(client, context, std::move(report));
  TelemetryStatusUpdate update{std::move(report.Status), std::move(report.Error), report.ExitCode};
  co_return co_await UpdateTelemetryStatus(client, context, std::move(*found), std::move(update));
}

asio::awaitable<base::Result<void>> upsertInstalling(PBClient& client, RecordIds& ids, base::Context context,
                                                     TelemetryOut report) {
  auto created = co_await createWithDerivedId(client, ids, context, report);
  if (!created) co_return created.error();
  // Created, or the installation was stored already: a repeated report changes nothing.
  if (*created != CreateOutcome::idRefused) co_return base::Result<void>{};
  co_return co_await CreateTelemetry(client, context, std::move(report));
}

asio::awaitable<base::Result<void>> upsertFinal(PBClient& client, RecordIds& ids, base::Context context,
                                                TelemetryOut report) {
  const std::string derived = recordIdFor(report.RandomID);
  auto patched = co_await patchStatus(client, context, derived, report);
  if (!patched) co_return patched.error();
  if (*patched != 404) co_return base::Result<void>{};
  // No record under the derived id: one stored before ids were derived, or none yet.
  auto found = co_await FindRecordByRandomID(client, context, report.RandomID);
  if (!found) co_return found.error().wrapped("cannot find record to update");
  if (!found->empty()) {
    TelemetryStatusUpdate update{std::move(report.Status), std::move(report.Error), report.ExitCode};
    co_return co_await UpdateTelemetryStatus(client, context, std::move(*found), std::move(update));
  }
  auto created = co_await createWithDerivedId(client, ids, context, report);
  if (!created) co_return created.error();
  switch (*created) {
    case CreateOutcome::created:
      co_return base::Result<void>{};
    case CreateOutcome::alreadyStored: {
      // Its "installing" report got there in the meantime: the final status goes on top.
      TelemetryStatusUpdate update{std::move(report.Status), std::move(report.Error), report.ExitCode};
      co_return co_await UpdateTelemetryStatus(client, context, derived, std::move(update));
    }
    case CreateOutcome::idRefused:
      break;
  }
  co_return co_await CreateTelemetry(client, context, std::move(report));
}

}  // namespace

// Not a coroutine itself: it only picks the path, so a waiting write holds that path's frame
// and one copy of the report, not two.
asio::awaitable<base::Result<void>> UpsertTelemetry(PBClient& client, RecordIds& ids, base::Context context,
                                                    TelemetryOut report) {
  const bool installing = report.Status == "installing";
  if (!ids.derived()) {
    if (installing) return CreateTelemetry(client, std::move(context), std::move(report));
    return upsertByLookup(client, std::move(context), std::move(report));
  }
  if (installing) return upsertInstalling(client, ids, std::move(context), std::move(report));
  return upsertFinal(client, ids, std::move(context), std::move(report));
}

}  // namespace quellhaven::store

// The record writes of the store client: create, lookup by random_id, status update, upsert.
#include "store/record_writes.hpp"

#include "base/json_writer.hpp"
#include "store/answer_text.hpp"
#include "store/filter_escape.hpp"
#include "store/json_answer.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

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
      case RecordWriteErrc::unsafeRandomID: return "random_id holds a quote or backslash";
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

}  // namespace

boost::system::error_code make_error_code(RecordWriteErrc errc) {
  static const RecordWriteCategory category;
  return {static_cast<int>(errc), category};
}

std::string statusUpdateJson(const TelemetryStatusUpdate& update) {
  base::JsonWriter json;
  json.beginObject().member("status", std::string_view(update.Status));
  if (!update.Error.empty()) json.member("error", std::string_view(update.Error));
  json.member("exit_code", update.ExitCode).endObject();
  return json.text();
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
  auto literal = filterLiteral(randomID);
  if (!literal) co_return failure(RecordWriteErrc::unsafeRandomID, "random_id holds a quote or backslash");
  std::string filter = escapeFilter("random_id=" + *literal);
  HttpRequest request =
      storeRequest(bhttp::verb::get, fmt::format("{}?filter={}&fields=id&perPage=1", client.recordsPath(), filter));
  auto answer = co_await client.sendAuthorized(context, std::move(request));
  if (!answer) co_return answer.error();
  if (!answer->ok()) {
    co_return failure(RecordWriteErrc::searchFailed, fmt::format("pocketbase search failed: {}", answer->statusText()));
  }
  co_return firstItemID(answer->body);
}

namespace {

asio::awaitable<base::Result<void>> upsertFinal(PBClient& client, base::Context context, TelemetryOut report) {
  auto found = co_await FindRecordByRandomID(client, context, report.RandomID);
  if (!found) co_return found.error().wrapped("cannot find record to update");
  if (found->empty()) co_return co_await CreateTelemetry(client, context, std::move(report));
  TelemetryStatusUpdate update{std::move(report.Status), std::move(report.Error), report.ExitCode};
  co_return co_await UpdateTelemetryStatus(client, context, std::move(*found), std::move(update));
}

}  // namespace

// Not a coroutine itself: an "installing" report, the common case, waits in the create alone.
asio::awaitable<base::Result<void>> UpsertTelemetry(PBClient& client, base::Context context, TelemetryOut report) {
  if (report.Status == "installing") return CreateTelemetry(client, std::move(context), std::move(report));
  return upsertFinal(client, std::move(context), std::move(report));
}

}  // namespace quellhaven::store

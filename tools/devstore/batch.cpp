// POST /api/batch: record writes carried out in order in one transaction, as PocketBase's batch
// route does; one failure keeps none of them and names its index.
#include "api.hpp"
#include "coroutine_warnings.hpp"

#include "base/json_writer.hpp"
#include "http/responses.hpp"
#include "list_query.hpp"

#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <variant>

namespace quellhaven::devstore {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;

// Carries out a list of record writes from one request as a single unit. The body is read as JSON,
// or taken from a multipart form, and the method and url of every item are checked before any item
// is planned. Each item then becomes a WriteStep or a ready refusal, and one job on the database
// writer runs them in order inside a savepoint, stopping at the first failure. The answer is
// either an array with one entry per item or a 400 that holds the failed item's own answer under
// its index.
constexpr std::string_view kInvalidBatch = "Invalid batch request data.";
// The error message in batch() spells this number out, so the two have to change together.
constexpr std::size_t kMaxUrlLength = 2000;

// Returns encoded JSON, which callers insert raw or join into a larger text; writing it as a
// string member would quote it a second time.
std::string fieldError(std::string_view code, std::string_view message) {
  base::JsonWriter out;
  out.beginObject().member("code", code).member("message", message).endObject();
  return out.text();
}

// The path and query of a batch item's url.
struct Target {
  std::string_view path;
  std::string_view query;
};

// Cuts at the first question mark: "/a?fields=id" gives "/a" and "fields=id", and a url without
// one gets an empty query. Both are views, so url's text must outlive them.
Target splitTarget(std::string_view url) {
  std::size_t mark = url.find('?');
  if (mark == std::string_view::npos) return {url, {}};
  return {url.substr(0, mark), url.substr(mark + 1)};
}

// A multipart/form-data body's "@jsonPayload" part, where clients such as PocketBase's JS SDK
// put the JSON of a form (files would go in other parts; the store has no file fields).
// nullopt when the body has no such part or is not well formed.
std::optional<std::string> jsonPayloadPart(std::string_view body, std::string_view contentType) {
  std::size_t at = contentType.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  // 9 is the length of "boundary=". The value ends at the next semicolon, and a pair of
  // surrounding quotes is removed, so boundary="abc"; x=y gives abc.
  std::string_view boundary = contentType.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  // With an empty boundary the delimiter would be just "--", which could match in the middle of
  // the content.
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t start = body.find(delimiter);
  // At the top of each round, start is the position of a delimiter.
  while (start != std::string_view::npos) {
    std::size_t partStart = start + delimiter.size();
    if (body.substr(partStart, 2) == "--") break;  // the closing delimiter
    // The line break before a delimiter belongs to the delimiter, so it is part of the search and
    // stays out of the content. A part with no delimiter after it makes the body malformed.
    std::size_t next = body.find("\r\n" + delimiter, partStart);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view part = body.substr(partStart, next - partStart);
    std::size_t headersEnd = part.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos) return std::nullopt;
    std::string_view headers = part.substr(0, headersEnd);
    if (headers.find("name=\"@jsonPayload\"") != std::string_view::npos) {
      // Skips the 4 characters of the blank line that ends the part's headers; what remains is the
      // content, byte for byte.
      return std::string(part.substr(headersEnd + 4));
    }
    // Steps over the line break only, which puts start on the next delimiter.
    start = next + 2;
  }
  return std::nullopt;
}

// What one item asks for, before anything runs: a planned write or a ready answer.
using Planned = std::variant<WriteStep, Answer>;

}  // namespace

asio::awaitable<http::Response> Api::batch(http::Request& request) {
  // A maximum of 0 switches the route off just as the flag does, and the refusal comes before the
  // body is read.
  if (!options_.batch || options_.batchMaxRequests == 0) co_return apiError(403, "Batch requests are not allowed.");
  const std::string_view unreadable = "Failed to read the submitted batch data.";
  std::string text;
  if (request.readBody) {
    auto body = co_await request.readBody(kMaxBodyBytes);
    if (!body) {
      auto failure = apiError(body.error().code == http::bodyTooLargeError() ? 413 : 400,
                              body.error().code == http::bodyTooLargeError() ? defaultMessage(413) : unreadable);
      // The body may be only partly read, so the connection cannot carry another request.
      failure.closeConnection = true;
      co_return failure;
    }
    text = std::move(*body);
  }
  // The SDK sends a batch as a form whose JSON travels in its "@jsonPayload" part.
  auto contentType = request.headers.find(boost::beast::http::field::content_type);
  if (contentType != request.headers.end() && contentType->value().starts_with("multipart/form-data")) {
    auto payload = jsonPayloadPart(text, contentType->value());
    if (!payload) co_return apiError(400, unreadable);
    text = std::move(*payload);
  }
  boost::system::error_code ec;
  json::value document = json::parse(text, ec);
  if (ec || !document.is_object()) co_return apiError(400, unreadable);
  const json::value* listed = document.get_object().if_contains("requests");
  // Leaves an array, null or an absent member, so get_array() below is reached for an array alone.
  // The last two are reported as blank, like an empty array.
  if (listed && !listed->is_array() && !listed->is_null()) co_return apiError(400, unreadable);
  if (!listed || listed->is_null() || listed->get_array().empty()) {
    co_return apiError(400, kInvalidBatch, "{\"requests\":" + fieldError("validation_required", "Cannot be blank.") + "}");
  }
  const json::array& items = listed->get_array();
  // The maximum itself is allowed: with the default of 50, 50 items pass and 51 are refused.
  if (items.size() > options_.batchMaxRequests) {
    co_return apiError(400, kInvalidBatch,
                       "{\"requests\":" +
                           fieldError("validation_length_too_long",
                                      "The length must be no more than " + std::to_string(options_.batchMaxRequests) + ".") +
                           "}");
  }

  // Every item's method and url are checked before any of them runs.
  base::JsonWriter invalid;
  // Collects the errors by item index, so one answer lists every bad item. If only the third has
  // no url, this becomes {"2":{"url":{...}}}.
  invalid.beginObject();
  bool anyInvalid = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An item that is no object leaves both pointers null and is reported as having a blank method
    // and a blank url.
    const json::object* item = items[i].if_object();
    const json::value* method = item ? item->if_contains("method") : nullptr;
    const json::value* url = item ? item->if_contains("url") : nullptr;
    std::string methodText = method && method->is_string() ? std::string(method->get_string()) : std::string();
    std::string urlText = url && url->is_string() ? std::string(url->get_string()) : std::string();
    std::vector<std::pair<std::string, std::string>> errors;
    if (methodText.empty()) {
      // GET is a valid method in this check but matches no write below, so such an item gets a 400
      // of its own when it is planned.
      errors.emplace_back("method", fieldError("validation_required", "Cannot be blank."));
    } else if (methodText != "GET" && methodText != "POST" && methodText != "PUT" && methodText != "PATCH" &&
               methodText != "DELETE") {
      errors.emplace_back("method", fieldError("validation_in_invalid", "Must be a valid value."));
    }
    if (urlText.empty()) {
      errors.emplace_back("url", fieldError("validation_required", "Cannot be blank."));
    } else if (urlText.size() > kMaxUrlLength) {
      errors.emplace_back("url", fieldError("validation_length_too_long", "The length must be no more than 2000."));
    }
    if (errors.empty()) continue;
    anyInvalid = true;
    invalid.key(std::to_string(i)).beginObject();
    for (const auto& [field, error] : errors) invalid.key(field).raw(error);
    invalid.endObject();
  }
  invalid.endObject();
  // Past this line every item is an object with a non-empty string for method and url; the
  // unchecked get_object(), at() and get_string() calls below depend on that.
  if (anyInvalid) co_return apiError(400, kInvalidBatch, "{\"requests\":" + invalid.text() + "}");

  // Each item runs with the batch's own caller, like the records routes it names.
  const Caller caller = callerOf(request);
  const Schema& schema = table_.schema();
  const std::string recordsPath = "/api/collections/" + table_.name() + "/records";
  const std::string recordsPathById = "/api/collections/" + collection_.id + "/records";
  std::vector<Planned> planned;
  planned.reserve(items.size());
  for (const json::value& value : items) {
    const json::object& item = value.get_object();
    const std::string method(item.at("method").get_string());
    const Target target = splitTarget(item.at("url").get_string());
    // Stands in for a body that is absent or not an object. Being static, it is still there when
    // the reference below binds to it.
    static const json::object kEmpty;
    const json::value* bodyValue = item.if_contains("body");
    const json::object& body = bodyValue && bodyValue->is_object() ? bodyValue->get_object() : kEmpty;
    // The field selection comes from the item's own url, not from the query of the batch request.
    FieldSelection selection = FieldSelection::parse(QueryParams::parse(target.query).get("fields"), schema);

    // /api/collections/<name or id>/records[/<id>]
    std::string_view path = target.path;
    std::optional<std::string> id;
    bool ours = false;
    for (const std::string* prefix : {&recordsPath, &recordsPathById}) {
      if (!path.starts_with(*prefix)) continue;
      std::string_view rest = path.substr(prefix->size());
      if (rest.empty()) {
        // What follows the prefix decides: nothing means the collection, "/abc" means the record
        // abc. A lone "/", "/a/b" and a longer name such as "recordsX" do not match.
        ours = true;
      } else if (rest.size() > 1 && rest.front() == '/' && rest.find('/', 1) == std::string_view::npos) {
        ours = true;
        id = std::string(rest.substr(1));
      }
    }
    const bool records = path.starts_with("/api/collections/") &&
                         (path.ends_with("/records") || path.find("/records/") != std::string_view::npos);
    // A records path that matched neither prefix gets 404, while a path of any other shape falls
    // to the 400 at the end. Either one is a planned failure that takes effect when its turn
    // comes, so an earlier item that fails is reported instead.
    if (!ours && records) {
      planned.emplace_back(Answer{404, apiErrorText(404, "Missing collection context.")});
    } else if (ours && !id && method == "POST") {
      planned.emplace_back(planCreate(schema, caller, body, std::move(selection)));
    } else if (ours && !id && method == "PUT") {
      planned.emplace_back(planUpsert(schema, caller, body, std::move(selection)));
    } else if (ours && id && method == "PATCH") {
      planned.emplace_back(planUpdate(schema, caller, *id, body, std::move(selection)));
    } else if (ours && id && method == "DELETE") {
      planned.emplace_back(planRemove(schema, caller, *id));
    } else {
      // Anything but a record write is no batch action.
      planned.emplace_back(Answer{400, apiErrorText(400, defaultMessage(400))});
    }
  }

  struct Outcome {
    std::vector<Answer> answers;     // every item's, when all succeeded
    std::optional<std::size_t> failedAt;
    Answer failure;
  };
  // The return type is written out because the job returns both errors and an Outcome, and each
  // has to convert to the same Result.
  auto job = [this, planned = std::move(planned)](Database& db) -> base::Result<Outcome> {
    // A savepoint works whether or not a transaction is already open, and gives the failures below
    // a point to go back to.
    if (auto r = db.exec("SAVEPOINT batch_request"); !r) return r.error();
    Outcome outcome;
    // Stops after the first failed item; later ones are not tried, since their writes would be
    // undone anyway.
    for (std::size_t i = 0; i < planned.size() && !outcome.failedAt; ++i) {
      Answer answer;
      if (const Answer* ready = std::get_if<Answer>(&planned[i])) {
        answer = *ready;
      } else {
        auto applied = applyStep(db, table_, collection_, std::get<WriteStep>(planned[i]));
        // A database error, unlike a refused item, ends the job without an index, and the client
        // gets a plain 500. The savepoint is removed here because the shared ending below is not
        // reached.
        if (!applied) {
          (void)db.exec("ROLLBACK TO batch_request");
          (void)db.exec("RELEASE batch_request");
          return applied.error();
        }
        answer = std::move(*applied);
      }
      if (succeeded(answer)) {
        outcome.answers.push_back(std::move(answer));
      } else {
        outcome.failedAt = i;
        outcome.failure = std::move(answer);
      }
    }
    // ROLLBACK TO undoes the writes but leaves the savepoint in place, so the RELEASE that follows
    // is needed after a failure as well as after success.
    if (outcome.failedAt) (void)db.exec("ROLLBACK TO batch_request");
    if (auto r = db.exec("RELEASE batch_request"); !r) return r.error();
    return outcome;
  };
  auto outcome = co_await database_.write(std::move(job));
  if (!outcome) {
    log_.print("ERROR: batch: {}", outcome.error().message);
    co_return apiError(500, defaultMessage(500));
  }
  // The outer status is 400 whatever the item's own was. If the second item got a 404, data is
  // {"requests":{"1":{...}}}, with that 404 body under "response".
  if (outcome->failedAt) {
    base::JsonWriter data;
    data.beginObject()
        .key("requests")
        .beginObject()
        .key(std::to_string(*outcome->failedAt))
        .beginObject()
        .member("code", "batch_request_failed")
        .member("message", "Batch request failed.")
        .key("response")
        .raw(outcome->failure.body)
        .endObject()
        .endObject()
        .endObject();
    co_return apiError(400, "Batch transaction failed.", data.text());
  }
  base::JsonWriter out;
  out.beginArray();
  for (const Answer& answer : outcome->answers) {
    out.beginObject().key("body");
    // An answer without a body, such as a 204, is written as null, because an empty raw value
    // would break the JSON.
    if (answer.body.empty()) out.raw("null");
    else out.raw(answer.body);
    out.member("status", static_cast<std::int64_t>(answer.status)).endObject();
  }
  out.endArray();
  co_return http::jsonResponse(boost::beast::http::status::ok, std::move(out).finish());
}

}  // namespace quellhaven::devstore

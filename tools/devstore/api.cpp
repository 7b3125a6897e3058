// Request dispatch and the answers of each store route.
#include "api.hpp"
#include "coroutine_warnings.hpp"

#include "base/json_writer.hpp"
#include "http/responses.hpp"
#include "list_query.hpp"
#include "write_steps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <optional>
#include <random>
#include <vector>

namespace quellhaven::devstore {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using http::Request;
using http::Response;
using verb = boost::beast::http::verb;

constexpr std::string_view kInvalidBody = "Failed to load the submitted data due to invalid formatting.";

// A request body read as a JSON object; an empty body is an empty object.
struct JsonBody {
  // Holds the parsed members only while `failure` is empty. When `failure` is set it is a finished
  // response, which callers move out and return without looking at `object`.
  json::object object;
  std::optional<Response> failure;
};

// Reads at most kMaxBodyBytes, then parses. A request without a `readBody` function leaves `text`
// empty and so yields an empty object, just as an empty body does; required fields are therefore
// for the caller to check.
asio::awaitable<JsonBody> readJsonObject(Request& request) {
  JsonBody result;
  std::string text;
  if (request.readBody) {
    auto body = co_await request.readBody(kMaxBodyBytes);
    if (!body) {
      bool tooLarge = body.error().code == http::bodyTooLargeError();
      result.failure = tooLarge ? apiError(413, defaultMessage(413)) : apiError(400, kInvalidBody);
      // Reading stopped early, so unread body bytes may still be on the connection and could be
      // mistaken for the next request. The parse failure further down comes after a complete read
      // and leaves the connection open.
      result.failure->closeConnection = true;
      co_return result;
    }
    text = std::move(*body);
  }
  // A body of blanks or line breaks counts as empty too. It has to be caught here because the JSON
  // parser reports an error when it finds no value.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) co_return result;
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  // Valid JSON of another kind, such as [1] or "x", is refused with the same 400 as a syntax
  // error. The error_code overload of parse reports bad syntax through `ec` instead of throwing.
  if (ec || !value.is_object()) {
    result.failure = apiError(400, kInvalidBody);
    co_return result;
  }
  result.object = std::move(value.get_object());
  co_return result;
}

// An IPv4 client of a dual-stack listener appears as a mapped address in ::ffff:0:0/96. The IPv6
// loopback test accepts just ::1, so a mapped address is turned back into IPv4 before it is
// tested.
bool isLoopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Splits at each slash and keeps empty parts: "/a//b" gives "a", "", "b", and "/a/" gives "a", "".
// A path that is empty or lacks the leading slash gives no parts. The parts are views into `path`,
// so its storage must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    // On the last part `slash` is npos, and substr then takes everything that is left.
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// GET, DELETE and a successful change all answer with this text, so a client sees the resulting
// switches under the same names it uses to set them.
std::string faultsJson(const FaultSettings& settings) {
  base::JsonWriter out;
  out.beginObject()
      .member("delay_ms", settings.delayMs)
      .member("fail_status", settings.failStatus)
      .member("drop_connections", settings.dropConnections)
      .endObject();
  return std::move(out).finish();
}

// The cause goes to the log under the name of the step, while the client gets just the general 500
// message.
Response internalError(base::Logger& log, std::string_view step, const base::Error& error) {
  log.print("ERROR: {}: {}", step, error.message);
  return apiError(500, defaultMessage(500));
}

}  // namespace

// Unlisted statuses, 500 among them, share the wording of 400. The views point at string literals
// and stay valid for the whole run.
std::string_view defaultMessage(unsigned status) {
  switch (status) {
    case 400: return "Something went wrong while processing your request.";
    case 401: return "The request requires valid record authorization token.";
    case 403: return "You are not allowed to perform this request.";
    case 404: return "The requested resource wasn't found.";
    case 413: return "Request entity too large.";
    case 429: return "Too many requests.";
    default: return "Something went wrong while processing your request.";
  }
}

Response apiError(unsigned status, std::string_view message, std::string_view data) {
  return answerResponse(Answer{status, apiErrorText(status, message, data)});
}

Response answerResponse(const Answer& answer) {
  // A 204 carries no content, so `answer.body` is ignored here and the trailing newline is not
  // added.
  if (answer.status == 204) {
    Response response;
    response.status = boost::beast::http::status::no_content;
    return response;
  }
  return http::jsonResponse(static_cast<boost::beast::http::status>(answer.status), answer.body + "\n");
}

// `accounts` is copied, but the copy still holds a reference and a pointer, so the Account objects
// themselves must live as long as the Api. The collection's id comes from the schema when it has
// one and is derived from the table's name otherwise.
Api::Api(RecordTable& table, SqliteWorker& database, Accounts accounts, Faults& faults, base::Logger& log,
         ApiOptions options)
    : table_(table),
      database_(database),
      accounts_(accounts),
      faults_(faults),
      log_(log),
      options_(options),
      collection_{table.schema().collectionId.empty() ? collectionIdFor(table.name()) : table.schema().collectionId,
                  table.name()} {}

// The order matters. The two admin paths come first, so the switches can still be read and reset
// while faults are active and are not rate limited. Then come the faults, the rate limits and
// finally the store's routes.
asio::awaitable<Response> Api::handle(Request& request) {
  if (request.path == kFaultsPath) co_return co_await faultsRoute(request);
  if (request.path == kListCostPath) {
    // Other clients and other methods get the 404 of an unknown path, whereas the faults route
    // tells a remote client 403.
    if (!isLoopback(request.peer.address()) || request.method != verb::get) co_return apiError(404, defaultMessage(404));
    const auto cost = table_.listCost();
    co_return http::jsonResponse(boost::beast::http::status::ok,
                                 fmt::format(R"({{"lists":{},"rows_touched":{}}})", cost.lists, cost.rowsTouched));
  }

  // A copy taken once per request: a switch changed while this request sits in its delay does not
  // affect it.
  FaultSettings faults = faults_.get();
  if (faults.delayMs > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(faults.delayMs));
    // as_tuple hands back the timer's error as a value, so a cancelled wait ends early instead of
    // throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The faults combine in this order. With all three set, a request waits, then loses its
  // connection, and `failStatus` has no effect.
  if (faults.dropConnections) {
    Response gone;
    gone.dropConnection = true;
    co_return gone;
  }
  if (faults.failStatus > 0) co_return apiError(static_cast<unsigned>(faults.failStatus), defaultMessage(faults.failStatus));

  if (options_.rateLimits) {
    if (auto limited = overRateLimit(request, callerOf(request))) co_return std::move(*limited);
  }
  try {
    // The co_await must stay inside the try: route() is a coroutine, and what it throws comes out
    // when it is awaited. The handler then logs it and answers 500.
    co_return co_await route(request);
  } catch (const std::exception& e) {
    log_.print("ERROR: {} {}: {}", request.methodText, request.path, e.what());
    co_return apiError(500, defaultMessage(500));
  }
}

asio::awaitable<Response> Api::route(Request& request) {
  if (request.path == "/api/batch" && request.method == verb::post) co_return co_await batch(request);
  if (request.path == "/api/health" && (request.method == verb::get || request.method == verb::head)) {
    base::JsonWriter out;
    out.beginObject().member("code", 200).member("message", "API is healthy.").key("data").beginObject().endObject().endObject();
    co_return http::jsonResponse(boost::beast::http::status::ok, std::move(out).finish());
  }

  auto parts = splitPath(request.path);
  // This size check is also what allows parts[2] and parts[3] to be read below without another
  // test.
  if (parts.size() < 4 || parts[0] != "api" || parts[1] != "collections") co_return apiError(404, defaultMessage(404));
  std::string_view collection = parts[2];

  const bool superusers = collection == kSuperusersCollection;
  if ((collection == accounts_.service.collection() || superusers) && parts.size() == 4 && request.method == verb::post) {
    // For the superusers' collection this is null when the store has no superuser. signIn() and
    // refresh() both accept null and answer as for bad credentials or a bad token.
    const Account* account = superusers ? accounts_.superuser : &accounts_.service;
    if (parts[3] == "auth-with-password") co_return co_await signIn(request, account);
    if (parts[3] == "auth-refresh") co_return refresh(request, account);
  }
  if (collection == table_.name() && parts[3] == "records") {
    if (parts.size() == 4) {
      if (request.method == verb::get) co_return co_await list(request);
      if (request.method == verb::post) co_return co_await create(request);
    } else if (parts.size() == 5 && !parts[4].empty()) {
      // The handlers take the id by reference and are coroutines. This string lives in route()'s
      // frame, which stays alive until the awaited handler has finished. A trailing slash after
      // "records" gives an empty fifth part and ends in the 404 below.
      std::string id(parts[4]);
      if (request.method == verb::get) co_return co_await view(request, id);
      if (request.method == verb::patch) co_return co_await update(request, id);
      if (request.method == verb::delete_) co_return co_await remove(request, id);
    }
  }
  co_return apiError(404, defaultMessage(404));
}

asio::awaitable<Response> Api::faultsRoute(Request& request) {
  if (!isLoopback(request.peer.address())) co_return apiError(403, defaultMessage(403));
  if (request.method == verb::get) co_return http::jsonResponse(boost::beast::http::status::ok, faultsJson(faults_.get()));
  if (request.method == verb::delete_) {
    faults_.set(FaultSettings{});
    co_return http::jsonResponse(boost::beast::http::status::ok, faultsJson(faults_.get()));
  }
  if (request.method != verb::post && request.method != verb::put && request.method != verb::patch) {
    co_return apiError(404, defaultMessage(404));
  }
  JsonBody body = co_await readJsonObject(request);
  if (body.failure) co_return std::move(*body.failure);

  // Starting from the current settings makes each change partial: a body of {"delay_ms":200}
  // leaves the other two switches as they are. Changes gather in this copy and are stored only if
  // no field is wrong, so one bad value discards the whole request.
  FaultSettings settings = faults_.get();
  std::vector<FieldError> errors;
  if (const json::value* delay = body.object.if_contains("delay_ms")) {
    // Negative numbers, fractions and strings are refused, as are whole numbers too large for a
    // signed 64-bit integer, which the parser stores as another kind.
    if (delay->is_int64() && delay->get_int64() >= 0) settings.delayMs = delay->get_int64();
    else errors.push_back({"delay_ms", "validation_invalid_value", "Must be a whole number of milliseconds."});
  }
  if (const json::value* status = body.object.if_contains("fail_status")) {
    // A value that is no integer becomes -1, which lies outside both accepted cases and so ends in
    // the error branch. 0 switches the failure off.
    std::int64_t code = status->is_int64() ? status->get_int64() : -1;
    if (code == 0 || (code >= 400 && code <= 599)) settings.failStatus = static_cast<int>(code);
    else errors.push_back({"fail_status", "validation_invalid_value", "Must be 0 or a status from 400 to 599."});
  }
  if (const json::value* drop = body.object.if_contains("drop_connections")) {
    if (drop->is_bool()) settings.dropConnections = drop->get_bool();
    else errors.push_back({"drop_connections", "validation_invalid_value", "Must be true or false."});
  }
  if (!errors.empty()) co_return apiError(400, defaultMessage(400), fieldErrorsJson(errors));
  faults_.set(settings);
  log_.print("INFO: faults now delay_ms={} fail_status={} drop_connections={}", settings.delayMs, settings.failStatus,
             settings.dropConnections);
  co_return http::jsonResponse(boost::beast::http::status::ok, faultsJson(settings));
}

asio::awaitable<Response> Api::signIn(Request& request, const Account* account) {
  JsonBody body = co_await readJsonObject(request);
  if (body.failure) co_return std::move(*body.failure);
  std::vector<FieldError> errors;
  // These views point into the strings of `body.object`, so `body` must stay unchanged until
  // signIn() on the account has returned.
  std::string_view credentials[2];
  const char* names[2] = {"identity", "password"};
  // Both fields are checked before answering, so a request lacking both gets both errors at once.
  // A value that is not a string counts as blank.
  for (int i = 0; i < 2; ++i) {
    const json::value* value = body.object.if_contains(names[i]);
    if (value && value->is_string() && !value->get_string().empty()) {
      credentials[i] = value->get_string();
    } else {
      errors.push_back({names[i], "validation_required", "Cannot be blank."});
    }
  }
  if (!errors.empty()) {
    co_return apiError(400, "An error occurred while validating the submitted data.", fieldErrorsJson(errors));
  }
  auto token = account ? account->signIn(credentials[0], credentials[1]) : std::nullopt;
  // An absent account and wrong credentials get the same answer. Past this line `account` cannot
  // be null, since a token came from it.
  if (!token) co_return apiError(400, "Failed to authenticate.");

  base::JsonWriter out;
  out.beginObject().key("record");
  account->writeRecord(out);
  out.member("token", *token).endObject();
  co_return http::jsonResponse(boost::beast::http::status::ok, std::move(out).finish());
}

// Needs no body: the token in the Authorization header is the whole proof. The tests run left to
// right, so the account is not used when null and the header is not read when missing.
Response Api::refresh(const Request& request, const Account* account) {
  auto header = request.headers.find(boost::beast::http::field::authorization);
  if (!account || header == request.headers.end() || !account->authorizes(header->value())) {
    return apiError(401, "The request requires valid record authorization token.");
  }
  base::JsonWriter out;
  out.beginObject().key("record");
  account->writeRecord(out);
  out.member("token", account->issueToken()).endObject();
  return http::jsonResponse(boost::beast::http::status::ok, std::move(out).finish());
}

// The service account is tried first, then the superuser if there is one. A missing, expired or
// foreign token gives a default Caller, a guest, and not an error; the collection's rules then
// decide what the guest may do.
Caller Api::callerOf(const Request& request) const {
  auto header = request.headers.find(boost::beast::http::field::authorization);
  if (header == request.headers.end()) return Caller{};
  if (accounts_.service.authorizes(header->value())) return accounts_.service.asCaller(false);
  if (accounts_.superuser && accounts_.superuser->authorizes(header->value())) return accounts_.superuser->asCaller(true);
  return Caller{};
}

Response Api::recordAnswer(const Record& record, const Request& request) const {
  base::JsonWriter out;
  writeRecord(out, record, table_.schema(), collection_, selectionOf(request));
  return http::jsonResponse(boost::beast::http::status::ok, std::move(out).finish());
}

// The query is checked before the rule, so a malformed one answers 400 to anybody. A null list
// rule answers 403 to all but superusers, while a rule that does not admit the caller gives an
// ordinary empty page without touching the database.
asio::awaitable<Response> Api::list(const Request& request) {
  QueryParams params = QueryParams::parse(request.query);
  auto query = parseListQuery(params, table_.columns());
  if (!query) co_return apiError(400, defaultMessage(400));

  const Caller caller = callerOf(request);
  const Rule& rule = table_.schema().rules.list;
  if (rule.superusersOnly() && !caller.superuser) co_return apiError(403, kSuperusersOnly);
  ListPage page;
  if (rule.allows(caller)) {
    // The job holds its own copy of the query, so it does not depend on this coroutine's variables
    // when the database worker runs it.
    auto job = [this, q = *query](Database& db) { return table_.list(db, q); };
    auto result = co_await database_.read(std::move(job));
    if (!result) co_return internalError(log_, "list records", result.error());
    page = std::move(*result);
  } else {
    // The rule filters every record out.
    page.totalItems = query->skipTotal ? -1 : 0;
  }

  // PocketBase slows a caller down that keeps filtering a ruled list to nothing, against
  // timing probes of the rule.
  if (options_.listThrottle && !caller.superuser && !rule.open() && params.get("filter").value_or("") != "" &&
      page.items.empty() &&
      !windows_.allow("@pb_list_timing_check_" + collection_.id + request.peer.address().to_string(), 3,
                      std::chrono::seconds(3), RequestWindows::Clock::now())) {
    // The call to allow() stands last in the condition, so only empty, filtered lists by callers
    // subject to the rule use up the window of this collection and address. The wait is 0 to 499
    // ms, and each thread has its own generator, so parallel lists share no random state.
    std::uniform_int_distribution<int> delay(0, 499);
    thread_local std::mt19937 random{std::random_device{}()};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay(random)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  auto selection = FieldSelection::parse(params.get("fields"), table_.schema());
  // Rounds up: 41 records at 20 per page give (41 + 19) / 20 = 3 pages, 40 give 2 and none give 0.
  // A total of -1 means it was not counted and is passed on as -1 pages. `perPage` must not be
  // zero here.
  std::int64_t totalPages = page.totalItems < 0 ? -1 : (page.totalItems + query->perPage - 1) / query->perPage;
  base::JsonWriter out;
  out.beginObject().key("items").beginArray();
  for (const Record& record : page.items) writeRecord(out, record, table_.schema(), collection_, selection);
  out.endArray()
      .member("page", query->page)
      .member("perPage", query->perPage)
      .member("totalItems", page.totalItems)
      .member("totalPages", totalPages)
      .endObject();
  co_return http::jsonResponse(boost::beast::http::status::ok, std::move(out).finish());
}

// A null rule answers 403, but a rule that does not admit the caller answers the same 404 as a
// missing record, so the answer does not reveal whether the id exists.
asio::awaitable<Response> Api::view(const Request& request, const std::string& id) {
  const Caller caller = callerOf(request);
  const Rule& rule = table_.schema().rules.view;
  if (rule.superusersOnly() && !caller.superuser) co_return apiError(403, kSuperusersOnly);
  if (!rule.allows(caller)) co_return apiError(404, defaultMessage(404));
  auto job = [this, id](Database& db) { return table_.get(db, id); };
  auto found = co_await database_.read(std::move(job));
  // Two levels are unpacked here: the outer one is empty when the database failed, which is a 500,
  // and the inner one when there is no such record, which is a 404.
  if (!found) co_return internalError(log_, "view record", found.error());
  if (!*found) co_return apiError(404, defaultMessage(404));
  co_return recordAnswer(**found, request);
}

asio::awaitable<Response> Api::create(Request& request) {
  const Caller caller = callerOf(request);
  JsonBody body = co_await readJsonObject(request);
  if (body.failure) co_return std::move(*body.failure);
  // The plan takes in the caller, the body and the field selection now, so the step can later run
  // on the database writer without the request.
  co_return co_await applyOne(planCreate(table_.schema(), caller, body.object, selectionOf(request)), "create record");
}

asio::awaitable<Response> Api::update(Request& request, const std::string& id) {
  const Caller caller = callerOf(request);
  JsonBody body = co_await readJsonObject(request);
  if (body.failure) co_return std::move(*body.failure);
  co_return co_await applyOne(planUpdate(table_.schema(), caller, id, body.object, selectionOf(request)), "update record");
}

asio::awaitable<Response> Api::remove(const Request& request, const std::string& id) {
  co_return co_await applyOne(planRemove(table_.schema(), callerOf(request), id), "delete record");
}

// The step is taken by value because it must outlive the caller's expression and is then moved
// into the job. `what` is only a view that is read after the database wait, so pass a literal.
asio::awaitable<Response> Api::applyOne(WriteStep step, std::string_view what) {
  // A refusal known before the database is answered at once (an update's wrong body waits:
  // a missing record is reported first).
  if (step.kind == WriteKind::create && step.createRefusal) co_return answerResponse(*step.createRefusal);
  if (step.kind != WriteKind::create && step.updateRefusal) co_return answerResponse(*step.updateRefusal);
  auto job = [this, step = std::move(step)](Database& db) { return applyStep(db, table_, collection_, step); };
  auto answer = co_await database_.write(std::move(job));
  // Only a failure of the database job itself becomes a 500 here. What applyStep() decides,
  // refusals included, comes back as an Answer and keeps its own status.
  if (!answer) co_return internalError(log_, what, answer.error());
  co_return answerResponse(*answer);
}

// Returns the 429 response when the request is over its limit and nullopt when it may go on.
// Superusers and paths outside /api/ are not counted at all.
std::optional<Response> Api::overRateLimit(const Request& request, const Caller& caller) {
  if (caller.superuser || !request.path.starts_with("/api/")) return std::nullopt;
  struct Limit {
    std::string_view label;
    std::size_t maxRequests;
    std::chrono::seconds duration;
  };
  // PocketBase's default rules, the most specific that fits.
  Limit limit{"/api/", 300, std::chrono::seconds(10)};
  if (request.path == "/api/batch") {
    limit = {"/api/batch", 3, std::chrono::seconds(1)};
  } else if (request.path.ends_with("/auth-with-password") || request.path.ends_with("/auth-refresh")) {
    // Sign-in and refresh share one label, whatever the collection: one of each within 3 seconds
    // uses up the allowance of 2, and a third request is refused.
    limit = {"*:auth", 2, std::chrono::seconds(3)};
  } else if (request.method == verb::post && request.path.ends_with("/records")) {
    limit = {"*:create", 20, std::chrono::seconds(5)};
  }
  // Each pair of label and client address has a window of its own, so using up the create limit
  // does not block the same client's reads. The port is left out, so opening new connections does
  // not start a new count.
  std::string key = std::string(limit.label) + '\x1f' + request.peer.address().to_string();
  if (windows_.allow(key, limit.maxRequests, limit.duration, RequestWindows::Clock::now())) return std::nullopt;
  return apiError(429, "Too Many Requests.");
}

FieldSelection Api::selectionOf(const Request& request) const {
  return FieldSelection::parse(QueryParams::parse(request.query).get("fields"), table_.schema());
}

}  // namespace quellhaven::devstore

// The development store over HTTP: sign-in, guest rules, record create/update/list with
// paging, sort, fields and filters, fault switches, stopping, and restarts on a database file.
#include "devstore.hpp"

#include "devstore/store_client.hpp"
#include "store/filter_escape.hpp"
#include "support/coro.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include <unistd.h>

namespace quellhaven::devstore {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::Reply;
using verb = boost::beast::http::verb;
namespace json = boost::json;

// Both paths name collections that testOptions() leaves unset, so these tests depend on the
// default collection names in DevStoreOptions. If a default changes, these two constants and the
// literal names in the assertions must change with it.
const std::string kRecords = "/api/collections/_dev_telemetry_data/records";
const std::string kSignIn = "/api/collections/_dev_telemetry_service/auth-with-password";

// Port 0 lets the system pick a free port, so tests can run side by side. The real port is known
// only from what start() returns. The identity and password must match the literals in signIn()
// and in the sign-in bodies that tests write by hand.
DevStoreOptions testOptions() {
  DevStoreOptions options;
  options.listen = "127.0.0.1:0";
  options.identity = "svc@example.com";
  options.password = "test-pw";
  return options;
}

// Builds the exact bytes of an error reply, including key order, the empty data object and the
// final newline, because callers compare whole bodies. The message is inserted unescaped, so it
// must hold no quote or backslash. For example, errorBody(400, "No.") gives
// {"data":{},"message":"No.","status":400} and a newline.
std::string errorBody(unsigned status, const std::string& message) {
  return R"({"data":{},"message":")" + message + R"(","status":)" + std::to_string(status) + "}\n";
}


// GoogleTest builds a new fixture for each test, so each one gets its own store, log and port, and
// no records or fault settings carry over. Most tests reach the store over a real socket through
// call(), which in turn serves signIn() and create().
class DevStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { start(testOptions()); }

  void start(DevStoreOptions options) {
    store_ = std::make_unique<DevStore>(std::move(options), log_.logger());
    auto bound = store_->start();
    // A fatal assertion returns from start() at once, so the dereference below never touches an
    // empty result.
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    endpoint_ = *bound;
  }

  // Use this when a reply of some kind must arrive. A transport failure is recorded as a test
  // failure and an empty Reply comes back, so the test runs on to its next check. Tests that
  // expect the connection itself to fail call exchange() directly instead.
  Reply call(verb method, const std::string& target, const std::string& body = {}, const std::string& auth = {}) {
    auto reply = exchange(endpoint_, method, target, body, auth);
    EXPECT_TRUE(reply.has_value()) << target << ": " << (reply ? "" : reply.error().message);
    return reply.has_value() ? *reply : Reply{};
  }

  // The password is pasted into the JSON text without escaping, so it must contain no quote or
  // backslash. Returns the bare token, without the "Bearer " prefix, or an empty string when
  // sign-in did not answer 200.
  std::string signIn(const std::string& password = "test-pw") {
    Reply reply = call(verb::post, kSignIn, R"({"identity":"svc@example.com","password":")" + password + "\"}");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // An error body has no token, and at() would throw on it. Returning early keeps the status
    // check above as the reported failure.
    if (reply.status != 200) return {};
    return std::string(reply.json.at("token").as_string());
  }

  // Creates a record from `body`, with the fields the collection requires filled in where the
  // body leaves them out.
  json::object create(const std::string& token, const std::string& body) {
    json::object record = json::parse(body).as_object();
    // Only absent keys are filled, so a value the test gave is kept, even an empty one. A body
    // without type is sent with "x-type", for instance. Tests that check the required rule must
    // therefore post directly and not through here.
    for (const char* required : {"random_id", "type", "nsapp", "status"}) {
      if (!record.contains(required)) record[required] = std::string("x-") + required;
    }
    // Sends the prefixed form of the token. Most direct calls in the tests pass the bare token, so
    // both forms are exercised.
    Reply reply = call(verb::post, kRecords, json::serialize(record), "Bearer " + token);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json.is_object() ? reply.json.as_object() : json::object{};
  }

  // Declared before store_ so that it is destroyed after it: members go in reverse order, and the
  // store is built with this log's logger.
  quellhaven::testing::CapturingLog log_;
  std::unique_ptr<DevStore> store_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

TEST_F(DevStoreTest, SignIn) {
  Reply ok = call(verb::post, kSignIn, R"({"identity":"svc@example.com","password":"test-pw"})");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.contentType, "application/json");
  std::string token(ok.json.at("token").as_string());
  // Three URL-safe base64 parts joined by dots, the shape of a JSON Web Token. Only the shape is
  // checked here; whether the token is accepted shows in the tests that use it.
  EXPECT_TRUE(std::regex_match(token, std::regex(R"([A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"))) << token;
  EXPECT_EQ(ok.json.at("record").at("collectionName").as_string(), "_dev_telemetry_service");
  EXPECT_EQ(ok.json.at("record").at("id").as_string().size(), 15u);

  // A wrong password and an unknown identity must give the same body, so the reply does not tell a
  // caller which of the two was wrong.
  for (const char* body : {R"({"identity":"svc@example.com","password":"wrong"})",
                           R"({"identity":"other@example.com","password":"test-pw"})"}) {
    Reply refused = call(verb::post, kSignIn, body);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, errorBody(400, "Failed to authenticate.")) << body;
  }
  // A missing password is a validation error that names the field, unlike the general refusal for
  // credentials that are present but wrong.
  Reply blank = call(verb::post, kSignIn, R"({"identity":"svc@example.com"})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.json.at("data").at("password").at("code").as_string(), "validation_required");
  EXPECT_EQ(call(verb::post, kSignIn, "not json").status, 400u);
  // The data collection holds records, not accounts, so its sign-in path does not exist. The 404
  // comes from the path, whatever the body holds.
  EXPECT_EQ(call(verb::post, "/api/collections/_dev_telemetry_data/auth-with-password", ok.body).status, 404u);
  // Checked last on purpose: by now the log covers accepted and refused sign-ins, and neither the
  // password nor the issued token may appear in it.
  EXPECT_EQ(log_.text().find("test-pw"), std::string::npos);
  EXPECT_EQ(log_.text().find(token), std::string::npos);
}

// A request whose token is not accepted is treated as a guest's, not answered with 401. The
// replies hide that records exist: lists come back empty, and a known id looks absent.
TEST_F(DevStoreTest, GuestsSeeNothingAndChangeNothing) {
  std::string token = signIn();
  json::object record = create(token, R"({"random_id":"r1","status":"installing"})");
  std::string id(record.at("id").as_string());

  // No header, a token that is nonsense, a real token with one character added, and the scheme
  // word with nothing after it. The literals are wrapped in std::string because the braced list
  // needs one element type.
  for (std::string auth : {std::string(), std::string("Bearer garbage"), "Bearer " + token + "x", std::string("Bearer")}) {
    Reply list = call(verb::get, kRecords, {}, auth);
    EXPECT_EQ(list.status, 200u) << auth;
    // One record exists, yet the total is 0: the guest rule filters the count as well as the
    // items.
    EXPECT_EQ(list.body, "{\"items\":[],\"page\":1,\"perPage\":30,\"totalItems\":0,\"totalPages\":0}\n") << auth;
    Reply created = call(verb::post, kRecords, R"({"random_id":"r2"})", auth);
    EXPECT_EQ(created.status, 400u);
    // The body also lacks required fields, but data stays empty. The guest gets the bare refusal
    // and not the field errors that a signed-in caller would see.
    EXPECT_EQ(created.body, errorBody(400, "Failed to create record.")) << auth;
    Reply patched = call(verb::patch, kRecords + "/" + id, R"({"status":"failed"})", auth);
    // The id is real, so this 404 comes from the guest rule. The same status and text answer an id
    // that does not exist.
    EXPECT_EQ(patched.status, 404u);
    EXPECT_EQ(patched.body, errorBody(404, "The requested resource wasn't found.")) << auth;
    EXPECT_EQ(call(verb::get, kRecords + "/" + id, {}, auth).status, 404u);
  }
  // Nothing changed, and the bare token works as well as "Bearer <token>".
  Reply mine = call(verb::get, kRecords, {}, token);
  // A total of 1 shows that none of the guest creates was stored, and the unchanged status shows
  // that none of the patches took effect.
  EXPECT_EQ(mine.json.at("totalItems").as_int64(), 1);
  EXPECT_EQ(mine.json.at("items").at(0).at("status").as_string(), "installing");
}

TEST_F(DevStoreTest, CreateStoresSchemaFieldsOnly) {
  std::string token = signIn();
  // Two entries are there to be ignored: hostname is not a field of the collection, and a null id
  // must not stop the store from generating one.
  json::object full = create(token, R"({"random_id":"abc","type":"lxc","nsapp":"a&b","status":"installing",
      "ct_type":1,"disk_size":8,"core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12",
      "pve_version":"8.1","method":"default","error":"","exit_code":0,"hostname":"ignored","id":null})");
  EXPECT_TRUE(std::regex_match(std::string(full.at("id").as_string()), std::regex("[a-z0-9]{15}")));
  EXPECT_TRUE(std::regex_match(std::string(full.at("created").as_string()),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}Z)")));
  // A new record carries one timestamp in both fields. A difference would make it look as if it
  // had already been updated.
  EXPECT_EQ(full.at("updated"), full.at("created"));
  EXPECT_EQ(full.at("nsapp").as_string(), "a&b");
  // Read through to_number because JSON may carry the value as an integer or a floating-point
  // number, and as_int64() accepts only the first.
  EXPECT_EQ(full.at("ram_size").to_number<double>(), 2048);
  EXPECT_EQ(full.at("collectionName").as_string(), "_dev_telemetry_data");
  EXPECT_FALSE(full.contains("hostname"));

  json::object sparse = create(token, R"({"random_id":"x","type":"vm","nsapp":"a","status":"failed"})");
  // Omitted fields are still present in the reply, with the empty text or 0 in place of null, so
  // readers can rely on a fixed set of keys.
  EXPECT_EQ(sparse.at("os_type").as_string(), "");
  EXPECT_EQ(sparse.at("exit_code").to_number<double>(), 0);
  EXPECT_EQ(sparse.size(), 19u);  // collectionId, collectionName, id, 14 fields, created, updated

  // The collection's rules: the four texts the service always writes are required, a number
  // must be whole, a text keeps to its length (PocketBase's codes).
  Reply wrong = call(verb::post, kRecords, R"({"random_id":"y","type":"lxc-and-more","nsapp":"a","exit_code":1.5})", token);
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(wrong.json.at("message").as_string(), "Failed to create record.");
  // All three mistakes are reported in one reply: status is missing, the 12 characters of type are
  // over its limit, and 1.5 is not whole. Validation must therefore go on after the first error.
  const json::object& data = wrong.json.at("data").as_object();
  EXPECT_EQ(data.at("status").at("code").as_string(), "validation_required");
  EXPECT_EQ(data.at("type").at("code").as_string(), "validation_max_text_constraint");
  EXPECT_EQ(data.at("exit_code").at("code").as_string(), "validation_only_int_constraint");
  // Valid JSON that is not an object is refused too.
  EXPECT_EQ(call(verb::post, kRecords, "[1,2]", token).status, 400u);
  // Only the full and the sparse record count. The two refused creates must have left no row
  // behind.
  EXPECT_EQ(call(verb::get, kRecords, {}, token).json.at("totalItems").as_int64(), 2);
}

TEST_F(DevStoreTest, PatchMergesOrAnswers404) {
  std::string token = signIn();
  json::object record = create(token, R"({"random_id":"r","status":"installing","nsapp":"app","exit_code":3})");
  std::string id(record.at("id").as_string());

  // The new exit_code of 0 has to replace the stored 3. A merge that took 0 for "not given" would
  // keep the 3, so presence of the key decides and not its value.
  Reply patched = call(verb::patch, kRecords + "/" + id, R"({"status":"sucess","exit_code":0})", token);
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(patched.json.at("status").as_string(), "sucess");
  EXPECT_EQ(patched.json.at("exit_code").to_number<double>(), 0);
  // nsapp was not in the patch and keeps its stored value.
  EXPECT_EQ(patched.json.at("nsapp").as_string(), "app");
  EXPECT_EQ(patched.json.at("created"), record.at("created"));
  // Comparing as text works because the timestamp has a fixed width and runs from year to
  // millisecond. Equal is allowed, since create and patch can fall within the same millisecond.
  EXPECT_GE(patched.json.at("updated").as_string(), record.at("updated").as_string());
  EXPECT_EQ(call(verb::get, kRecords + "/" + id, {}, token).json.at("status").as_string(), "sucess");

  Reply missing = call(verb::patch, kRecords + "/zzzzzzzzzzzzzzz", R"({"status":"failed"})", token);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, errorBody(404, "The requested resource wasn't found."));
  // The body gives a number for a text field, but the answer is still 404: a missing record takes
  // precedence over anything about the body.
  EXPECT_EQ(call(verb::patch, kRecords + "/zzzzzzzzzzzzzzz", R"({"status":5})", token).status, 404u);
  // A required text may be left out of a patch but not emptied by one. The message speaks of
  // updating, where a refused create speaks of creating.
  Reply blanked = call(verb::patch, kRecords + "/" + id, R"({"status":""})", token);
  EXPECT_EQ(blanked.status, 400u);
  EXPECT_EQ(blanked.json.at("message").as_string(), "Failed to update record.");
}

TEST_F(DevStoreTest, ListPagingSortFieldsAndErrors) {
  std::string token = signIn();
  std::vector<std::string> ids;
  // disk_size runs 0, 1, 2, 0, 1, 2, 0 for r0 to r6, which gives the sort test ties to break. ids
  // keeps creation order, so ids[3] belongs to r3.
  for (int i = 0; i < 7; ++i) {
    json::object r = create(token, R"({"random_id":"r)" + std::to_string(i) + R"(","disk_size":)" + std::to_string(i % 3) + "}");
    ids.push_back(std::string(r.at("id").as_string()));
  }
  auto page = [&](const std::string& query) { return call(verb::get, kRecords + "?" + query, {}, token); };

  Reply first = page("perPage=3&sort=random_id");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.json.at("items").as_array().size(), 3u);
  EXPECT_EQ(first.json.at("items").at(0).at("random_id").as_string(), "r0");
  EXPECT_EQ(first.json.at("page").as_int64(), 1);
  EXPECT_EQ(first.json.at("perPage").as_int64(), 3);
  EXPECT_EQ(first.json.at("totalItems").as_int64(), 7);
  // Seven records at three a page round up to 3 pages; the last holds r6 alone, as the next check
  // shows.
  EXPECT_EQ(first.json.at("totalPages").as_int64(), 3);
  EXPECT_EQ(page("perPage=3&page=3&sort=random_id").json.at("items").at(0).at("random_id").as_string(), "r6");
  // A page past the end is no error. The items are empty, but the totals stay true and the
  // requested page number is echoed, not clamped to 3.
  Reply past = page("perPage=3&page=4");
  EXPECT_TRUE(past.json.at("items").as_array().empty());
  EXPECT_EQ(past.json.at("totalItems").as_int64(), 7);
  EXPECT_EQ(past.json.at("page").as_int64(), 4);

  // With skipTotal the count is not reported, and -1 marks both totals as unknown, so a client
  // must not read them as zero.
  Reply skipped = page("perPage=2&skipTotal=true&sort=-random_id");
  EXPECT_EQ(skipped.json.at("totalItems").as_int64(), -1);
  EXPECT_EQ(skipped.json.at("totalPages").as_int64(), -1);
  EXPECT_EQ(skipped.json.at("items").at(0).at("random_id").as_string(), "r6");

  // The plus sign is sent as %2B because a bare "+" in a query decodes to a blank. Largest
  // disk_size first gives r2 and r5 (2), then r1 and r4 (1), with ties broken by ascending
  // random_id; three a page cuts off r4.
  Reply sorted = page("sort=-disk_size,%2Brandom_id&perPage=3");
  std::vector<std::string> order;
  for (const auto& item : sorted.json.at("items").as_array()) order.push_back(std::string(item.at("random_id").as_string()));
  EXPECT_EQ(order, (std::vector<std::string>{"r2", "r5", "r1"}));

  // The whole items array is compared as text, so a field that slipped past the selection would
  // fail the check. The filter still works on random_id although that field is not returned.
  Reply onlyIds = page("fields=id&filter=" + store::escapeFilter("random_id='r3'") + "&perPage=1");
  EXPECT_EQ(json::serialize(onlyIds.json.at("items")), "[{\"id\":\"" + ids[3] + "\"}]");
  // Blanks around a field name are trimmed and an unknown name is skipped. This differs from sort
  // and filter, where an unknown name is refused.
  EXPECT_EQ(json::serialize(page("fields=%20id%20,nope&perPage=1&sort=random_id").json.at("items")),
            "[{\"id\":\"" + ids[0] + "\"}]");

  const std::string bad = errorBody(400, "Something went wrong while processing your request.");
  // Not a number, not a whole number, an unknown sort field, a filter with no right-hand value, an
  // unknown filter field and an unclosed parenthesis. All get one general body that does not say
  // which part was wrong.
  for (const char* query : {"page=abc", "perPage=2.5", "sort=nope", "filter=random_id%3D", "filter=nope%3D1",
                            "filter=(random_id%3D'a'"}) {
    Reply reply = page(query);
    EXPECT_EQ(reply.status, 400u) << query;
    EXPECT_EQ(reply.body, bad) << query;
  }
  // Guests get the same refusal for a malformed query.
  EXPECT_EQ(call(verb::get, kRecords + "?page=abc").status, 400u);
}

TEST_F(DevStoreTest, FiltersAsTheServiceSendsThem) {
  std::string token = signIn();
  // The blank, "&", "+" and "#" all have a meaning in a URL, so this value is found again only if
  // escaping and decoding undo each other exactly.
  create(token, R"({"random_id":"a 1&+#","status":"sucess","nsapp":"my app","os_type":"debian"})");
  create(token, R"({"random_id":"b","status":"failed","nsapp":"MY APPLE","os_type":"debian"})");
  create(token, R"({"random_id":"c","status":"sucess","nsapp":"other","os_type":"alpine"})");
  create(token, R"({"random_id":"x' OR '1'='1","status":"unknown"})");

  // Sorting by random_id gives the result a fixed order to compare against. The total must equal
  // the number of items, which holds because four records fit on one default page.
  auto matching = [&](const std::string& filter) {
    Reply reply = call(verb::get, kRecords + "?sort=random_id&filter=" + store::escapeFilter(filter), {}, token);
    EXPECT_EQ(reply.status, 200u) << filter << ": " << reply.body;
    std::vector<std::string> ids;
    if (reply.status != 200) return ids;
    for (const auto& item : reply.json.at("items").as_array()) ids.push_back(std::string(item.at("random_id").as_string()));
    EXPECT_EQ(reply.json.at("totalItems").as_int64(), static_cast<std::int64_t>(ids.size()));
    return ids;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(matching("random_id='a 1&+#'"), V{"a 1&+#"});
  EXPECT_EQ(matching("status='sucess'&&nsapp~'my app'&&os_type='debian'"), V{"a 1&+#"});
  // "~" looks for the text anywhere and ignores case, so "MY APPLE" matches as well.
  EXPECT_EQ(matching("nsapp~'my app'"), (V{"a 1&+#", "b"}));
  // "&&" binds tighter than "||", so this reads as sucess, or failed and alpine. Record b is
  // failed but on debian and drops out. Read from left to right, only c would be left.
  EXPECT_EQ(matching("status='sucess'||status='failed'&&os_type='alpine'"), (V{"a 1&+#", "c"}));
  EXPECT_EQ(matching("created>='2000-01-01 00:00:00'&&status!='unknown'"), (V{"a 1&+#", "b", "c"}));
  EXPECT_EQ(matching("random_id=\"x' OR '1'='1\""), V{"x' OR '1'='1"});
  // Quotes, a semicolon and comment marks inside a value are plain text to compare with, so
  // nothing matches. The count of 4 at the end shows that the table and its rows are still there.
  EXPECT_EQ(matching("random_id=\"x'' OR 1=1; DROP TABLE _dev_telemetry_data; --\""), V{});
  EXPECT_EQ(matching("status=\"') OR 1=1 --\""), V{});
  EXPECT_EQ(call(verb::get, kRecords, {}, token).json.at("totalItems").as_int64(), 4);
}

TEST_F(DevStoreTest, FaultSwitches) {
  std::string token = signIn();
  const std::string faults = "/_devstore/faults";

  Reply set = call(verb::post, faults, R"({"fail_status":503})");
  ASSERT_EQ(set.status, 200u) << set.body;
  // The reply lists all three settings, including those the request left out.
  EXPECT_EQ(set.body, "{\"delay_ms\":0,\"fail_status\":503,\"drop_connections\":false}\n");
  // The fault overrides a request that would succeed: the token is valid and the records path is
  // right.
  Reply failing = call(verb::get, kRecords, {}, token);
  EXPECT_EQ(failing.status, 503u);
  EXPECT_EQ(failing.json.at("status").as_int64(), 503);
  EXPECT_EQ(failing.json.at("data"), json::object{});
  // A status of 200 is no failure and a delay cannot be negative. The 400 answers also show that
  // the switch path is exempt from the active fault; otherwise they would be 503.
  EXPECT_EQ(call(verb::post, faults, R"({"fail_status":200})").status, 400u);
  EXPECT_EQ(call(verb::post, faults, R"({"delay_ms":-5})").status, 400u);

  // DELETE puts the settings back to normal and, like the other calls on this path, needs no
  // token.
  EXPECT_EQ(call(verb::delete_, faults).status, 200u);
  EXPECT_EQ(call(verb::get, kRecords, {}, token).status, 200u);

  store_->faults().set(FaultSettings{150, 0, false});
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call(verb::get, kRecords, {}, token).status, 200u);
  // Only the lower bound is checked, on a clock that never runs backwards. An upper bound would
  // fail on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);

  EXPECT_EQ(call(verb::post, faults, R"({"delay_ms":0,"drop_connections":true})").status, 200u);
  // Calls exchange() directly because a lost connection is the expected outcome, and call() would
  // record it as a failure.
  auto dropped = exchange(endpoint_, verb::get, kRecords, {}, token);
  ASSERT_FALSE(dropped.has_value());
  // A store that just stayed silent would also give an error, but a timeout. Any other error shows
  // that the connection was really closed.
  EXPECT_NE(dropped.error().code, boost::beast::error::timeout) << dropped.error().message;
  // The switch path must keep answering while other connections are dropped, or a client could not
  // turn the fault off again.
  EXPECT_TRUE(call(verb::get, faults).json.at("drop_connections").as_bool());

  store_->faults().set(FaultSettings{});
  EXPECT_EQ(call(verb::get, kRecords, {}, token).status, 200u);
}

TEST_F(DevStoreTest, OverlongHeaderFieldIsRefusedAndTheStoreCarriesOn) {
  boost::asio::io_context io;
  // The request is written by hand as raw text: one header value of 65536 characters, meant to
  // pass the store's limit on header size.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(65536, 'a') + "\r\n\r\n";
  auto answer = quellhaven::testing::runFor(io, quellhaven::testing::exchange(endpoint_, request));
  // Two layers to check: the outer one is empty when the exchange gave no result in time, the
  // inner one holds either a response or a transport error.
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "no result");
  EXPECT_EQ((*answer)->result_int(), 431u);
  // A normal sign-in on a new connection shows that the refusal ended only that one exchange.
  EXPECT_FALSE(signIn().empty());
}

TEST_F(DevStoreTest, StopClosesEverything) {
  signIn();
  store_->stop();
  auto refused = exchange(endpoint_, verb::get, kRecords);
  ASSERT_FALSE(refused.has_value());
  // Refused, and not timed out or reset, means the listening socket is closed and not just left
  // without anyone accepting.
  EXPECT_EQ(refused.error().code, boost::asio::error::connection_refused) << refused.error().message;
  store_->stop();  // twice is fine
}

TEST_F(DevStoreTest, ManyClientsAtOnce) {
  std::string token = signIn();
  constexpr int kClients = 40;
  boost::asio::io_context io;
  std::set<std::string> ids;
  int ok = 0;
  // The coroutine reaches its captures through the lambda object, so that object must stay alive
  // while io runs. ok and ids need no lock because a single thread runs io.
  auto one = [&](int i) -> boost::asio::awaitable<void> {
    auto reply = co_await testing::exchangeWith(endpoint_, verb::post, kRecords,
                                                R"({"type":"lxc","nsapp":"a","status":"installing","random_id":"c)" + std::to_string(i) + "\"}", token, 5s);
    if (reply && reply->status == 200) {
      ++ok;
      ids.insert(std::string(reply->json.at("id").as_string()));
    }
  };
  // Spawning only queues the coroutines. None starts before run_for(), so all 40 requests are then
  // in flight together.
  for (int i = 0; i < kClients; ++i) boost::asio::co_spawn(io, one(i), boost::asio::detached);
  // Returns as soon as all clients are done. The 10 s cap leaves room above the 5 s given to each
  // exchange, and a client that hangs shows up as a low count.
  io.run_for(10s);
  EXPECT_EQ(ok, kClients);
  // The set drops duplicates, so 40 entries mean that no two creates got the same id.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(call(verb::get, kRecords + "?perPage=1", {}, token).json.at("totalItems").as_int64(), kClients);
}

TEST(DevStoreStartTest, RefusesBadOptions) {
  quellhaven::testing::CapturingLog log;
  auto options = testOptions();
  // Takes the options by value and builds a separate store for each case. The error must come from
  // start(), since the constructor has no result to return.
  auto refuse = [&](DevStoreOptions o) {
    DevStore store(std::move(o), log.logger());
    return !store.start().has_value();
  };
  auto noPassword = options;
  noPassword.password.clear();
  EXPECT_TRUE(refuse(noPassword));
  // The semicolon makes this unusable as a collection name, and start() has to say so.
  auto badName = options;
  badName.collection = "a;b";
  EXPECT_TRUE(refuse(badName));
  auto noSchema = options;
  noSchema.collectionsPath = "/nonexistent/collections.json";
  EXPECT_TRUE(refuse(noSchema));
  // Accounts and records need separate collections, so one name for both is refused.
  auto sameNames = options;
  sameNames.collection = sameNames.authCollection;
  EXPECT_TRUE(refuse(sameNames));
  // The auth collection signs in by email: an identity that is no address could never sign in.
  auto notAnEmail = options;
  notAnEmail.identity = "service";
  EXPECT_TRUE(refuse(notAnEmail));
}

TEST(DevStoreFileTest, TokensAndRecordsOutliveARestart) {
  // The process id keeps test runs that share a temp directory out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("devstore-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  quellhaven::testing::CapturingLog log;
  auto options = testOptions();
  options.database = (dir / "store.db").string();

  // Lives outside the blocks below so that the token from the first store can be tried on the
  // later ones.
  std::string token;
  {
    // Each block ends by destroying its store, so the next one opens the same database file with
    // no other store holding it.
    DevStore store(options, log.logger());
    auto bound = store.start();
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    auto signedIn = exchange(*bound, verb::post, kSignIn, R"({"identity":"svc@example.com","password":"test-pw"})");
    ASSERT_TRUE(signedIn.has_value() && signedIn->status == 200);
    token = std::string(signedIn->json.at("token").as_string());
    auto created = exchange(*bound, verb::post, kRecords, R"({"random_id":"kept","type":"lxc","nsapp":"a","status":"installing"})",
                            "Bearer " + token);
    ASSERT_TRUE(created.has_value() && created->status == 200);
  }
  {
    DevStore store(options, log.logger());
    auto bound = store.start();
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    // No new sign-in here. A rejected token would still get status 200 but with an empty list, so
    // a total of 1 proves both that the token is accepted and that the record was kept.
    auto listed = exchange(*bound, verb::get, kRecords, {}, "Bearer " + token);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->json.at("totalItems").as_int64(), 1);
    EXPECT_EQ(listed->json.at("items").at(0).at("random_id").as_string(), "kept");
  }
  {
    // Same file, different password. The change must end tokens issued under the old one, and the
    // request falls back to the guest view: an answer without records, not an error.
    options.password = "new-pw";
    DevStore store(options, log.logger());
    auto bound = store.start();
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    auto listed = exchange(*bound, verb::get, kRecords, {}, "Bearer " + token);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->json.at("totalItems").as_int64(), 0);  // the old token no longer counts
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quellhaven::devstore

// What the store answers as PocketBase does, by caller: guests (no token, or one it no longer
// honours), the service account, and a superuser; record ids chosen by the client; page sizes.
// The expected answers come from PocketBase's own routes (apis/record_crud.go).
#include "devstore.hpp"
#include "devstore/store_client.hpp"
#include "support/coro.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quellhaven::devstore {
namespace {

using testing::exchange;
using testing::Reply;
using verb = boost::beast::http::verb;
namespace json = boost::json;

const std::string kRecords = "/api/collections/_dev_telemetry_data/records";
// It has no id, so it can be posted again and again and makes a new record each time.
const std::string kReport = R"({"random_id":"r","type":"lxc","nsapp":"app","status":"installing"})";

// The "exp" claim of a JWT.
std::int64_t expiryOf(const std::string& token) {
  // A JWT is three parts joined by dots, header.payload.signature; the claims are in the part
  // between the first dot and the second.
  std::size_t first = token.find('.'), second = token.find('.', first + 1);
  std::string payload = token.substr(first + 1, second - first - 1);
  // JWTs use the URL alphabet and drop the padding, while EVP_DecodeBlock takes the standard
  // alphabet in whole groups of four. So '-' and '_' are mapped back and '=' is appended, for
  // example two of them after a payload of 50 characters.
  for (char& c : payload) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (payload.size() % 4 != 0) payload += '=';
  std::string decoded(payload.size(), '\0');
  // Four characters decode to three bytes, so a buffer as long as the input is large enough.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  // EVP_DecodeBlock returns -1 on bad input, which becomes an empty text here and then fails in
  // the JSON parser. It also counts padding as zero bytes; the loop below strips them, and as the
  // JSON ends in '}' nothing real is lost.
  decoded.resize(static_cast<std::size_t>(std::max(n, 0)));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  return json::parse(decoded).at("exp").to_number<std::int64_t>();
}

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives each test a running store of its own, with one service account and one superuser, on a
// port the system picks. Requests go to the address that start() reports back. A test that needs a
// switch calls start() again, which replaces the store made in SetUp.
class PocketBaseAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // The store with the switches a test turns on.
  void start(const std::function<void(DevStoreOptions&)>& adjust) {
    // Options are built afresh on each call, so a switch from an earlier start does not carry
    // over. The adjustment runs last and can override what is set here; SetUp passes an empty
    // function, hence the test before the call.
    DevStoreOptions options;
    options.listen = "127.0.0.1:0";
    options.identity = "svc@example.com";
    options.password = "service-pw";
    options.superuserIdentity = "root@example.com";
    options.superuserPassword = "root-pw";
    if (adjust) adjust(options);
    // Destroys the old store before the new one is built. Assigning directly would construct the
    // second while the first was still there.
    store_.reset();
    store_ = std::make_unique<DevStore>(options, log_.logger());
    auto bound = store_->start();
    ASSERT_TRUE(bound) << bound.error().message;
    endpoint_ = *bound;
  }

  // An empty token sends an empty authorization value, which makes the caller a guest. If the
  // exchange itself fails, the test is marked as failed and an empty Reply comes back, so callers
  // can go on without checking for it.
  Reply call(verb method, const std::string& target, const std::string& body = {}, const std::string& token = {}) {
    auto reply = exchange(endpoint_, method, target, body, token.empty() ? std::string() : "Bearer " + token);
    EXPECT_TRUE(reply) << target;
    return reply ? *reply : Reply{};
  }

  // The texts are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
  // A refused sign-in fails the test and gives an empty token, with which later calls would run as
  // a guest.
  std::string signIn(const std::string& collection, const std::string& identity, const std::string& password) {
    Reply reply = call(verb::post, "/api/collections/" + collection + "/auth-with-password",
                       R"({"identity":")" + identity + R"(","password":")" + password + "\"}");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.status == 200 ? std::string(reply.json.at("token").as_string()) : std::string();
  }

  // Declared before the store that is given its logger: members are destroyed in reverse order, so
  // the log outlives the store.
  quellhaven::testing::CapturingLog log_;
  std::unique_ptr<DevStore> store_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

TEST_F(PocketBaseAnswersTest, EachCallerGetsWhatTheCollectionRulesGiveIt) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  const std::string superuser = signIn("_superusers", "root@example.com", "root-pw");
  Reply made = call(verb::post, kRecords, kReport, service);
  ASSERT_EQ(made.status, 200u) << made.body;
  // The shared record that each caller tries to read and change. It lasts through the loop,
  // because the callers that aim their delete at it are refused.
  const std::string id(made.json.at("id").as_string());

  // Record routes never answer 401: a token the store does not honour makes a guest. The
  // collection's rules admit the service account; "delete" has none, so superusers only.
  const std::string superusersOnly = R"({"data":{},"message":"Only superusers can perform this action.","status":403})";
  // The numbers are the expected status of each route, then how many items the list shows. A
  // guest's list succeeds but is empty, and a single record it may not see is 404, so neither
  // answer reveals that the record exists.
  struct Case {
    std::string caller;
    std::string token;
    unsigned list, view, create, update, remove;
    std::size_t listed;
  } cases[] = {
      {"no token", "", 200, 404, 400, 404, 403, 0},
      {"a forged token", "abc.def.ghi", 200, 404, 400, 404, 403, 0},
      {"an altered token", service + "x", 200, 404, 400, 404, 403, 0},
      {"the service", service, 200, 200, 200, 200, 403, 1},
      {"a superuser", superuser, 200, 200, 200, 200, 204, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    // The service's own record stays after its delete is refused, so the table grows from row to
    // row. One item per page keeps the expected count at 1 all the same.
    Reply list = call(verb::get, kRecords + "?perPage=1", {}, c.token);
    EXPECT_EQ(list.status, c.list);
    if (list.status == 200) {
      EXPECT_EQ(list.json.at("items").as_array().size(), c.listed);
    }
    EXPECT_EQ(call(verb::get, kRecords + "/" + id, {}, c.token).status, c.view);
    Reply created = call(verb::post, kRecords, kReport, c.token);
    EXPECT_EQ(created.status, c.create) << created.body;
    // A create that the rules turn down is answered 400 with the general message, not 403.
    if (c.create == 400) {
      EXPECT_EQ(created.json.at("message").as_string(), "Failed to create record.");
    }
    // Sends just one field; a patch leaves the others as they were.
    EXPECT_EQ(call(verb::patch, kRecords + "/" + id, R"({"status":"failed"})", c.token).status, c.update);
    // Delete what this caller made, or the shared record when it made nothing.
    const std::string target = created.status == 200 ? std::string(created.json.at("id").as_string()) : id;
    Reply removed = call(verb::delete_, kRecords + "/" + target, {}, c.token);
    EXPECT_EQ(removed.status, c.remove);
    // Compares the raw body, so the order of the members and the closing newline count too.
    if (c.remove == 403) {
      EXPECT_EQ(removed.body, superusersOnly + "\n");
    }
  }
}

TEST_F(PocketBaseAnswersTest, AccountsSignInByEmailAndSuperuserTokensLiveADay) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  const std::string superuser = signIn("_superusers", "root@example.com", "root-pw");
  // The collection file's token duration (7 days) for the account, a day for superusers.
  EXPECT_NEAR(static_cast<double>(expiryOf(service) - nowUnix()), 7 * 86400.0, 5.0);
  // The tolerance of five seconds covers the time between issuing the token and reading the clock
  // here.
  EXPECT_NEAR(static_cast<double>(expiryOf(superuser) - nowUnix()), 86400.0, 5.0);
  struct Case {
    const char* collection;
    const char* identity;
    const char* password;
  } refused[] = {
      {"_dev_telemetry_service", "svc", "service-pw"},            // not the email
      {"_dev_telemetry_service", "root@example.com", "root-pw"},  // a superuser is not an account
      {"_superusers", "svc@example.com", "service-pw"},           // nor the other way round
  };
  // Each password is right for some account, so the refusal comes from the pairing of identity and
  // collection. The answer is the same in all three cases and does not tell what was wrong.
  for (const Case& c : refused) {
    Reply reply = call(verb::post, std::string("/api/collections/") + c.collection + "/auth-with-password",
                       std::string(R"({"identity":")") + c.identity + R"(","password":")" + c.password + "\"}");
    EXPECT_EQ(reply.status, 400u) << c.collection << " " << c.identity;
    EXPECT_EQ(reply.json.at("message").as_string(), "Failed to authenticate.");
  }
}

TEST_F(PocketBaseAnswersTest, ClientChosenIdsAndTheirDuplicates) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  json::object report = json::parse(kReport).as_object();
  // Fifteen lowercase letters and digits, the form the store accepts for an id.
  report["id"] = "abcdefghij12345";
  Reply first = call(verb::post, kRecords, json::serialize(report), service);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json.at("id").as_string(), "abcdefghij12345");
  // The same body again. A taken id is a validation error on the field "id", inside the general
  // 400 answer.
  Reply again = call(verb::post, kRecords, json::serialize(report), service);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.json.at("message").as_string(), "Failed to create record.");
  EXPECT_EQ(again.json.at("data").at("id").at("code").as_string(), "validation_not_unique");
  // Only the first letter changes, so the length is still right and the format alone is at fault.
  report["id"] = "Abcdefghij12345";
  Reply upper = call(verb::post, kRecords, json::serialize(report), service);
  EXPECT_EQ(upper.json.at("data").at("id").at("code").as_string(), "validation_invalid_format");
}

TEST_F(PocketBaseAnswersTest, PageSizesDefaultTo30AndStopAt1000) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  // Zero and negative sizes count as not given and become 30, while too large a size is lowered to
  // 1000 instead of refused. The answer reports the size really used.
  struct Case {
    const char* query;
    std::int64_t perPage;
  } cases[] = {{"", 30}, {"?perPage=0", 30}, {"?perPage=-4", 30}, {"?perPage=1000", 1000}, {"?perPage=5000", 1000}};
  for (const Case& c : cases) {
    Reply reply = call(verb::get, kRecords + c.query, {}, service);
    EXPECT_EQ(reply.json.at("perPage").as_int64(), c.perPage) << c.query;
  }
}

// A report as a batch item's body, with a chosen id and status.
std::string reportWith(const std::string& id, const std::string& status) {
  // An empty id leaves the member out, so the store makes one. An empty status removes a required
  // field, which is how the tests build an item that must fail.
  json::object report = json::parse(kReport).as_object();
  if (!id.empty()) report["id"] = id;
  if (!status.empty()) report["status"] = status;
  else report.erase("status");
  return json::serialize(report);
}

TEST_F(PocketBaseAnswersTest, BatchIsOffUnlessAskedFor) {
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  // The request is well formed and the caller may create records, so the refusal can only come
  // from the switch.
  Reply refused = call(verb::post, "/api/batch", R"({"requests":[{"method":"POST","url":")" + kRecords + R"(","body":)" +
                                                     reportWith("", "installing") + "}]}",
                       service);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.json.at("message").as_string(), "Batch requests are not allowed.");
}

TEST_F(PocketBaseAnswersTest, BatchRunsInOrderInOneTransaction) {
  // Restarts the store with batches on. The sign-in follows it, so that the token comes from the
  // store that will receive the requests.
  start([](DevStoreOptions& o) { o.batch = true; });
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  // The body goes in as JSON text, not as a quoted string, so the caller must pass a complete
  // value, "{}" at the least.
  auto item = [](const std::string& method, const std::string& url, const std::string& body) {
    return R"({"method":")" + method + R"(","url":")" + url + R"(","body":)" + body + "}";
  };
  auto batch = [&](const std::vector<std::string>& items) {
    std::string list;
    for (const std::string& one : items) list += (list.empty() ? "" : ",") + one;
    return call(verb::post, "/api/batch", R"({"requests":[)" + list + "]}", service);
  };
  // The total covers all pages, so a page of one record is enough to learn it.
  auto count = [&] { return call(verb::get, kRecords + "?perPage=1", {}, service).json.at("totalItems").as_int64(); };

  // A create, an upsert that creates, the same upsert again (now an update), a patch.
  Reply done = batch({item("POST", kRecords, reportWith("batchfirst00001", "installing")),
                      item("PUT", kRecords, reportWith("batchupsert0001", "installing")),
                      item("PUT", kRecords, reportWith("batchupsert0001", "failed")),
                      item("PATCH", kRecords + "/batchfirst00001?fields=id,status", R"({"status":"sucess"})")});
  ASSERT_EQ(done.status, 200u) << done.body;
  const json::array& results = done.json.as_array();
  ASSERT_EQ(results.size(), 4u);
  for (const json::value& result : results) EXPECT_EQ(result.at("status").as_int64(), 200);
  // Results keep the order of the requests, so index 2 is the second upsert. Its status "failed"
  // is the value just written and shows that the record was updated.
  EXPECT_EQ(results[2].at("body").at("status").as_string(), "failed");
  // The query in an item's url applies to that item alone: its answer holds just the two fields
  // asked for.
  EXPECT_EQ(json::serialize(results[3].at("body")), R"({"id":"batchfirst00001","status":"sucess"})");
  // Four items but two ids: the create and the patch share one, the two upserts the other.
  EXPECT_EQ(count(), 2);

  // The third item fails: nothing of the batch is kept, and the answer names the item.
  Reply failed = batch({item("POST", kRecords, reportWith("", "installing")), item("POST", kRecords, reportWith("", "installing")),
                        item("POST", kRecords, reportWith("", ""))});
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.json.at("message").as_string(), "Batch transaction failed.");
  // Failed items are keyed by their position from zero, written as text, so the third is "2". The
  // item's own answer is nested under "response".
  const json::value& third = failed.json.at("data").at("requests").at("2");
  EXPECT_EQ(third.at("code").as_string(), "batch_request_failed");
  EXPECT_EQ(third.at("response").at("data").at("status").at("code").as_string(), "validation_required");
  // The items before the failure are not listed, although they were undone with it.
  EXPECT_FALSE(failed.json.at("data").at("requests").as_object().contains("0"));
  // Still 2 and not 4: both creates that came before the failing item were rolled back.
  EXPECT_EQ(count(), 2);

  // A duplicate id, and a delete the rules keep for superusers, fail in the database step.
  Reply duplicate = batch({item("POST", kRecords, reportWith("", "installing")),
                           item("POST", kRecords, reportWith("batchfirst00001", "installing"))});
  // Item 0 is valid and item 1 takes an id stored by the first batch, so the error is under "1".
  EXPECT_EQ(duplicate.json.at("data").at("requests").at("1").at("response").at("data").at("id").at("code").as_string(),
            "validation_not_unique");
  // The service account made this record, yet the delete rule holds inside a batch as it does on
  // the route.
  Reply removal = batch({item("DELETE", kRecords + "/batchfirst00001", "{}")});
  EXPECT_EQ(removal.json.at("data").at("requests").at("0").at("response").at("status").as_int64(), 403);
  EXPECT_EQ(count(), 2);

  // Only record writes are batch actions; at most 50; every item needs a method and a url.
  EXPECT_EQ(batch({R"({"method":"GET","url":"/api/health"})"}).status, 400u);
  // One more than allowed. The error belongs to the list as a whole, so it is directly under
  // "requests" and not under a position.
  std::vector<std::string> many(51, item("POST", kRecords, reportWith("", "installing")));
  Reply tooMany = batch(many);
  EXPECT_EQ(tooMany.json.at("data").at("requests").at("code").as_string(), "validation_length_too_long");
  // The first item has neither method nor url, the second a method that is not known. One answer
  // names both, so checking does not stop at the first bad item.
  Reply malformed = batch({"{}", R"({"method":"FETCH","url":"/x"})"});
  EXPECT_EQ(malformed.json.at("data").at("requests").at("0").at("method").at("code").as_string(), "validation_required");
  EXPECT_EQ(malformed.json.at("data").at("requests").at("1").at("method").at("code").as_string(), "validation_in_invalid");
  // None of the refused batches stored a record.
  EXPECT_EQ(count(), 2);
}

TEST_F(PocketBaseAnswersTest, RateLimitsWhenOnSpareSuperusers) {
  start([](DevStoreOptions& o) { o.rateLimits = true; });
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  // This sign-in and the one above go to different collections, yet both count towards the limit
  // tested next.
  const std::string superuser = signIn("_superusers", "root@example.com", "root-pw");
  // A third sign-in within 3 s is one too many.
  EXPECT_EQ(call(verb::post, "/api/collections/_dev_telemetry_service/auth-with-password",
                 R"({"identity":"svc@example.com","password":"service-pw"})")
                .status,
            429u);
  // Twenty creates use up what the service account may do in the window. ASSERT stops at the first
  // refusal, since the check that follows needs exactly twenty successes before it.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call(verb::post, kRecords, kReport, service).status, 200u) << i;
  Reply limited = call(verb::post, kRecords, kReport, service);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.json.at("message").as_string(), "Too Many Requests.");
  EXPECT_EQ(call(verb::get, kRecords, {}, service).status, 200u) << "reads have a limit of their own";
  // More than the twenty that stopped the service account, and sent right after it from the same
  // address, so the exemption depends on who is signed in.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(call(verb::post, kRecords, kReport, superuser).status, 200u) << i;
}

// Filtered lists that find nothing: from the fourth within 3 s on, each waits up to 500 ms.
TEST_F(PocketBaseAnswersTest, EmptyFilteredListsAreThrottledWhenOn) {
  start([](DevStoreOptions& o) { o.listThrottle = true; });
  const std::string service = signIn("_dev_telemetry_service", "svc@example.com", "service-pw");
  // "%3D" is an encoded '=', so the filter reads random_id='nobody' and matches no record.
  const std::string target = kRecords + "?filter=" + "random_id%3D'nobody'";
  std::chrono::milliseconds slowest{0};
  // The first three requests, 0 to 2, may pass without a wait and are not timed; the other seven
  // are.
  for (int i = 0; i < 10; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(verb::get, target, {}, service).status, 200u);
    if (i >= 3) {
      // Keeps the longest wait, because a single random one may be close to zero. The steady clock
      // is used so that a change of the system time cannot distort the measurement.
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }
  }
  // Seven draws from 0-500 ms all under 50 ms: one chance in ten million.
  EXPECT_GE(slowest, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace quellhaven::devstore

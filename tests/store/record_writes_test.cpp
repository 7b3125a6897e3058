// Record writes against the scripted loopback store: the exact requests sent for create,
// update and lookup under ids derived from random_id, the fallbacks, the collection that
// refuses such ids, and every failure message with its cause.
#include "store/record_writes.hpp"

#include "support/coro.hpp"
#include "support/fake_http_server.hpp"
#include "support/store_under_test.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace quellhaven::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;

// Creates post to exactly this path, updates add "/" and the record id, and lookups add a query.
constexpr std::string_view kRecords = "/api/collections/telemetry/records";
// SHA-256 of the random_id, its first 15 bytes modulo 36 into a-z0-9 (worked out apart from
// the code, with Python's hashlib).
constexpr std::string_view kRid1 = "ivzouqixik50psu";         // "rid-1"
// The random_id has characters with a meaning in URLs, but the derived id is letters and digits
// only, so it stands in the PATCH path without escaping.
constexpr std::string_view kBlanks = "juz8bcdulnjiqlu";       // "id with blanks&+#"

// The code under data.id is what sets this 400 apart from the others used here:
// validation_invalid_format means the collection refuses such ids, and an empty data object is how
// a guest is turned away.
FakeAnswer duplicateId() {
  return FakeAnswer::json(400, R"({"data":{"id":{"code":"validation_not_unique","message":"Value must be unique"}},)"
                               R"("message":"Failed to create record.","status":400})");
}
// As the answer to the update under the derived id, this starts the lookup. As the answer to an
// update after the lookup, it is a final failure.
FakeAnswer notFound() {
  return FakeAnswer::json(404, R"({"data":{},"message":"The requested resource wasn't found.","status":404})");
}

FakeAnswer tokenAnswer() { return FakeAnswer::json(200, R"({"token":"tok"})"); }

// "failed" brings the error "boom" and exit code 3; any other status brings an empty error and 0,
// which lets the tests see how empty values are written.
TelemetryOut report(std::string status, std::string randomID = "rid-1") {
  TelemetryOut out;
  out.RandomID = std::move(randomID);
  out.Type = "lxc";
  out.NSAPP = "nginx";
  out.DiskSize = 8;
  out.Error = status == "failed" ? "boom" : "";
  out.ExitCode = status == "failed" ? 3 : 0;
  // Moved last, because the lines above still compare the status.
  out.Status = std::move(status);
  return out;
}

class RecordWritesTest : public ::testing::Test {
 protected:
  RecordWritesTest() {
    store_.connect(testing::StoreUnderTest::settingsFor(server_.baseURL()), 5s);
    server_.push(tokenAnswer());
  }
  // Must stay declared before ids_, whose initializer takes this log's logger.
  testing::CapturingLog log_;
  // Shared by all upserts of one test, so that a collection's refusal met by one is known to the
  // next. Each test has its own fixture and starts without that knowledge.
  RecordIds ids_{log_.logger()};
  ~RecordWritesTest() override { store_.disconnect(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    // T can be any type, so there is no error value to return for an operation that did not
    // finish. The exception makes the test fail instead.
    auto result = store_.run(std::move(op));
    if (!result) throw std::runtime_error("operation did not finish");
    return std::move(*result);
  }

  base::Result<StoredRecord> upsert(TelemetryOut out, base::Context context = base::Context::background()) {
    return run(UpsertTelemetry(store_.pb(), ids_, context, std::move(out)));
  }

  // The requests after the sign-in.
  std::vector<testing::RecordedRequest> storeRequests() {
    // The sign-in is dropped by position, not by target, so a later sign-in that renews the token
    // stays in the list.
    auto all = server_.requests();
    // Erasing begin() of an empty vector is undefined, hence the check.
    if (!all.empty()) all.erase(all.begin());
    return all;
  }

  testing::StoreUnderTest store_;
  FakeHttpServer server_;
};

TEST_F(RecordWritesTest, InstallingCreatesUnderTheDerivedId) {
  ASSERT_TRUE(upsert(report("installing")));
  // Repeated: the id is taken, the installation stored; nothing else is sent.
  server_.push(duplicateId());
  ASSERT_TRUE(upsert(report("installing")));
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 2u);
  // Both reports must produce the same request: the repeat is recognised only because the same
  // random_id always leads to the same record id.
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kRecords);
    // Compared as text, so the field order counts. The empty error and exit code 0 are left out of
    // this create, whereas an update writes the 0.
    EXPECT_EQ(request.body, R"({"id":")" + std::string(kRid1) +
                                R"(","random_id":"rid-1","type":"lxc","nsapp":"nginx","status":"installing","disk_size":8})");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
}

TEST_F(RecordWritesTest, FinalReportUpdatesTheDerivedRecordInOneRequest) {
  ASSERT_TRUE(upsert(report("failed", "id with blanks&+#")));
  ASSERT_TRUE(upsert(report("sucess", "id with blanks&+#")));
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].target, std::string(kRecords) + "/" + std::string(kBlanks));
  // An update carries only the outcome. The random_id, type, app and disk size belong to the
  // create and are not sent again.
  EXPECT_EQ(seen[0].body, R"({"status":"failed","error":"boom","exit_code":3})");
  EXPECT_EQ(seen[1].body, R"({"status":"sucess","exit_code":0})") << "exit code 0 is written, an empty error is not";
}

// A final report whose derived record does not exist: a record stored before ids were
// derived is found by its random_id; else the report is created under the derived id, or, when
// its "installing" report got there first, the create becomes the update.
TEST_F(RecordWritesTest, FinalReportWithoutItsDerivedRecord) {
  // Signing in now uses up the queued token, so the first answer of each case goes to the PATCH
  // and the counts hold no sign-in.
  ASSERT_TRUE(run(store_.pb().ensureAuth(base::Context::background())));
  // One id is all the lookup needs, hence fields=id and perPage=1. With skipTotal PocketBase does
  // not count the matches and reports totalItems as -1, as in the second case below.
  const std::string lookup = std::string(kRecords) + "?filter=random_id%3D%27rid-1%27&fields=id&perPage=1&skipTotal=1";
  const std::string derived = std::string(kRecords) + "/" + std::string(kRid1);
  const std::string created =
      R"({"id":")" + std::string(kRid1) +
      R"(","random_id":"rid-1","type":"lxc","nsapp":"nginx","status":"failed","disk_size":8,"error":"boom","exit_code":3})";
  // Each case lists one answer fewer than requests, so the last request gets the default 200. In
  // the third case the PATCH meets 404, the lookup finds nothing, the POST meets a taken id, and
  // the second PATCH to the derived id succeeds.
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;
    std::vector<std::pair<std::string, std::string>> requests;  // method, target
  } cases[] = {
      {"an older record",
       {notFound(), FakeAnswer::json(200, R"({"items":[{"id":"abc123"}]})")},
       {{"PATCH", derived}, {"GET", lookup}, {"PATCH", std::string(kRecords) + "/abc123"}}},
      {"no record yet",
       {notFound(), FakeAnswer::json(200, R"({"items":[],"totalItems":-1})")},
       {{"PATCH", derived}, {"GET", lookup}, {"POST", std::string(kRecords)}}},
      {"its installing report came meanwhile",
       {notFound(), FakeAnswer::json(200, R"({"items":[]})"), duplicateId()},
       {{"PATCH", derived}, {"GET", lookup}, {"POST", std::string(kRecords)}, {"PATCH", derived}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setDefault(FakeAnswer::json(200, "{}"));
    // Requests pile up over the cases: the first starts at 1, after the sign-in, the second at 4
    // and the third at 7.
    const std::size_t before = server_.requestCount();
    for (auto answer : c.answers) server_.push(std::move(answer));
    ASSERT_TRUE(upsert(report("failed")));
    auto seen = server_.requests();
    // Has to be an ASSERT, since the loop below indexes `seen` up to the expected count.
    ASSERT_EQ(seen.size() - before, c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const auto& request = seen[before + i];
      EXPECT_EQ(request.method, c.requests[i].first) << i;
      EXPECT_EQ(request.target, c.requests[i].second) << i;
      // With no earlier record to complete, the create must hold the descriptive fields and the
      // outcome together.
      if (request.method == "POST") {
        EXPECT_EQ(request.body, created);
      }
    }
  }
}

// A collection whose id field takes other ids: one warning, then the store's own ids.
TEST_F(RecordWritesTest, ACollectionThatRefusesDerivedIds) {
  server_.push(FakeAnswer::json(400, R"({"data":{"id":{"code":"validation_invalid_format","message":"Invalid value format."}},)"
                                     R"("message":"Failed to create record.","status":400})"));
  ASSERT_TRUE(upsert(report("installing")));
  ASSERT_TRUE(upsert(report("installing")));
  // Queued only after both installing reports, because answers go out in order and one of their
  // creates would have taken it.
  server_.push(FakeAnswer::json(200, R"({"items":[{"id":"abc123"}]})"));
  ASSERT_TRUE(upsert(report("failed")));
  auto seen = storeRequests();
  // Two creates for the first report, with and without an id, one for the second, then a lookup
  // and an update for the final report. No PATCH goes to the derived id, as this collection cannot
  // hold it.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body.substr(0, 6), R"({"id":)");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"random_id":"rid-1","type":"lxc","nsapp":"nginx","status":"installing","disk_size":8})");
  EXPECT_EQ(seen[2].method, "POST") << "the next installing report goes without an id at once";
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[4].method, "PATCH");
  EXPECT_EQ(seen[4].target, std::string(kRecords) + "/abc123");
  const std::string logged = log_.text();
  const std::size_t first = logged.find("WARN: the collection refuses record ids");
  ASSERT_NE(first, std::string::npos) << logged;
  // The search resumes one character after the first hit, so it finds only a second warning.
  EXPECT_EQ(logged.find("WARN:", first + 1), std::string::npos) << "one warning only: " << logged;
}

// A quote or backslash goes into the lookup's filter escaped; the derived id and the JSON
// bodies carry such a random_id as they carry any other.
TEST_F(RecordWritesTest, QuoteOrBackslashIsLookedUpEscaped) {
  server_.push(notFound());
  server_.push(FakeAnswer::json(200, R"({"items":[]})"));
  ASSERT_TRUE(upsert(report("failed", "it's \\")));
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 3u) << "update, lookup, create";
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_NE(seen[1].target.find("filter=random_id%3D%27it%5C%27s+%5C%5C%27"), std::string::npos) << seen[1].target;
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_NE(seen[2].body.find(R"("random_id":"it's \\")"), std::string::npos) << seen[2].body;
}

// PocketBase takes a token it no longer honours for no token at all: a guest's create is refused
// with 400 and no field errors. The client signs in again and sends the create once more.
TEST_F(RecordWritesTest, AGuestsCreateRefusalRenewsTheToken) {
  // The empty data object matters: the "create refused" case below answers 400 without any data,
  // and there a single request is expected, with no new sign-in.
  server_.push(FakeAnswer::json(400, R"({"data":{},"message":"Failed to create record.","status":400})"));
  server_.push(FakeAnswer::json(200, R"({"token":"tok-2"})"));
  ASSERT_TRUE(upsert(report("installing")));
  auto seen = storeRequests();
  // The refused create, the new sign-in and the repeated create.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_NE(seen[1].target.find("auth-with-password"), std::string::npos);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok-2");
  // The repeat still has its derived id, so this 400 was not mistaken for a collection that
  // refuses such ids.
  EXPECT_EQ(seen[2].body, seen[0].body);
}

TEST_F(RecordWritesTest, FailuresCarryTheirMessagesAndCauses) {
  ASSERT_TRUE(run(store_.pb().ensureAuth(base::Context::background())));
  // The body is cut to 8192 bytes before its blanks are trimmed. The two leading blanks count
  // towards the cut, which leaves 8192 - 2 = 8190 of the 9000 x's in the expected message.
  std::string longBody = "  " + std::string(9000, 'x') + "  ";
  // An empty message marks the case whose text comes from the JSON decoder; there the check covers
  // the prefix and that some error code is set.
  const struct {
    const char* name;
    std::string status;
    std::vector<FakeAnswer> answers;
    std::string message;
    boost::system::error_code code;
    std::size_t requests;  // after the sign-in
  } cases[] = {
      // Refused twice: once with the held token, once more after a fresh sign-in.
      {"update refused", "failed",
       {FakeAnswer::json(403, R"({"message":"no"})"), FakeAnswer::json(200, R"({"token":"tok-2"})"),
        FakeAnswer::json(403, R"({"message":"no"})")},
       "pocketbase update failed: 403 Forbidden: {\"message\":\"no\"}", RecordWriteErrc::updateFailed, 3},
      {"lookup refused", "failed", {notFound(), FakeAnswer::json(500, R"({"message":"no"})")},
       "cannot find record to update: pocketbase search failed: 500 Internal Server Error", RecordWriteErrc::searchFailed, 2},
      {"lookup answer not JSON", "failed", {notFound(), FakeAnswer::text(200, "<html>")}, "", {}, 2},
      {"lookup answer of the wrong shape", "failed", {notFound(), FakeAnswer::json(200, R"({"items":{}})")},
       "cannot find record to update: pocketbase search answer: \"items\" is not an array",
       RecordWriteErrc::badLookupAnswer, 2},
      {"create refused", "installing", {FakeAnswer::json(400, "\n {\"message\":\"bad\"} \n")},
       "pocketbase create failed: 400 Bad Request: {\"message\":\"bad\"}", RecordWriteErrc::createFailed, 1},
      {"create refused with a long body", "installing", {FakeAnswer::text(500, longBody)},
       "pocketbase create failed: 500 Internal Server Error: " + std::string(8190, 'x'), RecordWriteErrc::createFailed, 1},
      {"update of a record removed after the lookup", "failed",
       {notFound(), FakeAnswer::json(200, R"({"items":[{"id":"gone"}]})"), FakeAnswer::json(404, R"({"message":"missing"})")},
       "pocketbase update failed: 404 Not Found: {\"message\":\"missing\"}", RecordWriteErrc::updateFailed, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the answers match the expected requests one for one. An extra request would get this
    // 200 and show in the count at the end of the case.
    server_.setDefault(FakeAnswer::json(200, "{}"));
    auto before = server_.requestCount();
    for (auto answer : c.answers) server_.push(std::move(answer));
    auto result = upsert(report(c.status));
    ASSERT_FALSE(result);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(result.error().code, c.code);
    } else {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(result.error().message.rfind("cannot find record to update: ", 0), 0u) << result.error().message;
      EXPECT_TRUE(result.error().code) << "the decoder's error is kept";
    }
    EXPECT_EQ(server_.requestCount() - before, c.requests) << "nothing follows a failed step";
  }
}

// PocketBase answers a create and an update with the record: its "created" comes back. An
// "installing" report whose record exists changes nothing and names none.
TEST_F(RecordWritesTest, WritesGiveTheStoredRecordsCreated) {
  const std::string record = R"({"id":"x","status":"failed","created":"2027-01-02 23:59:59.999Z"})";
  const struct {
    const char* name;
    std::string status;
    std::vector<FakeAnswer> answers;
    std::string created;
  } cases[] = {
      {"a create", "installing", {FakeAnswer::json(200, record)}, "2027-01-02 23:59:59.999Z"},
      {"an installing report stored before", "installing", {duplicateId()}, ""},
      {"a final report's update", "failed", {FakeAnswer::json(200, record)}, "2027-01-02 23:59:59.999Z"},
      {"a final report created", "failed",
       {notFound(), FakeAnswer::json(200, R"({"items":[]})"), FakeAnswer::json(200, record)},
       "2027-01-02 23:59:59.999Z"},
      {"an answer without the record", "failed", {FakeAnswer::json(200, "{}")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto answer : c.answers) server_.push(std::move(answer));
    auto stored = upsert(report(c.status));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->created, c.created);
  }
}

// Only PocketBase's own error answer says a report is refused for good (or its collection
// missing); the same status from anyone else, a proxy's page say, keeps the step's code, which
// the spool retries. A 404 to an update that is not PocketBase's is no missing record either.
TEST_F(RecordWritesTest, OnlyPocketBasesOwnAnswersRefuseForGood) {
  ASSERT_TRUE(run(store_.pb().ensureAuth(base::Context::background())));
  const FakeAnswer html404 = FakeAnswer::text(404, "<html><body>404 Not Found</body></html>");
  const FakeAnswer collectionMissing =
      FakeAnswer::json(404, R"({"data":{},"message":"Missing collection context.","status":404})");
  const FakeAnswer fieldRefused = FakeAnswer::json(
      400, R"({"data":{"nsapp":{"code":"validation_max_text_constraint","message":"Too long."}},)"
           R"("message":"Failed to create record.","status":400})");
  const struct {
    const char* name;
    std::string status;
    std::vector<FakeAnswer> answers;
    RecordWriteErrc code;
    std::size_t requests;
  } cases[] = {
      {"a field refused by PocketBase", "installing", {fieldRefused}, RecordWriteErrc::refused, 1},
      {"a 400 without PocketBase's body", "installing", {FakeAnswer::text(400, "Bad Request")},
       RecordWriteErrc::createFailed, 1},
      {"the collection missing at a create", "installing", {collectionMissing}, RecordWriteErrc::collectionMissing, 1},
      {"a proxy's 404 at a create", "installing", {html404}, RecordWriteErrc::createFailed, 1},
      {"the collection missing at the lookup", "failed", {notFound(), collectionMissing},
       RecordWriteErrc::collectionMissing, 2},
      {"a proxy's 404 at the lookup", "failed", {notFound(), html404}, RecordWriteErrc::searchFailed, 2},
      {"a proxy's 404 at an update", "failed", {html404}, RecordWriteErrc::updateFailed, 1},
      {"PocketBase's 403 (a token it no longer takes)", "failed",
       {FakeAnswer::json(403, R"({"data":{},"message":"no","status":403})"), FakeAnswer::json(200, R"({"token":"t2"})"),
        FakeAnswer::json(403, R"({"data":{},"message":"no","status":403})")},
       RecordWriteErrc::updateFailed, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setDefault(FakeAnswer::json(200, "{}"));
    const auto before = server_.requestCount();
    for (auto answer : c.answers) server_.push(std::move(answer));
    auto result = upsert(report(c.status));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    EXPECT_EQ(server_.requestCount() - before, c.requests);
  }
}

// Where the collection names its records, a create that timed out may have been carried out:
// its repeat looks the random_id up first and writes nothing more when the record is there.
TEST_F(RecordWritesTest, ARepeatedCreateOfStoreNamedRecordsLooksUpFirst) {
  ids_.refuse("400 Bad Request: an id of its own");
  const std::string lookup =
      std::string(kRecords) + "?filter=random_id%3D%27rid-1%27&fields=id,created&perPage=1&skipTotal=1";
  server_.push(FakeAnswer::json(200, R"({"items":[{"id":"abc123","created":"2027-01-03 08:00:00.000Z"}]})"));
  auto again = run(UpsertTelemetry(store_.pb(), ids_, base::Context::background(), report("installing"),
                                   WriteTry::repeat));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->created, "2027-01-03 08:00:00.000Z");
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 1u) << "the lookup alone";
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, lookup);

  // Not there: the create follows. A first try creates at once.
  server_.push(FakeAnswer::json(200, R"({"items":[]})"));
  ASSERT_TRUE(run(UpsertTelemetry(store_.pb(), ids_, base::Context::background(), report("installing"),
                                  WriteTry::repeat)));
  ASSERT_TRUE(upsert(report("installing")));
  seen = storeRequests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body.find(R"("id":)"), std::string::npos) << "the store names it";
}

TEST_F(RecordWritesTest, DeadlineOfTheContextBoundsTheWholeUpsert) {
  // Queued behind the token, so the sign-in succeeds and the update is the request left waiting.
  server_.push(FakeAnswer::hang());
  auto started = std::chrono::steady_clock::now();
  auto result = upsert(report("failed"), base::Context::background().withTimeout(300ms));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, boost::beast::error::timeout) << result.error().message;
  // The message names the request that was cut off, which shows that the deadline struck the
  // update and not the sign-in.
  EXPECT_EQ(result.error().message.rfind("PATCH ", 0), 0u) << result.error().message;
  // Leaves a slow machine ample room above 300 ms and still stays well under the 5 s passed to
  // connect.
  EXPECT_LT(elapsed, 2s);
}

}  // namespace
}  // namespace quellhaven::store

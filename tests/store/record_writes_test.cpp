// Record writes against the scripted loopback store: the exact requests sent for create,
// lookup and update, the create-or-update decision, and every failure message with its cause.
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

constexpr std::string_view kRecords = "/api/collections/telemetry/records";

FakeAnswer tokenAnswer() { return FakeAnswer::json(200, R"({"token":"tok"})"); }

TelemetryOut report(std::string status, std::string randomID = "rid-1") {
  TelemetryOut out;
  out.RandomID = std::move(randomID);
  out.Type = "lxc";
  out.NSAPP = "nginx";
  out.DiskSize = 8;
  out.Error = status == "failed" ? "boom" : "";
  out.ExitCode = status == "failed" ? 3 : 0;
  out.Status = std::move(status);
  return out;
}

class RecordWritesTest : public ::testing::Test {
 protected:
  RecordWritesTest() {
    store_.connect(testing::StoreUnderTest::settingsFor(server_.baseURL()), 5s);
    server_.push(tokenAnswer());
  }
  ~RecordWritesTest() override { store_.disconnect(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto result = store_.run(std::move(op));
    if (!result) throw std::runtime_error("operation did not finish");
    return std::move(*result);
  }

  base::Result<void> upsert(TelemetryOut out, base::Context context = base::Context::background()) {
    return run(UpsertTelemetry(store_.pb(), context, std::move(out)));
  }

  // The requests after the sign-in.
  std::vector<testing::RecordedRequest> storeRequests() {
    auto all = server_.requests();
    if (!all.empty()) all.erase(all.begin());
    return all;
  }

  testing::StoreUnderTest store_;
  FakeHttpServer server_;
};

TEST_F(RecordWritesTest, InstallingCreatesWithoutLookup) {
  ASSERT_TRUE(upsert(report("installing")));
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kRecords);
  EXPECT_EQ(seen[0].body, R"({"random_id":"rid-1","type":"lxc","nsapp":"nginx","status":"installing","disk_size":8})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(RecordWritesTest, FinalReportUpdatesTheRecordFound) {
  server_.push(FakeAnswer::json(200, R"({"items":[{"id":"abc123"},{"id":"other"}],"totalItems":2})"));
  ASSERT_TRUE(upsert(report("failed", "id with blanks&+#")));
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, std::string(kRecords) +
                                "?filter=random_id%3D%27id+with+blanks%26%2B%23%27&fields=id&perPage=1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].target, std::string(kRecords) + "/abc123");
  EXPECT_EQ(seen[1].body, R"({"status":"failed","error":"boom","exit_code":3})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

TEST_F(RecordWritesTest, SuccessUpdateWritesExitCodeZeroAndNoEmptyError) {
  server_.push(FakeAnswer::json(200, R"({"items":[{"id":"abc123"}]})"));
  ASSERT_TRUE(upsert(report("sucess")));
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, R"({"status":"sucess","exit_code":0})");
}

TEST_F(RecordWritesTest, FinalReportWithoutRecordCreatesIt) {
  for (const char* answer : {R"({"items":[],"totalItems":0})", R"({"totalItems":0})", "null"}) {
    server_.push(FakeAnswer::json(200, answer));
    ASSERT_TRUE(upsert(report("failed"))) << answer;
  }
  auto seen = storeRequests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i + 1].method, "POST");
    EXPECT_EQ(seen[i + 1].body,
              R"({"random_id":"rid-1","type":"lxc","nsapp":"nginx","status":"failed","disk_size":8,"error":"boom","exit_code":3})");
  }
}

TEST_F(RecordWritesTest, QuoteOrBackslashIsRefusedBeforeAnythingIsSent) {
  for (const char* id : {"it's", "back\\slash"}) {
    auto result = upsert(report("failed", id));
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().message, "cannot find record to update: random_id holds a quote or backslash");
    EXPECT_EQ(result.error().code, RecordWriteErrc::unsafeRandomID);
  }
  EXPECT_EQ(server_.requestCount(), 0u) << "not even a sign-in";
  // In an "installing" report the same value only travels inside the JSON body.
  ASSERT_TRUE(upsert(report("installing", "it's")));
  EXPECT_EQ(storeRequests().at(0).body.substr(0, 21), R"({"random_id":"it's",")");
}

TEST_F(RecordWritesTest, FailuresCarryTheirMessagesAndCauses) {
  ASSERT_TRUE(run(store_.pb().ensureAuth(base::Context::background())));
  std::string longBody = "  " + std::string(9000, 'x') + "  ";
  const struct {
    const char* name;
    std::string status;
    std::vector<FakeAnswer> answers;
    std::string message;
    boost::system::error_code code;
    std::size_t requests;  // after the sign-in
  } cases[] = {
      // Refused twice: once with the held token, once more after a fresh sign-in.
      {"lookup refused", "failed",
       {FakeAnswer::json(403, R"({"message":"no"})"), FakeAnswer::json(200, R"({"token":"tok-2"})"),
        FakeAnswer::json(403, R"({"message":"no"})")},
       "cannot find record to update: pocketbase search failed: 403 Forbidden", RecordWriteErrc::searchFailed, 3},
      {"lookup answer not JSON", "failed", {FakeAnswer::text(200, "<html>")}, "", {}, 1},
      {"lookup answer of the wrong shape", "failed", {FakeAnswer::json(200, R"({"items":{}})")},
       "cannot find record to update: pocketbase search answer: \"items\" is not an array",
       RecordWriteErrc::badLookupAnswer, 1},
      {"create refused", "installing", {FakeAnswer::json(400, "\n {\"message\":\"bad\"} \n")},
       "pocketbase create failed: 400 Bad Request: {\"message\":\"bad\"}", RecordWriteErrc::createFailed, 1},
      {"create refused with a long body", "installing", {FakeAnswer::text(500, longBody)},
       "pocketbase create failed: 500 Internal Server Error: " + std::string(8190, 'x'), RecordWriteErrc::createFailed, 1},
      {"update of a removed record", "failed",
       {FakeAnswer::json(200, R"({"items":[{"id":"gone"}]})"), FakeAnswer::json(404, R"({"message":"missing"})")},
       "pocketbase update failed: 404 Not Found: {\"message\":\"missing\"}", RecordWriteErrc::updateFailed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setDefault(FakeAnswer::json(200, "{}"));
    auto before = server_.requestCount();
    for (auto answer : c.answers) server_.push(std::move(answer));
    auto result = upsert(report(c.status));
    ASSERT_FALSE(result);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(result.error().code, c.code);
    } else {
      EXPECT_EQ(result.error().message.rfind("cannot find record to update: ", 0), 0u) << result.error().message;
      EXPECT_TRUE(result.error().code) << "the decoder's error is kept";
    }
    EXPECT_EQ(server_.requestCount() - before, c.requests) << "nothing follows a failed step";
  }
}

TEST_F(RecordWritesTest, DeadlineOfTheContextBoundsTheWholeUpsert) {
  server_.push(FakeAnswer::hang());
  auto started = std::chrono::steady_clock::now();
  auto result = upsert(report("failed"), base::Context::background().withTimeout(300ms));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, boost::beast::error::timeout) << result.error().message;
  EXPECT_EQ(result.error().message.rfind("cannot find record to update: GET ", 0), 0u) << result.error().message;
  EXPECT_LT(elapsed, 2s);
}

}  // namespace
}  // namespace quellhaven::store

// The batch form of queued reports and what the store's answers to it mean, and how a failed
// single write is judged (retry or refusal).
#include "spool/batch_request.hpp"

#include "spool/delivery.hpp"
#include "store/record_ids.hpp"
#include "store/record_writes.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quellhaven::spool {
namespace {

namespace json = boost::json;

// Type and NSAPP are the same in each report, so the tests vary only the random id and the status;
// fields not set here keep their defaults until a test fills them in. Both strings are taken by
// value and moved into the result.
store::TelemetryOut report(std::string randomID, std::string status) {
  store::TelemetryOut out;
  out.RandomID = std::move(randomID);
  out.Type = "lxc";
  out.NSAPP = "nginx";
  out.Status = std::move(status);
  return out;
}

// The batch text is parsed back and compared as JSON values, so key order and spacing do not
// matter. Both entries are checked against one id computed from the random id, which lets the
// final report address its record without the create's answer.
TEST(BatchRequestTest, InstallingCreatesUnderTheDerivedIdAndAFinalReportPatchesIt) {
  store::TelemetryOut installing = report("inst-1", "installing");
  installing.CTType = 1;
  store::TelemetryOut final = report("inst-1", "failed");
  final.Error = "apt failed";
  final.ExitCode = 100;
  // The order matters: entry 0 of the batch is expected to be the create and entry 1 the patch of
  // the record it makes.
  const std::vector<store::TelemetryOut> reports{installing, final};
  json::value body = json::parse(batchBody(reports, "/api/collections/coll/records"));
  const json::array& requests = body.at("requests").as_array();
  // Fatal on a wrong count, because the checks below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  const std::string id = store::recordIdFor("inst-1");

  EXPECT_EQ(requests[0].at("method"), "POST");
  EXPECT_EQ(requests[0].at("url"), "/api/collections/coll/records");
  EXPECT_EQ(requests[0].at("body").at("id"), json::value(id));
  EXPECT_EQ(requests[0].at("body").at("ct_type"), 1);
  EXPECT_EQ(requests[0].at("body").at("status"), "installing");

  // The whole body is compared, not single keys: the final report also carries the "lxc" type and
  // the "nginx" app from report(), and either one turning up in the patch would fail the test.
  EXPECT_EQ(requests[1].at("method"), "PATCH");
  EXPECT_EQ(requests[1].at("url"), json::value("/api/collections/coll/records/" + id));
  // Only what a final report changes: the record keeps what its "installing" report wrote.
  EXPECT_EQ(requests[1].at("body"), json::parse(R"({"status":"failed","error":"apt failed","exit_code":100})"));
}

// Wraps one item's answer in the 400 that fails the whole batch. The index becomes an object key,
// so failedAt(1, kIdTaken) puts kIdTaken under data.requests."1".response. `response` is pasted in
// unquoted and must be valid JSON itself.
std::string failedAt(int index, std::string_view response) {
  return R"({"status":400,"message":"Batch transaction failed.","data":{"requests":{")" + std::to_string(index) +
         R"(":{"code":"batch_request_failed","message":"Batch request failed.","response":)" + std::string(response) +
         "}}}}";
}

// The refusal of a create whose id is in use. Since ids derive from the random id, for an
// "installing" report it means that the installation already has its record.
constexpr std::string_view kIdTaken =
    R"({"status":400,"message":"Failed to create record.","data":{"id":{"code":"validation_not_unique","message":"Value must be unique."}}})";
// Serves both as one item's answer inside a failed batch and as the answer to the batch request
// itself; the two are read differently, as itemFailed and as unusable.
constexpr std::string_view kNotFound = R"({"status":404,"message":"The requested resource wasn't found.","data":{}})";

// The reading depends on the reports as well as on the answer: the same kIdTaken counts as already
// stored at index 1, an "installing" report, but not at index 2, a final one.
TEST(BatchRequestTest, AnswersReadAsStoredRetryUnusableOrTheFailingItem) {
  // Positions 0 and 1 are creates and 2 is a final update, which the failing indexes below rely
  // on. Filling up to 25 reports puts index 20 inside the batch and leaves 27 outside it.
  std::vector<store::TelemetryOut> reports{report("a", "installing"), report("b", "installing"),
                                           report("b", "sucess")};
  while (reports.size() < 25) reports.push_back(report("c" + std::to_string(reports.size()), "installing"));
  using Kind = BatchAttempt::Kind;
  const struct {
    const char* name;
    unsigned status;
    std::string body;
    Kind kind;
    // Stays 0 where the answer names no usable item. A rate limit can have either form: 0 when the
    // whole request got 429, 20 when that item did.
    std::size_t index;
    bool alreadyStored;
  } cases[] = {
      {"every item stored", 200, R"([{"status":200},{"status":200},{"status":200}])", Kind::stored, 0, false},
      {"an installing create whose record exists", 400, failedAt(1, kIdTaken), Kind::itemFailed, 1, true},
      {"a final update of a missing record", 400, failedAt(2, kNotFound), Kind::itemFailed, 2, false},
      {"a final report never counts as stored", 400, failedAt(2, kIdTaken), Kind::itemFailed, 2, false},
      {"an index past the batch", 400, failedAt(27, kNotFound), Kind::unusable, 0, false},
      {"no failing item named", 400, R"({"status":400,"message":"Invalid batch request data.","data":{}})",
       Kind::unusable, 0, false},
      {"batches switched off", 403, R"({"status":403,"message":"Batch requests are not allowed.","data":{}})",
       Kind::unusable, 0, false},
      {"no batch route", 404, std::string(kNotFound), Kind::unusable, 0, false},
      {"the store fails", 500, "{}", Kind::retry, 0, false},
      {"the store is unavailable", 503, "", Kind::retry, 0, false},
      {"rate limited", 429, R"({"status":429,"message":"Too Many Requests."})", Kind::rateLimited, 0, false},
      // PocketBase counts each item against its limits; the 21st create of a batch meets them.
      {"an item rate limited", 400, failedAt(20, R"({"data":{},"message":"Too Many Requests.","status":429})"),
       Kind::rateLimited, 20, false},
      {"the token was refused", 401, "{}", Kind::retry, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 200 answer in the table lists three results for these 25 reports and is still expected
    // to read as stored, so the length of the list does not decide the kind.
    BatchAttempt attempt = readBatchAnswer(c.status, c.body, reports);
    EXPECT_EQ(attempt.kind, c.kind);
    EXPECT_EQ(attempt.index, c.index);
    EXPECT_EQ(attempt.alreadyStored, c.alreadyStored);
    // Only the start is fixed: the status number must lead the text even when the body is empty,
    // as in the 503 case.
    EXPECT_TRUE(attempt.answer.starts_with(std::to_string(c.status))) << attempt.answer;
  }
}

// Created times are matched to reports by position and kept as the text the store sent. The third
// result has no body, so its place holds an empty string instead of being dropped, which would
// shift later entries.
TEST(BatchRequestTest, AStoredBatchGivesEachItemsCreated) {
  const std::vector<store::TelemetryOut> reports{report("a", "installing"), report("b", "sucess"),
                                                 report("c", "failed")};
  // The first time is later than the second, so a result sorted by time would not match the
  // expected list.
  const std::string body =
      R"([{"body":{"id":"x","created":"2027-01-03 00:00:00.001Z"},"status":200},)"
      R"({"body":{"id":"y","created":"2027-01-02 23:59:59.999Z"},"status":200},{"status":200}])";
  BatchAttempt attempt = readBatchAnswer(200, body, reports);
  ASSERT_EQ(attempt.kind, BatchAttempt::Kind::stored);
  EXPECT_EQ(attempt.created,
            (std::vector<std::string>{"2027-01-03 00:00:00.001Z", "2027-01-02 23:59:59.999Z", ""}));
  // An answer that is no list still stores the batch; it only names no record.
  EXPECT_EQ(readBatchAnswer(200, "<html>", reports).created, (std::vector<std::string>(3)));
}

// The error code alone does not settle the verdict: under createFailed, a 503, a 403 and a proxy's
// 400 page are retried while a 413 is refused, so the status in the message counts too. With the
// code `refused`, the 400 and the 404 are both final.
TEST(DeliveryTest, FailedWritesAreRetriedUnlessTheStoreRefusedTheReport) {
  using store::RecordWriteErrc;
  const struct {
    const char* name;
    base::Error error;
    Verdict verdict;
    // Defaults to false so that most rows can leave it out. The two collectionMissing rows carry
    // the same error and differ only in this flag, which turns the verdict from refused to retry.
    bool collectionWrittenLately = false;
  } cases[] = {
      {"connection refused", base::Error::fromCode(boost::asio::error::connection_refused), Verdict::retry},
      {"time-out", base::Error{"pocketbase request timed out", boost::asio::error::timed_out}, Verdict::retry},
      {"sign-in refused", base::Error{"pocketbase auth failed: 400 Bad Request: {}", {}}, Verdict::retry},
      {"create answered 503",
       base::Error{"pocketbase create failed: 503 Service Unavailable: ", RecordWriteErrc::createFailed}, Verdict::retry},
      {"update answered 429", base::Error{"pocketbase update failed: 429 Too Many Requests: {}", RecordWriteErrc::updateFailed},
       Verdict::retry},
      {"create answered 403", base::Error{"pocketbase create failed: 403 Forbidden: {}", RecordWriteErrc::createFailed},
       Verdict::retry},
      {"lookup answered 500",
       base::Error{"cannot find record to update: pocketbase search failed: 500 Internal Server Error",
                   RecordWriteErrc::searchFailed},
       Verdict::retry},
      {"create refused 400 by PocketBase",
       base::Error{"pocketbase create failed: 400 Bad Request: {\"data\":{\"nsapp\":{}}}", RecordWriteErrc::refused},
       Verdict::refused},
      {"update refused 404 by PocketBase", base::Error{"pocketbase update failed: 404 Not Found: {}", RecordWriteErrc::refused},
       Verdict::refused},
      // The same statuses from a proxy (its page instead of PocketBase's JSON), a redeploy say.
      {"create answered 400 by another", base::Error{"pocketbase create failed: 400 Bad Request: <html>", RecordWriteErrc::createFailed},
       Verdict::retry},
      {"update answered 404 by another", base::Error{"pocketbase update failed: 404 Not Found: <html>", RecordWriteErrc::updateFailed},
       Verdict::retry},
      {"lookup answered 404 by another",
       base::Error{"cannot find record to update: pocketbase search failed: 404 Not Found", RecordWriteErrc::searchFailed},
       Verdict::retry},
      {"a collection missing that never took a write",
       base::Error{"pocketbase create failed: 404 Not Found: {}", RecordWriteErrc::collectionMissing}, Verdict::refused},
      {"a collection missing that took a write lately",
       base::Error{"pocketbase create failed: 404 Not Found: {}", RecordWriteErrc::collectionMissing}, Verdict::retry,
       true},
      {"create refused 413, status without reason",
       base::Error{"pocketbase create failed: 413: too large", RecordWriteErrc::createFailed}, Verdict::refused},
      {"a lookup answer that is not the store's",
       base::Error{"cannot find record to update: pocketbase search answer: not an object", RecordWriteErrc::badLookupAnswer},
       Verdict::retry},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the check below is not fatal, so the remaining rows
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyFailure(c.error, c.collectionWrittenLately), c.verdict);
  }
}

}  // namespace
}  // namespace quellhaven::spool

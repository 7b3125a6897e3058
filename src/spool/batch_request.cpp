// Building a batch of queued reports and reading PocketBase's answer to it.
#include "spool/batch_request.hpp"

#include "base/json_writer.hpp"
#include "store/answer_text.hpp"
#include "store/json_answer.hpp"
#include "store/record_ids.hpp"
#include "store/record_writes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <charconv>

namespace quellhaven::spool {
namespace {

// Enough of a refused batch's answer to tell the operator what happened.
constexpr std::size_t kAnswerExcerptBytes = 2048;

// Null passes straight through, as does a member that is absent or not an object, so calls can be
// nested along a path and only the last result needs a check.
const boost::json::object* objectAt(const boost::json::object* object, std::string_view key) {
  const boost::json::value* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_object() : nullptr;
}

}  // namespace

std::string batchBody(std::span<const store::TelemetryOut> reports, std::string_view recordsPath) {
  base::JsonWriter json;
  json.beginObject().key("requests").beginArray();
  for (const store::TelemetryOut& report : reports) {
    // Derived from the report's random_id alone, so a later status report reaches the record that
    // its "installing" report created without a lookup.
    const std::string id = store::recordIdFor(report.RandomID);
    json.beginObject();
    if (report.Status == "installing") {
      // The record is already serialised JSON, so it goes in raw; as a string member it would be
      // quoted and escaped.
      json.member("method", "POST").member("url", recordsPath).key("body").raw(store::telemetryJson(report, id));
    } else {
      json.member("method", "PATCH")
          .member("url", fmt::format("{}/{}", recordsPath, id))
          .key("body")
          .raw(store::statusUpdateJson(store::TelemetryStatusUpdate{report.Status, report.Error, report.ExitCode}));
    }
    json.endObject();
  }
  json.endArray().endObject();
  return std::move(json).finish();
}

BatchAttempt readBatchAnswer(unsigned status, std::string_view body, std::span<const store::TelemetryOut> reports) {
  BatchAttempt attempt;
  attempt.answer = fmt::format("{}: {}", status, store::answerExcerpt(body, kAnswerExcerptBytes));
  if (status >= 200 && status <= 299) {
    // The status alone decides that the batch was stored. A body that cannot be read only leaves
    // the created entries empty, since sending stored reports again would gain nothing.
    attempt.kind = BatchAttempt::Kind::stored;
    // [{"status":200,"body":{...the record...}}, ...] in request order.
    attempt.created.resize(reports.size());
    auto parsed = store::parseFirstJsonValue(body);
    const boost::json::array* items = parsed ? parsed->if_array() : nullptr;
    // Bounded by both sizes, because the answer may hold fewer or more items than were sent. Items
    // are matched to reports by position, and an odd item is skipped without shifting the ones
    // after it.
    for (std::size_t i = 0; items != nullptr && i < items->size() && i < reports.size(); ++i) {
      const boost::json::object* item = (*items)[i].if_object();
      const boost::json::value* record = item ? item->if_contains("body") : nullptr;
      if (record) attempt.created[i] = store::recordCreated(*record);
    }
    return attempt;
  }
  if (status == 429) {
    attempt.kind = BatchAttempt::Kind::rateLimited;
    return attempt;
  }
  if (status >= 500 || status == 408 || status == 401) {
    attempt.kind = BatchAttempt::Kind::retry;
    return attempt;
  }
  // From here on this is the default: each early return below leaves the batch unusable, and only
  // a 400 that clearly names one sent item changes it.
  attempt.kind = BatchAttempt::Kind::unusable;
  if (status != 400) return attempt;
  // {"data":{"requests":{"<index>":{"code":"batch_request_failed","response":{...}}}}}
  auto parsed = store::parseFirstJsonValue(body);
  if (!parsed) return attempt;
  const boost::json::object* requests = objectAt(objectAt(parsed->if_object(), "data"), "requests");
  // With no entry or several there is no single item to blame, so the answer is not read as an
  // item failure.
  if (requests == nullptr || requests->size() != 1) return attempt;
  const auto& [key, item] = *requests->begin();
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
  // The key must be a whole number within the batch: for two reports "1" is taken, while "2" and
  // "1x" are not. This also keeps the lookup in reports below within bounds.
  if (ec != std::errc() || end != key.data() + key.size() || index >= reports.size()) return attempt;
  attempt.kind = BatchAttempt::Kind::itemFailed;
  // Set before the rate-limit check, so that a rateLimited result also says which item was
  // refused.
  attempt.index = index;
  const boost::json::object* response = objectAt(item.if_object(), "response");
  const boost::json::value* itemStatus = response ? response->if_contains("status") : nullptr;
  if (itemStatus && itemStatus->is_int64() && itemStatus->get_int64() == 429) {
    attempt.kind = BatchAttempt::Kind::rateLimited;
    return attempt;
  }
  const boost::json::object* idError = objectAt(objectAt(response, "data"), "id");
  const boost::json::value* code = idError ? idError->if_contains("code") : nullptr;
  // Only a create can find its own record already there. The same code on a status update, or
  // another error on the id, leaves this false and the item counts as an ordinary failure.
  attempt.alreadyStored = reports[index].Status == "installing" && code && code->is_string() &&
                          code->get_string() == "validation_not_unique";
  return attempt;
}

}  // namespace quellhaven::spool

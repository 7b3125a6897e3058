// Queued reports to the store: the upsert of one, or a batch of up to 50.
#include "spool/store_delivery.hpp"

#include "ingest/telemetry_in.hpp"
#include "spool/batch_request.hpp"
#include "store/record_writes.hpp"

namespace quellhaven::spool {
namespace {

namespace asio = boost::asio;

// Both delivery paths decode here, so an unreadable entry gives the same error text alone or in a
// batch.
base::Result<store::TelemetryOut> decodeQueued(const SpoolEntry& entry) {
  auto decoded = ingest::decodeTelemetry(entry.report);
  if (!decoded) return decoded.error().wrapped("queued report unreadable");
  return ingest::toTelemetryOut(std::move(*decoded));
}

}  // namespace

StoreDelivery::StoreDelivery(store::PBClient& store, store::RecordIds& ids, std::chrono::nanoseconds timeout,
                             bool batches, base::Logger& log, std::chrono::milliseconds batchRetryInterval, Clock clock,
                             std::chrono::nanoseconds unboundedTimeout)
    : store_(store),
      ids_(ids),
      timeout_(timeout > std::chrono::nanoseconds::zero() ? timeout : unboundedTimeout),
      batches_(batches),
      log_(log),
      batchRetryInterval_(batchRetryInterval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      batchCap_(kBatchSize) {}

// The time starts running at this call, so it is made right at each request: decoding before it
// costs the attempt nothing. The background context ties the request to no caller's deadline.
base::Context StoreDelivery::attemptContext() const {
  return base::Context::background().withTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(timeout_));
}

// A default lastWritten_ means nothing has been stored yet. It needs its own test, since a steady
// clock may start near zero and the difference alone could then look recent.
bool StoreDelivery::collectionWrittenLately() const {
  return lastWritten_ != std::chrono::steady_clock::time_point{} &&
         clock_() - lastWritten_ < timeouts::kCollectionRecentlyWritten;
}

// Worked out afresh on each call, so batches resume by themselves once the clock reaches
// noBatchesUntil_; no timer or reset is involved.
std::size_t StoreDelivery::batchLimit() const {
  if (!batches_ || !ids_.derived() || clock_() < noBatchesUntil_) return 0;
  return batchCap_;
}

asio::awaitable<Attempt> StoreDelivery::deliverOne(const SpoolEntry& entry, store::WriteTry attempt) {
  auto report = decodeQueued(entry);
  if (!report) co_return Attempt{Verdict::refused, report.error().message};
  auto stored = co_await store::UpsertTelemetry(store_, ids_, attemptContext(), std::move(*report), attempt);
  if (stored) {
    lastWritten_ = clock_();
    co_return Attempt{Verdict::delivered, {}, false, std::move(stored->created)};
  }
  // A failure leaves lastWritten_ alone, so the classification rests on earlier successes, from
  // deliverOne() or deliverBatch() alike.
  const Verdict verdict = classifyFailure(stored.error(), collectionWrittenLately());
  // The status is read back out of the error's text, so the wording of store errors matters here.
  // A 429 under any verdict but retry is not marked as rate limited.
  co_return Attempt{verdict, stored.error().message,
                    verdict == Verdict::retry && answerStatus(stored.error().message) == 429};
}

// Decodes every entry before sending anything, so an unreadable one costs no request. Reports keep
// the order of the entries, which lets an index in the answer name the entry at the same position.
asio::awaitable<BatchAttempt> StoreDelivery::deliverBatch(const std::vector<const SpoolEntry*>& entries) {
  std::vector<store::TelemetryOut> reports;
  reports.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto report = decodeQueued(*entries[i]);
    if (!report) {
      // Goes alone, and is refused there.
      BatchAttempt attempt;
      attempt.kind = BatchAttempt::Kind::itemFailed;
      attempt.index = i;
      attempt.answer = report.error().message;
      co_return attempt;
    }
    reports.push_back(std::move(*report));
  }
  store::HttpRequest request;
  request.method = boost::beast::http::verb::post;
  request.target = std::string(kBatchPath);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = batchBody(reports, store_.recordsPath());
  auto answer = co_await store_.sendAuthorized(attemptContext(), std::move(request));
  // Without an answer nothing is known about batch support, so the pause and the cap stay
  // unchanged.
  if (!answer) {
    BatchAttempt attempt;
    attempt.kind = BatchAttempt::Kind::retry;
    attempt.answer = answer.error().message;
    co_return attempt;
  }
  BatchAttempt attempt = readBatchAnswer(answer->status, answer->body, reports);
  if (attempt.kind == BatchAttempt::Kind::unusable) {
    // From here batchLimit() returns 0 until the interval has passed; with the default, a refusal
    // at 12:00 keeps batches off until 12:10.
    noBatchesUntil_ = clock_() + batchRetryInterval_;
    // The flag outlasts the pause: repeated refusals stay silent until a stored batch clears it.
    if (!batchesOffLogged_) {
      batchesOffLogged_ = true;
      log_.print("WARN: the store takes no batches ({}): reports go one request each, and a batch is tried again "
                 "every {} s",
                 attempt.answer, std::chrono::duration_cast<std::chrono::seconds>(batchRetryInterval_).count());
    }
  } else if (attempt.kind == BatchAttempt::Kind::stored) {
    lastWritten_ = clock_();
    if (batchesOffLogged_) {
      batchesOffLogged_ = false;
      log_.print("INFO: the store takes batches again");
    }
  } else if (attempt.kind == BatchAttempt::Kind::rateLimited && attempt.index > 0 && attempt.index < batchCap_) {
    // PocketBase counts each item against its limits: what passed once fits in a window.
    batchCap_ = attempt.index;
    // The index counts from 0: a refusal at index 20 means 20 items passed, so a cap of 50 drops
    // to 20 and the log names item 21. Index 0 is left out above, as a cap of 0 would read as
    // batches off. Nothing here raises the cap again.
    log_.print("WARN: the store's rate limiter refused item {} of a batch: batches now hold at most {} reports "
               "(exempt the service from PocketBase's rate limits to lift this)",
               attempt.index + 1, batchCap_);
  }
  co_return attempt;
}

}  // namespace quellhaven::spool

// StoreDelivery: the spool's reports written to PocketBase, one upsert each or in batches
// (PB_BATCH). Used by the Spool's worker; safe on one executor.
#pragma once

#include "base/logger.hpp"
#include "base/timeouts.hpp"
#include "spool/delivery.hpp"
#include "store/pb_client.hpp"
#include "store/record_ids.hpp"

#include <chrono>
#include <functional>

namespace quellhaven::spool {

// How long a store that took no batch is left without one before the next try: rare enough
// that a server with batches off costs one refused request per interval, soon enough that
// turning them on there takes effect without a restart.
inline constexpr std::chrono::milliseconds kBatchRetryInterval = std::chrono::minutes(10);

class StoreDelivery : public Delivery {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Each attempt (an upsert, or one batch request) is bounded by `timeout`, or by
  // `unboundedTimeout` when that is not positive (UPSTREAM_TIMEOUT_MS=0 leaves the service's
  // other requests unbounded, never the worker's). References must outlive the delivery.
  StoreDelivery(store::PBClient& store, store::RecordIds& ids, std::chrono::nanoseconds timeout, bool batches,
                base::Logger& log, std::chrono::milliseconds batchRetryInterval = kBatchRetryInterval,
                Clock clock = {}, std::chrono::nanoseconds unboundedTimeout = timeouts::kSpoolDelivery);

  // store::UpsertTelemetry; failures classified by classifyFailure (a 429 marked rateLimited; a
  // collection that took a delivery within timeouts::kCollectionRecentlyWritten counts as
  // written lately). A queued report that no longer decodes is refused.
  boost::asio::awaitable<Attempt> deliverOne(const SpoolEntry& entry, store::WriteTry attempt) override;
  // One POST /api/batch (batchBody); transport failures are retried. A store that takes no
  // batch (unusable) gets none for `batchRetryInterval`, logged once; a batch whose item at
  // index N > 0 the rate limiter refused makes later batches hold at most N writes.
  boost::asio::awaitable<BatchAttempt> deliverBatch(const std::vector<const SpoolEntry*>& entries) override;
  // With batches on while the collection takes derived ids and the store takes batches: the
  // most a batch may hold (kBatchSize, or less after the rate limiter cut one); else 0.
  std::size_t batchLimit() const override;
  std::chrono::steady_clock::time_point notBefore() const override { return store_.notBefore(); }

 private:
  base::Context attemptContext() const;
  bool collectionWrittenLately() const;

  store::PBClient& store_;
  store::RecordIds& ids_;
  std::chrono::nanoseconds timeout_;
  bool batches_;
  base::Logger& log_;
  std::chrono::milliseconds batchRetryInterval_;
  Clock clock_;
  std::chrono::steady_clock::time_point noBatchesUntil_{};
  bool batchesOffLogged_ = false;
  std::size_t batchCap_;
  std::chrono::steady_clock::time_point lastWritten_{};  // of the last delivery stored
};

}  // namespace quellhaven::spool

// StoreDelivery: the spool's reports written to PocketBase, one upsert each or in batches
// (PB_BATCH). Used by the Spool's worker; safe on one executor.
#pragma once

#include "spool/delivery.hpp"
#include "store/pb_client.hpp"
#include "store/record_ids.hpp"

#include <chrono>

namespace quellhaven::spool {

class StoreDelivery : public Delivery {
 public:
  // Each attempt (an upsert, or one batch request) is bounded by `timeout` (none when not
  // positive: then only the HTTP client's own). References must outlive the delivery.
  StoreDelivery(store::PBClient& store, store::RecordIds& ids, std::chrono::nanoseconds timeout, bool batches);

  // store::UpsertTelemetry; failures classified by classifyFailure. A queued report that no
  // longer decodes is refused.
  boost::asio::awaitable<Attempt> deliverOne(const SpoolEntry& entry) override;
  // One POST /api/batch (batchBody); transport failures are retried.
  boost::asio::awaitable<BatchAttempt> deliverBatch(const std::vector<const SpoolEntry*>& entries) override;
  // kBatchSize with batches on while the collection takes derived ids; else 0.
  std::size_t batchLimit() const override;

 private:
  base::Context attemptContext() const;

  store::PBClient& store_;
  store::RecordIds& ids_;
  std::chrono::nanoseconds timeout_;
  bool batches_;
};

}  // namespace quellhaven::spool

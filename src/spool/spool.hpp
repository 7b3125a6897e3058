// Spool: the opt-in durable intake (SPOOL_DIR). Accepted reports go to the queue on disk and
// are answered 202 once flushed; a worker delivers them to the store. Built by the assembly,
// stopped by main's drain.
#pragma once

#include "base/logger.hpp"
#include "http/message.hpp"
#include "spool/spool_store.hpp"
#include "spool/spool_worker.hpp"
#include "spool/store_delivery.hpp"
#include "store/pb_client.hpp"
#include "store/record_ids.hpp"
#include "store/telemetry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quellhaven::spool {

// SPOOL_DIR, SPOOL_MAX_BYTES, PB_BATCH and the bound of each delivery (UPSTREAM_TIMEOUT_MS).
struct SpoolSettings {
  std::string Dir;  // empty: no spool
  std::int64_t MaxBytes = 0;
  bool Batch = false;
  std::chrono::nanoseconds DeliveryTimeout{};
};

// The seconds a refused sender is asked to wait (Retry-After).
inline constexpr int kRetryAfterSeconds = 30;

class Spool {
 public:
  // Opens the folder (SpoolStore::open's failures) and logs "INFO: spool on in <dir>: N
  // reports queued (B bytes, oldest S s), D dead letters; files F bytes of SPOOL_MAX_BYTES M,
  // H bytes of free disk kept, batches on|off".
  static base::Result<std::unique_ptr<Spool>> open(const SpoolSettings& settings, base::Logger& log);

  // Starts delivering to `store` on `executor`; `recordWritten` (when set) hears of each
  // delivered report's record "created", on `executor`. References must outlive the spool.
  void start(store::PBClient& store, store::RecordIds& ids, boost::asio::any_io_executor executor,
             RecordWritten recordWritten = {});

  // The /telemetry intake: 202 "accepted" once the report is on disk; 503 "spool full" when
  // the queue holds SPOOL_MAX_BYTES, or 503 "spool unavailable" when the write failed, both
  // with Retry-After. Safe from any thread.
  boost::asio::awaitable<http::Response> accept(store::TelemetryOut report);

  // Ends delivery after the round under way, then closes the queue (its log folded into
  // spool.db); reports accepted afterwards are answered 503 "spool unavailable". Call on the
  // executor given to start().
  boost::asio::awaitable<void> stop();

  // The spool's lines for /metrics: pending reports, the oldest one's age, dead letters, the
  // bytes counted against SPOOL_MAX_BYTES.
  std::string metricsText() const;

  SpoolStore& store() { return *store_; }

 private:
  Spool(SpoolSettings settings, base::Logger& log, std::unique_ptr<SpoolStore> store);

  SpoolSettings settings_;
  base::Logger& log_;
  std::unique_ptr<SpoolStore> store_;
  std::unique_ptr<StoreDelivery> delivery_;
  std::unique_ptr<SpoolWorker> worker_;
};

// metricsText for `counts` at `nowMs` (Unix time, ms).
std::string spoolMetricsText(const SpoolCounts& counts, std::int64_t nowMs);

}  // namespace quellhaven::spool

// The spool assembled: its queue, the worker delivering it, the /telemetry intake and the
// /metrics lines.
#include "spool/spool.hpp"

#include "http/responses.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quellhaven::spool {
namespace {

namespace asio = boost::asio;
using http::beast_http::status;

// Wall-clock time, because it is compared with the receive times of queued reports, which can come
// from an earlier run of the process; a steady clock has no meaning across restarts.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double oldestSeconds(const SpoolCounts& counts, std::int64_t now) {
  if (counts.pending == 0 || counts.oldestReceivedMs == 0) return 0.0;
  // Held at 0 or above, since the wall clock may be set back after a report was received. A report
  // received 1500 ms ago gives 1.5.
  return static_cast<double>(std::max<std::int64_t>(0, now - counts.oldestReceivedMs)) / 1000.0;
}

// Both ways of turning a report away answer 503 with Retry-After, which tells the sender to come
// back later; only the text tells them apart.
http::Response refused(std::string_view message) {
  http::Response answer = http::textError(status::service_unavailable, message);
  answer.headers.set(http::beast_http::field::retry_after, std::to_string(kRetryAfterSeconds));
  return answer;
}

}  // namespace

base::Result<std::unique_ptr<Spool>> Spool::open(const SpoolSettings& settings, base::Logger& log) {
  auto store = SpoolStore::open(settings.Dir, settings.MaxBytes, log);
  if (!store) return store.error();
  // Read before the store is moved into the Spool below.
  SpoolCounts counts = (*store)->counts();
  // The values in force, as read: a setting that fell back to its default shows here.
  log.print("INFO: spool on in {}: {} reports queued ({} bytes, oldest {:.0f} s), {} dead letters; files {} bytes of "
            "SPOOL_MAX_BYTES {}, {} bytes of free disk kept, batches {}",
            settings.Dir, counts.pending, counts.pendingBytes, oldestSeconds(counts, nowMs()), counts.deadLetters,
            counts.diskBytes, settings.MaxBytes, (*store)->diskLimits().headroomBytes, settings.Batch ? "on" : "off");
  return std::unique_ptr<Spool>(new Spool(settings, log, std::move(*store)));
}

Spool::Spool(SpoolSettings settings, base::Logger& log, std::unique_ptr<SpoolStore> store)
    : settings_(std::move(settings)), log_(log), store_(std::move(store)) {}

// The order matters: the worker holds a reference to the delivery, so that is built first, and
// both callbacks are in place before the worker starts, so no write or append goes unnoticed.
void Spool::start(store::PBClient& store, store::RecordIds& ids, asio::any_io_executor executor,
                  RecordWritten recordWritten) {
  delivery_ = std::make_unique<StoreDelivery>(store, ids, settings_.DeliveryTimeout, settings_.Batch, log_);
  worker_ = std::make_unique<SpoolWorker>(*store_, *delivery_, log_, executor);
  worker_->setRecordWritten(std::move(recordWritten));
  // The callback holds a bare pointer to the worker, which worker_ owns; the worker must stay
  // alive as long as the store may still call it.
  store_->onAppended([worker = worker_.get()] { worker->notify(); });
  worker_->start();
}

asio::awaitable<http::Response> Spool::accept(store::TelemetryOut report) {
  // The id is copied, not moved out of the report: arguments are evaluated in no fixed order, so
  // moving it in the call below could empty it before telemetryJson reads it.
  std::string randomID = report.RandomID;
  switch (co_await store_->append(std::move(randomID), store::telemetryJson(report))) {
    case AppendOutcome::stored:
      // 202 is sent only once the append has come back as stored. It promises that the report is
      // queued, not that the store has taken it.
      co_return http::plainText(status::accepted, "accepted");
    case AppendOutcome::full:
      co_return refused("spool full");
    case AppendOutcome::failed:
      break;
  }
  co_return refused("spool unavailable");
}

asio::awaitable<void> Spool::stop() {
  // The worker is null when start() was never called. It has to stop before the store closes,
  // because it works on that store.
  if (worker_) co_await worker_->stop();
  // The process ends without destructors right after: the log is folded into spool.db here.
  co_await store_->close();
}

std::string Spool::metricsText() const { return spoolMetricsText(store_->counts(), nowMs()); }

// Counts and time come in as arguments, so the text depends on nothing else. The dead-letter
// counter is taken from deadLettered, not from the deadLetters figure that open() logs. The
// closing line break is part of the Prometheus text format, which requires one after the last
// line.
std::string spoolMetricsText(const SpoolCounts& counts, std::int64_t now) {
  return fmt::format(
      "# HELP quellhaven_spool_pending Reports accepted into the spool and not yet stored\n"
      "# TYPE quellhaven_spool_pending gauge\n"
      "quellhaven_spool_pending {}\n\n"
      "# HELP quellhaven_spool_oldest_seconds Age of the oldest report waiting in the spool\n"
      "# TYPE quellhaven_spool_oldest_seconds gauge\n"
      "quellhaven_spool_oldest_seconds {:.3f}\n\n"
      "# HELP quellhaven_spool_dead_letters_total Reports the store refused for good (kept in the dead letters when dead-lettered)\n"
      "# TYPE quellhaven_spool_dead_letters_total counter\n"
      "quellhaven_spool_dead_letters_total {}\n\n"
      "# HELP quellhaven_spool_disk_bytes Bytes of the spool's files counted against SPOOL_MAX_BYTES (pages in use and "
      "log)\n"
      "# TYPE quellhaven_spool_disk_bytes gauge\n"
      "quellhaven_spool_disk_bytes {}\n",
      counts.pending, oldestSeconds(counts, now), counts.deadLettered, counts.diskBytes);
}

}  // namespace quellhaven::spool

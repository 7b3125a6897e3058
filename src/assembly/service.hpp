// Service: the service's components built in start-up order from the configuration, and the
// one handler serving all its routes. Used by main.cpp and by the in-process tests.
#pragma once

#include "alerts/alerter.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "cache/cache.hpp"
#include "config/config.hpp"
#include "dashboard/records_export.hpp"
#include "dashboard/statistics_source.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "ingest/client_ip.hpp"
#include "ingest/rate_limiter.hpp"
#include "store/record_ids.hpp"
#include "ingest/shared_rate_limiter.hpp"
#include "metrics/service_metrics.hpp"
#include "spool/spool.hpp"
#include "store/http_client.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace quellhaven::assembly {

class Service {
 public:
  // Builds, in this order: the trusted proxies (only when TRUSTED_PROXIES_CIDR is not blank),
  // the spool (only when SPOOL_DIR is set; it logs what it holds and starts delivering once
  // the store client is built),
  // the store's HTTP client and PBClient, the rate limiter (and with RATE_LIMIT_REDIS its
  // shared form, which PINGs Redis and logs its choice), the response cache (which logs its
  // choice), the alerter (started at once; it logs when it stays off), and the routes behind
  // the security headers. Sends nothing to the store. Fails, before building anything else,
  // with "invalid TRUSTED_PROXIES_CIDR: <cause>", or with the spool's failure to open (its
  // folder locked by another process, say). The settings are copied; `log` and `tls`
  // must outlive the Service. `loops` are the event loops (at least one): store and Redis
  // connections are pooled per loop, each request using its own loop's; the background tasks
  // (sweeps, the alert monitor, the sign-in) run on the first.
  static base::Result<std::unique_ptr<Service>> build(const config::Config& config, base::Logger& log,
                                                      std::vector<boost::asio::any_io_executor> loops,
                                                      boost::asio::ssl::context& tls);
  static base::Result<std::unique_ptr<Service>> build(const config::Config& config, base::Logger& log,
                                                      boost::asio::any_io_executor executor,
                                                      boost::asio::ssl::context& tls);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Every route: /healthz, /, /dashboard, /metrics, /api/dashboard, /api/records, /api/alerts,
  // /api/alerts/test, the chart library and /telemetry, with the security headers. Valid
  // while the Service lives; safe from any thread.
  const http::Handler& handler() const { return handler_; }

  store::PBClient& store() { return pb_; }
  cache::Cache& cache() { return *cache_; }
  alerts::Alerter& alerter() { return alerter_; }
  ingest::RateLimiter& limiter() { return *limiter_; }
  ingest::SharedRateLimiter* sharedLimiter() { return sharedLimiter_.get(); }
  // The durable intake; null when SPOOL_DIR is empty.
  spool::Spool* spool() { return spool_.get(); }
  // The service's own metrics; null unless METRICS_SERVICE.
  metrics::ServiceMetrics* serviceMetrics() { return metrics_.get(); }
  // The trusted proxies; null when TRUSTED_PROXIES_CIDR is blank.
  const ingest::ProxyTrust* proxies() const { return proxies_ ? &*proxies_ : nullptr; }

 private:
  Service(const config::Config& config, base::Logger& log, const std::vector<boost::asio::any_io_executor>& loops,
          boost::asio::ssl::context& tls, std::optional<ingest::ProxyTrust> proxies,
          std::unique_ptr<spool::Spool> spool);

  // First, so that it outlives everything that reports to it (a sign-in may outlive even
  // the store client, holding it by its shared pointer). Null unless METRICS_SERVICE.
  std::shared_ptr<metrics::ServiceMetrics> metrics_;
  std::optional<ingest::ProxyTrust> proxies_;
  store::HttpClient storeHttp_;
  store::PBClient pb_;
  store::RecordIds recordIds_;
  std::unique_ptr<ingest::RateLimiter> limiter_;
  std::unique_ptr<ingest::SharedRateLimiter> sharedLimiter_;  // null unless RATE_LIMIT_REDIS
  std::unique_ptr<cache::Cache> cache_;
  // The statistics of /api/dashboard, /metrics and the monitor (STATS_MAX_RECORDS).
  dashboard::StatisticsSource statistics_;
  dashboard::ExportGate exports_;
  alerts::Alerter alerter_;
  http::Router router_;
  http::Handler handler_;
  // Last, so that it stops before what it delivers to goes away. Null unless SPOOL_DIR.
  std::unique_ptr<spool::Spool> spool_;
};

}  // namespace quellhaven::assembly

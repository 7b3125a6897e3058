// The service's components in start-up order, and its routes.
#include "assembly/service.hpp"
#include "base/timeouts.hpp"

#include "alerts/alert_config.hpp"
#include "alerts/alert_handlers.hpp"
#include "assembly/settings.hpp"
#include "base/utf8.hpp"
#include "dashboard/assets.hpp"
#include "dashboard/statistics_source.hpp"
#include "dashboard/local_days.hpp"
#include "dashboard/page_handler.hpp"
#include "dashboard/read_endpoints.hpp"
#include "health/health.hpp"
#include "http/descriptor_limit.hpp"
#include "http/responses.hpp"
#include "ingest/telemetry_handler.hpp"
#include "metrics/build_version.hpp"
#include "metrics/metrics_handlers.hpp"
#include "redis/redis_start.hpp"

#include <chrono>
#include <string>

namespace quellhaven::assembly {

namespace {

// Idle store connections are not counted in the connection cap; with a small descriptor limit
// a burst would otherwise leave enough of them behind that the next store connection cannot
// be opened.
store::HttpClientOptions storeConnectionOptions(std::size_t loops) {
  store::HttpClientOptions options;
  options.maxIdleConnections = http::idleUpstreamPerLoop(http::descriptorLimit(), loops);
  return options;
}

// The monitor reads the failure counts of the dashboard statistics straight from the store
// (never from the response cache); with per-application alerts on, the same fetch also lists
// every application's failures.
alerts::StatsSource storeStats(dashboard::StatisticsSource& statistics, bool perApp) {
  const auto appFailures = perApp ? dashboard::AppFailures::counted : dashboard::AppFailures::leftOut;
  return [&statistics, appFailures](const base::Context& context,
                                    int days) -> boost::asio::awaitable<base::Result<alerts::FailureCounts>> {
    auto window = co_await statistics.fetchWindow(context, days, appFailures);
    if (!window) co_return window.error();
    alerts::FailureCounts counts{window->Data.SuccessCount, window->Data.FailedCount, {}};
    counts.Apps.reserve(window->AppFailures.size());
    for (auto& app : window->AppFailures) {
      counts.Apps.push_back({std::move(app.App), app.FailedCount, app.TotalCount, std::move(app.TopPattern)});
    }
    co_return counts;
  };
}

// With RATE_LIMIT_REDIS (and limiting on), the limiter that keeps its windows in the Redis at
// REDIS_URL, falling back to `local` while Redis fails; null otherwise, or when the URL
// cannot be used at all. Logs its choice.
std::unique_ptr<ingest::SharedRateLimiter> sharedLimiterFrom(const config::Config& config,
                                                             const std::vector<boost::asio::any_io_executor>& loops,
                                                             ingest::RateLimiter& local, base::Logger& log) {
  if (!config.RateLimitRedis || config.RateLimitRPM <= 0) return nullptr;
  auto started = redis::startRedis(config.RedisURL, timeouts::kRedisStartPing);
  switch (started.problem) {
    case redis::StartedRedis::Problem::invalidURL:
      log.line("WARN: invalid redis URL, using local rate limits: " + started.error.message);
      return nullptr;
    case redis::StartedRedis::Problem::unreachable:
      log.line("WARN: redis rate limit failed, using local rate limits: " + started.error.message);
      if (started.addresses.empty()) return nullptr;  // its host did not resolve: nothing to come back to
      break;
    case redis::StartedRedis::Problem::none:
      log.line("INFO: connected to Redis for rate limiting");
      break;
  }
  ingest::SharedRateLimitOptions options;
  options.rpm = config.RateLimitRPM;
  options.burst = config.RateBurst;
  redis::PipelineOptions pipeline;
  pipeline.batchTimeout = ingest::kSharedLimitTimeout;
  auto redis = std::make_unique<redis::RedisPipeline>(loops, std::move(started.endpoint), std::move(started.addresses),
                                                      pipeline);
  return std::make_unique<ingest::SharedRateLimiter>(std::move(redis), local, log, std::move(options),
                                                     started.problem == redis::StartedRedis::Problem::none);
}

// /metrics with the spool's lines after the statistics; a failed statistics read answers as
// it does without the spool.
// The route table's patterns, which the service's metrics count requests under.
std::vector<std::string> routePatterns() {
  return {"/healthz",     "/",          "/dashboard",       "/metrics", "/api/dashboard",
          "/api/records", "/api/records.csv", "/api/alerts", "/api/alerts/test", std::string(dashboard::chartLibraryPath()),
          "/telemetry"};
}

ingest::ReportIntake spoolIntake(spool::Spool& spool) {
  return [&spool](store::TelemetryOut report) { return spool.accept(std::move(report)); };
}

}  // namespace

base::Result<std::unique_ptr<Service>> Service::build(const config::Config& config, base::Logger& log,
                                                      boost::asio::any_io_executor executor,
                                                      boost::asio::ssl::context& tls) {
  return build(config, log, std::vector<boost::asio::any_io_executor>{std::move(executor)}, tls);
}

base::Result<std::unique_ptr<Service>> Service::build(const config::Config& config, base::Logger& log,
                                                      std::vector<boost::asio::any_io_executor> loops,
                                                      boost::asio::ssl::context& tls) {
  if (loops.empty()) return base::Error{"assembly: no event loop to run on", {}};
  // Trusted reverse proxies: only when the setting is not blank; a bad entry stops start-up.
  std::optional<ingest::ProxyTrust> proxies;
  if (!base::trimUnicodeSpace(config.TrustedProxiesRaw).empty()) {
    auto built = ingest::NewProxyTrust(config.TrustedProxiesCIDR);
    if (!built) return built.error().wrapped("invalid TRUSTED_PROXIES_CIDR");
    proxies.emplace(std::move(*built));
  }
  // The spool's folder lock is taken before anything else starts, so that a second process on
  // the same folder stops here.
  std::unique_ptr<spool::Spool> spool;
  if (!config.SpoolDir.empty()) {
    auto opened = spool::Spool::open(spoolSettingsFrom(config), log);
    if (!opened) return opened.error();
    spool = std::move(*opened);
  }
  return std::unique_ptr<Service>(new Service(config, log, loops, tls, std::move(proxies), std::move(spool)));
}

Service::Service(const config::Config& config, base::Logger& log,
                 const std::vector<boost::asio::any_io_executor>& loops, boost::asio::ssl::context& tls,
                 std::optional<ingest::ProxyTrust> proxies, std::unique_ptr<spool::Spool> spool)
    : proxies_(std::move(proxies)),
      storeHttp_(loops, tls, store::trimTrailingSlashes(config.PBBaseURL), config.RequestTimeout,
                 storeConnectionOptions(loops.size())),
      pb_(pbSettingsFrom(config), storeHttp_, [] { return std::chrono::steady_clock::now(); }),
      recordIds_(log),
      limiter_(ingest::NewRateLimiter(loops.front(), config.RateLimitRPM, config.RateBurst)),
      sharedLimiter_(sharedLimiterFrom(config, loops, *limiter_, log)),
      // Read side: the response cache (Redis or memory, logs its choice).
      cache_(cache::NewCache(loops, cache::CacheConfig{config.RedisURL, config.EnableRedis, config.CacheTTL}, log)),
      statistics_(pb_, config.StatsMaxRecords, log,
                  config.StatsDayTallies ? std::make_unique<dashboard::DayTallies>(
                                               pb_, *cache_, config.StatsMaxRecords, dayTallySettingsFrom(config), log)
                                         : nullptr),
      alerter_(alertConfigFrom(config), storeStats(statistics_, config.AlertAppFailureThreshold > 0), loops.front(), tls, log),
      spool_(std::move(spool)) {
  if (config.MetricsService) {
    metrics_ = std::make_shared<metrics::ServiceMetrics>(
        routePatterns(), loops.size(), [this] { return limiter_->size(); }, std::string(metrics::buildVersion()));
    pb_.setObserver(metrics_);
    cache_->setObserver(metrics_.get());
    limiter_->setObserver(metrics_.get());
    if (sharedLimiter_) sharedLimiter_->setObserver(metrics_.get());
    alerter_.setObserver(metrics_.get());
  }
  alerter_.Start();
  if (spool_) {
    // A report delivered late into a day already closed drops that day's tally (day tallies on).
    spool::RecordWritten written;
    if (auto* days = statistics_.dayTallies()) written = [days](std::string_view created) { days->recordChanged(created); };
    spool_->start(pb_, recordIds_, loops.front(), std::move(written));
  }

  router_.add("/healthz", health::healthHandler(pb_));
  router_.add("/", dashboard::pageHandler());
  router_.add("/dashboard", dashboard::dashboardRedirectHandler());
  http::Handler installations = dashboard::metricsHandler(statistics_, log);
  if (spool_) installations = dashboard::withOwnMetrics(std::move(installations), [this] { return spool_->metricsText(); });
  if (metrics_) installations = dashboard::withOwnMetrics(std::move(installations), [this] { return metrics_->render(); });
  router_.add("/metrics", std::move(installations));
  router_.add("/api/dashboard", dashboard::dashboardHandler(dashboardSettingsFrom(config), *cache_, statistics_, log));
  router_.add("/api/records", dashboard::recordsHandler(pb_, log, dashboard::localZoneName()));
  router_.add("/api/records.csv", dashboard::recordsExportHandler(pb_, exports_, log));
  router_.add("/api/alerts", alerts::alertsHandler(config.AlertEnabled, alerter_));
  router_.add("/api/alerts/test", alerts::testAlertHandler(alerter_));
  router_.add(std::string(dashboard::chartLibraryPath()), dashboard::chartLibraryHandler());
  ingest::IngestDeps ingest{ingestSettingsFrom(config), proxies_ ? &*proxies_ : nullptr, *limiter_,
                            sharedLimiter_.get(), pb_, recordIds_, log};
  if (auto* days = statistics_.dayTallies()) {
    ingest.recordWritten = [days](std::string_view created) { days->recordChanged(created); };
  }
  router_.add("/telemetry", spool_ ? ingest::telemetryHandler(std::move(ingest), spoolIntake(*spool_))
                                   : ingest::telemetryHandler(std::move(ingest)));
  handler_ = http::securityHeaders(metrics_ ? metrics::countRequests(router_.asHandler(), *metrics_)
                                             : router_.asHandler());
}

Service::~Service() = default;

}  // namespace quellhaven::assembly

// Start-up: load the configuration, build the components in order, register the routes
// behind the security headers, and serve until a fatal error or a termination signal.
#include "alerts/alert_config.hpp"
#include "alerts/alert_handlers.hpp"
#include "alerts/alerter.hpp"
#include "cache/cache.hpp"
#include "config/config.hpp"
#include "dashboard/assets.hpp"
#include "dashboard/fetch_dashboard.hpp"
#include "dashboard/page_handler.hpp"
#include "dashboard/read_endpoints.hpp"
#include "http/descriptor_limit.hpp"
#include "http/graceful_stop.hpp"
#include "health/health.hpp"
#include "base/logger.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "base/utf8.hpp"
#include "ingest/client_ip.hpp"
#include "ingest/rate_limiter.hpp"
#include "ingest/telemetry_handler.hpp"
#include "store/http_client.hpp"
#include "store/pb_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace quellhaven;

// The longest the read handlers may take (the dashboard's statistics fetch); a drain waits
// this long, or the store write's time-out when that is longer.
constexpr std::chrono::milliseconds kDrainBound{10000};

}  // namespace

int main() {
  base::Logger log;

  auto loaded = config::loadConfigFrom(config::processEnv());
  if (auto* missing = std::get_if<config::MissingEnv>(&loaded)) log.fatal("missing env " + missing->name);
  config::Config cfg = std::move(std::get<config::Config>(loaded));
  if (auto warning = config::fixAlertCheckInterval(cfg)) log.line(*warning);
  // Every connection takes a descriptor; the default soft limit (often 1024) is far below
  // what the system grants on request.
  if (auto raised = http::raiseDescriptorLimit(); !raised) log.line("WARN: " + raised.error().message);

  // Trusted reverse proxies: only when the setting is not blank; a bad entry stops start-up.
  std::optional<ingest::ProxyTrust> proxies;
  if (!base::trimUnicodeSpace(cfg.TrustedProxiesRaw).empty()) {
    auto built = ingest::NewProxyTrust(cfg.TrustedProxiesCIDR);
    if (!built) log.fatal("invalid TRUSTED_PROXIES_CIDR: " + built.error().message);
    proxies.emplace(std::move(*built));
  }

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));

  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(boost::asio::ssl::verify_peer);

  store::HttpClient storeHttp(io.get_executor(), tls, store::trimTrailingSlashes(cfg.PBBaseURL), cfg.RequestTimeout);
  store::PBClient pb(cfg, storeHttp, [] { return std::chrono::steady_clock::now(); });
  auto limiter = ingest::NewRateLimiter(io.get_executor(), cfg.RateLimitRPM, cfg.RateBurst);

  // Read side: the response cache (Redis or memory, logs its choice) and the read endpoints.
  auto cache = cache::NewCache(io.get_executor(), cache::CacheConfig{cfg.RedisURL, cfg.EnableRedis, cfg.CacheTTL}, log);

  // Alerting: the monitor reads the failure counts of the dashboard statistics, straight from
  // the store (never from the response cache).
  alerts::StatsSource alertStats =
      [&pb](const base::Context& context, int days) -> boost::asio::awaitable<base::Result<alerts::FailureCounts>> {
    auto data = co_await dashboard::FetchDashboardData(pb, context, days);
    if (!data) co_return data.error();
    co_return alerts::FailureCounts{data->SuccessCount, data->FailedCount};
  };
  alerts::Alerter alerter(alerts::alertConfigFrom(cfg), std::move(alertStats), io.get_executor(), tls, log);
  alerter.Start();

  http::Router router;
  router.add("/healthz", health::healthHandler(pb));
  router.add("/", dashboard::pageHandler());
  router.add("/dashboard", dashboard::dashboardRedirectHandler());
  router.add("/metrics", dashboard::metricsHandler(pb));
  router.add("/api/dashboard", dashboard::dashboardHandler(cfg, *cache, pb, log));
  router.add("/api/records", dashboard::recordsHandler(pb, log));
  router.add("/api/alerts", alerts::alertsHandler(cfg.AlertEnabled, alerter));
  router.add("/api/alerts/test", alerts::testAlertHandler(alerter));
  router.add(std::string(dashboard::chartLibraryPath()), dashboard::chartLibraryHandler());
  router.add("/telemetry", ingest::telemetryHandler({cfg, proxies ? &*proxies : nullptr, *limiter, pb, log}));

  http::ServerOptions serverOptions;
  // A report in flight holds two descriptors, its client's and its store connection.
  serverOptions.maxConnections = http::connectionsWithin(http::descriptorLimit());
  http::Server server(io.get_executor(), http::securityHeaders(router.asHandler()), log, serverOptions);

  log.line("quellhaven listening on " + cfg.ListenAddr);
  auto bound = server.listen(cfg.ListenAddr);
  if (!bound) log.fatal(bound.error().message);

  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        base::Error stopped = co_await server.serve();
        if (!server.shuttingDown()) log.fatal(stopped.message);
      },
      boost::asio::detached);

  // SIGTERM or SIGINT: answer what is in flight (the longest handler deadline bounds it), then
  // exit 0 without running destructors: coroutines still parked on the loop reference objects
  // of this scope.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  auto drainBound = std::max(kDrainBound, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.RequestTimeout));
  boost::asio::co_spawn(io, http::drainOnSignal(signals, server, log, drainBound, [] { std::_Exit(0); }),
                        boost::asio::detached);

  // Handlers and tasks catch their own failures; anything escaping to here is a bug that
  // leaves the process in an unknown state.
  auto runLoop = [&io, &log] {
    try {
      io.run();
    } catch (const std::exception& e) {
      log.fatal(std::string("ERROR: event loop stopped: ") + e.what());
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back(runLoop);
  runLoop();
  for (auto& worker : workers) worker.join();
  return 1;
}

// Start-up: load the configuration, build the service's components (assembly/service.hpp),
// and serve until a fatal error or a termination signal.
#include "assembly/service.hpp"
#include "base/logger.hpp"
#include "config/config.hpp"
#include "http/descriptor_limit.hpp"
#include "http/graceful_stop.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));

  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(boost::asio::ssl::verify_peer);

  // Proxies, store client, rate limiter, cache, alerter and routes, in start-up order.
  auto service = assembly::Service::build(cfg, log, io.get_executor(), tls);
  if (!service) log.fatal(service.error().message);

  http::ServerOptions serverOptions;
  // A report in flight holds two descriptors, its client's and its store connection.
  serverOptions.maxConnections = http::connectionsWithin(http::descriptorLimit());
  http::Server server(io.get_executor(), (*service)->handler(), log, serverOptions);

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

// Start-up: load the configuration, build the service's components (assembly/service.hpp),
// and serve until a fatal error or a termination signal.
#include "assembly/service.hpp"
#include "base/cores.hpp"
#include "base/logger.hpp"
#include "base/timeouts.hpp"
#include "config/config.hpp"
#include "http/descriptor_limit.hpp"
#include "http/graceful_stop.hpp"
#include "http/server.hpp"
#include "http/socket_activation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace quellhaven;

// A drain waits this long, or the store write's time-out when that is longer.
constexpr std::chrono::milliseconds kDrainBound = timeouts::kDrain;
// The share of the connection cap one sender may hold: a quarter.
constexpr std::size_t kPeerShareDivisor = 4;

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

  // One event loop per core this process may use, each run by one thread; a connection stays
  // on the loop that accepted it.
  const std::size_t cores = base::usableCores();
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::any_io_executor> executors;
  // A loop runs until the process ends, even at a moment with nothing to do.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
  for (std::size_t i = 0; i < cores; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    executors.push_back(loops.back()->get_executor());
    keepRunning.push_back(boost::asio::make_work_guard(*loops.back()));
  }
  boost::asio::io_context& io = *loops.front();  // the background tasks' loop

  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(boost::asio::ssl::verify_peer);

  // Proxies, store client, rate limiter, cache, alerter and routes, in start-up order.
  auto service = assembly::Service::build(cfg, log, executors, tls);
  if (!service) log.fatal(service.error().message);

  // Under systemd's socket activation the listening sockets are the service manager's: they
  // stay open across a restart, so clients queue while the next process starts.
  auto inherited = http::inheritedListeners(config::processEnv(), ::getpid());
  if (!inherited) log.fatal(inherited.error().message);

  http::ServerOptions serverOptions;
  // A report in flight holds two descriptors, its client's and its store connection.
  serverOptions.maxConnections = http::connectionsWithin(
      http::descriptorLimit(), http::reservedDescriptors(http::descriptorLimit(), cores, inherited->size()));
  // One sender (an IPv4 address, an IPv6 /64) may hold a quarter of them, so that a flood from
  // one host leaves room for the others; trusted proxies carry many clients and are not counted.
  // At the cap, idle keep-alive connections make room for new clients.
  serverOptions.maxConnectionsPerPeer = std::max<std::size_t>(1, serverOptions.maxConnections / kPeerShareDivisor);
  if (const ingest::ProxyTrust* proxies = (*service)->proxies()) {
    serverOptions.peerExempt = [proxies](const boost::asio::ip::address& peer) { return proxies->isTrusted(peer); };
  }
  http::Server server(executors, (*service)->handler(), log, serverOptions);

  if (!inherited->empty()) {
    // Every socket passed is served (an IPv4 and an IPv6 ListenStream, say); the line names each.
    std::string addresses;
    for (int fd : *inherited) {
      auto adopted = server.adopt(fd);
      if (!adopted) log.fatal(adopted.error().message);
      addresses += (addresses.empty() ? "" : ", ") + http::endpointText(*adopted);
    }
    log.line("quellhaven listening on " + addresses +
             (inherited->size() == 1 ? " (socket from the service manager)" : " (sockets from the service manager)"));
  } else {
    log.line("quellhaven listening on " + cfg.ListenAddr);
    auto bound = server.listen(cfg.ListenAddr);
    if (!bound) log.fatal(bound.error().message);
  }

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
  // With the spool on, its worker then ends after the round under way (what is still queued
  // stays on disk for the next start), within the same bound again.
  spool::Spool* spool = (*service)->spool();
  auto stopped = [&io, spool, drainBound] {
    if (spool == nullptr) std::_Exit(0);
    boost::asio::co_spawn(
        io, [spool]() -> boost::asio::awaitable<void> {
          co_await spool->stop();
          std::_Exit(0);
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io, [drainBound]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, drainBound);
          co_await bound.async_wait(boost::asio::use_awaitable);
          std::_Exit(0);
        },
        boost::asio::detached);
  };
  boost::asio::co_spawn(io, http::drainOnSignal(signals, server, log, drainBound, stopped), boost::asio::detached);

  // Handlers and tasks catch their own failures; anything escaping to here is a bug that
  // leaves the process in an unknown state.
  auto runLoop = [&log](boost::asio::io_context& loop) {
    try {
      loop.run();
    } catch (const std::exception& e) {
      log.fatal(std::string("ERROR: event loop stopped: ") + e.what());
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < cores; ++i) workers.emplace_back(runLoop, std::ref(*loops[i]));
  runLoop(io);
  for (auto& worker : workers) worker.join();
  return 1;
}

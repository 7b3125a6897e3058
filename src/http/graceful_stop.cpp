// The drain on the first termination signal.
#include "http/graceful_stop.hpp"
#include "base/timeouts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>

namespace quellhaven::http {
namespace {

// How often the drain looks whether the last connection has closed.
constexpr auto kPollInterval = timeouts::kDrainPoll;

const char* signalName(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal";
  }
}

}  // namespace

boost::asio::awaitable<void> drainOnSignal(boost::asio::signal_set& signals, Server& server, base::Logger& log,
                                           std::chrono::milliseconds bound, std::function<void()> stopped) {
  namespace asio = boost::asio;
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const ServerStats before = server.stats();
  server.shutdown();
  signals.async_wait([](boost::system::error_code again, int second) {
    if (!again) std::_Exit(128 + second);
  });

  // Clients still in a listen queue are taken and answered too: the drain ends once no loop
  // listens and no connection is open.
  auto busy = [&server] {
    ServerStats now = server.stats();
    return now.listening > 0 || now.connections > 0;
  };
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (busy() && Clock::now() - started < bound) {
    poll.expires_after(kPollInterval);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const ServerStats after = server.stats();
  if (after.connections > 0) {
    log.print("quellhaven stopped on {}: {} connections still open after {} ms", signalName(number), after.connections,
              tookMs);
  } else {
    const std::size_t drained = before.connections + (after.accepted - before.accepted);
    log.print("quellhaven stopped on {}: {} connections drained in {} ms", signalName(number), drained, tookMs);
  }
  stopped();
}

}  // namespace quellhaven::http

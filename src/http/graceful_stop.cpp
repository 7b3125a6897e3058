// The drain on the first termination signal.
#include "http/graceful_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>

namespace quellhaven::http {
namespace {

// How often the drain looks whether the last connection has closed.
constexpr std::chrono::milliseconds kPollInterval{20};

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
  const std::size_t open = server.stats().connections;
  server.shutdown();
  signals.async_wait([](boost::system::error_code again, int second) {
    if (!again) std::_Exit(128 + second);
  });

  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (server.stats().connections > 0 && Clock::now() - started < bound) {
    poll.expires_after(kPollInterval);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (std::size_t left = server.stats().connections; left > 0) {
    log.print("quellhaven stopped on {}: {} connections still open after {} ms", signalName(number), left, tookMs);
  } else {
    log.print("quellhaven stopped on {}: {} connections drained in {} ms", signalName(number), open, tookMs);
  }
  stopped();
}

}  // namespace quellhaven::http

// Stopping on a signal without losing requests: the first SIGTERM or SIGINT drains the
// server, a second one ends the process at once.
#pragma once

#include "base/logger.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <functional>

namespace quellhaven::http {

// Waits for the first signal in `signals`, then calls server.shutdown() and waits until the
// listen queues are empty and every connection has closed, or `bound` has passed, logs one line saying which, and calls
// `stopped` (which should end the process). A second signal meanwhile ends the process at once
// with status 128 + the signal's number.
boost::asio::awaitable<void> drainOnSignal(boost::asio::signal_set& signals, Server& server, base::Logger& log,
                                           std::chrono::milliseconds bound, std::function<void()> stopped);

}  // namespace quellhaven::http

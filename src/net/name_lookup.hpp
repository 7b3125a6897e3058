// Name lookup bounded by a deadline, for every outbound connection (store, mail server).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quellhaven::net {

// The endpoints of `host` (a name or a literal address) at `port`. Fails with
// beast::error::timeout when the deadline passes first, operation_aborted when the caller's
// coroutine is cancelled, or the resolver's error. A lookup cannot be cancelled reliably, so a
// late answer is dropped rather than waited for. Safe from any thread.
boost::asio::awaitable<std::pair<boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>>>
lookupEndpoints(boost::asio::any_io_executor executor, std::string host, unsigned short port,
                std::chrono::steady_clock::time_point deadline);

}  // namespace quellhaven::net

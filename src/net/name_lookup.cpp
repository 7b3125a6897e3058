// Resolving a host name within a deadline, cancellable, for net::dial.
#include "net/name_lookup.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <memory>

namespace quellhaven::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

asio::awaitable<std::pair<error_code, std::vector<tcp::endpoint>>> lookupEndpoints(
    asio::any_io_executor executor, std::string host, unsigned short port,
    std::chrono::steady_clock::time_point deadline) {
  error_code notAddress;
  auto address = asio::ip::make_address(host, notAddress);
  // A literal address is answered at once, without the resolver or a look at the deadline.
  if (!notAddress) co_return std::pair{error_code{}, std::vector{tcp::endpoint(address, port)}};

  // The lookup runs on its own and reports into a channel; this coroutine waits for the
  // channel or the deadline, whichever comes first.
  using Results = tcp::resolver::results_type;
  // Shared by this coroutine and the resolver's handler, so it outlives whichever finishes first.
  // The channel's one buffer slot lets the handler deliver without a waiting receiver.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex, 1) {}
    tcp::resolver resolver;
    asio::experimental::concurrent_channel<void(error_code, Results)> done;
  };
  auto lookup = std::make_shared<Lookup>(executor);
  // The handler's own reference keeps resolver and channel alive after a time-out; a late answer
  // lands in the buffer and is freed with them.
  lookup->resolver.async_resolve(host, std::to_string(port), [lookup](error_code ec, Results results) {
    lookup->done.try_send(ec, std::move(results));
  });
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  // The first operation to finish cancels the other, and the group resumes once both have
  // completed. order[0] is the index of the first: 0 for the channel, 1 for the timer.
  auto [order, lookupError, results, timerError] =
      co_await asio::experimental::make_parallel_group(lookup->done.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A timer that finished first without an error means the deadline passed; with an error, the
  // wait itself was cancelled.
  if (order[0] == 1) {
    co_return std::pair{timerError ? error_code(asio::error::operation_aborted) : error_code(boost::beast::error::timeout),
                        std::vector<tcp::endpoint>{}};
  }
  if (lookupError) {
    // A cancelled receive reports the channel's own error code, so both forms become
    // operation_aborted, the one code callers need to test for.
    bool cancelled = lookupError == asio::error::operation_aborted ||
                     lookupError == asio::experimental::error::channel_cancelled;
    co_return std::pair{cancelled ? error_code(asio::error::operation_aborted) : lookupError,
                        std::vector<tcp::endpoint>{}};
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return std::pair{error_code{}, std::move(endpoints)};
}

}  // namespace quellhaven::net

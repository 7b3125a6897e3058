// The counting wrapper around the route table.
#include "metrics/metrics_handlers.hpp"

#include <chrono>

namespace quellhaven::metrics {

namespace {

boost::asio::awaitable<http::Response> counted(const http::Handler& routes, ServiceMetrics& metrics,
                                               http::Request& request) {
  // Looked up before the handler runs, since the handler gets the request by non-const reference.
  const std::size_t route = metrics.routeOf(request.path);
  const auto started = std::chrono::steady_clock::now();
  http::Response answer = co_await routes(request);
  // Reached only when the handler returns an answer; an exception leaves the request uncounted.
  metrics.request(route, static_cast<unsigned>(answer.status), std::chrono::steady_clock::now() - started);
  co_return answer;
}

}  // namespace

http::Handler countRequests(http::Handler routes, ServiceMetrics& metrics) {
  // The coroutine refers to the captured `routes`, so this closure must outlive each awaitable it
  // returns.
  return [routes = std::move(routes), &metrics](http::Request& request) { return counted(routes, metrics, request); };
}

}  // namespace quellhaven::metrics

// The cost of counting one request on the hot path, from 1 to 8 threads at once: the
// service's sharded counters (ServiceMetrics::request: a counter and a histogram) against
// prometheus-cpp's own Counter and Histogram for the same series.
#include "metrics/service_metrics.hpp"

#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <vector>

namespace {

using namespace quellhaven;

// Shared by the benchmark's threads, as the service's event loops share one instance.
metrics::ServiceMetrics& sharded() {
  static metrics::ServiceMetrics instance({"/telemetry", "/healthz"}, 8, [] { return std::size_t{0}; }, "bench");
  return instance;
}

struct Library {
  Library()
      : requests(prometheus::BuildCounter().Name("requests_total").Register(registry).Add({{"route", "/healthz"},
                                                                                           {"code", "200"}})),
        durations(prometheus::BuildHistogram().Name("duration_seconds").Register(registry).Add(
            {{"route", "/healthz"}},
            prometheus::Histogram::BucketBoundaries(std::begin(metrics::kDurationBuckets),
                                                    std::end(metrics::kDurationBuckets)))) {}
  prometheus::Registry registry;
  prometheus::Counter& requests;
  prometheus::Histogram& durations;
};

Library& library() {
  static Library instance;
  return instance;
}

void shardedRequest(benchmark::State& state) {
  auto& metrics = sharded();
  const std::size_t route = metrics.routeOf("/healthz");
  for (auto _ : state) metrics.request(route, 200, std::chrono::microseconds(40));
}
BENCHMARK(shardedRequest)->ThreadRange(1, 8)->UseRealTime();

// The library's series looked up once, as a service would hold them; the route lookup by
// path is the same in both and left out.
void libraryRequest(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    lib.requests.Increment();
    lib.durations.Observe(40e-6);
  }
}
BENCHMARK(libraryRequest)->ThreadRange(1, 8)->UseRealTime();

// The route label of a path, which the sharded path adds per request.
void routeOf(benchmark::State& state) {
  auto& metrics = sharded();
  for (auto _ : state) benchmark::DoNotOptimize(metrics.routeOf("/api/dashboard"));
}
BENCHMARK(routeOf);

// One scrape's rendering of the service's families (process figures from /proc included).
void render(benchmark::State& state) {
  auto& metrics = sharded();
  for (auto _ : state) benchmark::DoNotOptimize(metrics.render());
}
BENCHMARK(render);

}  // namespace

// ServiceMetrics: the service's own health in the Prometheus text format. It hears the store
// client, the cache, the rate limiters and the alerter through their observer interfaces, and
// the request wrapper of metrics_handlers.hpp; built by the assembly when METRICS_SERVICE is
// on, rendered by /metrics.
#pragma once

#include "alerts/alert_observer.hpp"
#include "cache/cache_observer.hpp"
#include "ingest/limiter_observer.hpp"
#include "metrics/sharded_counts.hpp"
#include "store/store_observer.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quellhaven::metrics {

// The histogram buckets, in seconds: a service that answers in tens of microseconds and
// waits on a store for up to seconds.
inline constexpr double kDurationBuckets[] = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                              0.025,   0.05,   0.1,     0.25,   0.5,   1,     2.5,    5,
                                              10};

class ServiceMetrics final : public store::StoreObserver,
                             public cache::CacheObserver,
                             public ingest::LimiterObserver,
                             public alerts::AlertObserver {
 public:
  // `routes` are the route table's patterns (any other path counts as "other"); `loops` the
  // number of event loops, which sizes the shards; `senders` gives the rate limiter's number
  // of senders held (called at each render). `version` is quellhaven_build_info's label.
  ServiceMetrics(std::vector<std::string> routes, std::size_t loops, std::function<std::size_t()> senders,
                 std::string version);

  // The label a request to `path` counts under: its route's pattern, or "other".
  std::size_t routeOf(std::string_view path) const;
  // One answered request: its route (routeOf), status code and time in the handler. Safe
  // from any thread, lock-free.
  void request(std::size_t route, unsigned code, std::chrono::nanoseconds took);

  void storeRequest(store::StoreOperation operation, store::StoreOutcome outcome, std::chrono::nanoseconds took) override;
  void signIn(bool succeeded) override;
  void cacheLookup(cache::CacheLookup result) override;
  void limiterDecision(bool allowed, ingest::LimiterBackend backend) override;
  void alertSent(std::string_view type) override;
  void alertDeliveryFailed() override;

  // Every family in the text format, each "# HELP" and "# TYPE" line first: the HTTP
  // families with the series seen so far, the others with all their series (zero included),
  // then the process families and quellhaven_build_info. Safe from any thread.
  std::string render() const;

 private:
  static constexpr std::size_t kBuckets = std::size(kDurationBuckets);
  // Per histogram series: the buckets, the +Inf bucket, and the sum in nanoseconds.
  static constexpr std::size_t kHistogramCells = kBuckets + 2;

  void observe(std::size_t base, std::chrono::nanoseconds took);

  std::vector<std::string> routes_;  // routes_.back() is "other"
  std::unordered_map<std::string, std::size_t> routeIndex_;
  std::function<std::size_t()> senders_;
  std::string version_;
  // Where each family starts in counts_.
  std::size_t httpRequests_, httpDurations_, storeRequests_, storeDurations_, signIns_, cacheLookups_,
      limiterDecisions_, alertsSent_, alertFailures_, cells_;
  ShardedCounts counts_;
};

}  // namespace quellhaven::metrics

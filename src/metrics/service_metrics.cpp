// ServiceMetrics: where each family's counters sit in the shards, what each observer call
// adds, and the families built at render time for the library's text serializer.
#include "metrics/service_metrics.hpp"

#include "metrics/process_stats.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

namespace quellhaven::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Each route owns kCodes neighbouring cells, one per status code: code 404 is slot 304.
constexpr unsigned kLowestCode = 100;
constexpr unsigned kCodes = 500;  // 100 to 599
// storeRequest() casts its enums to positions in this array and the next, so the names must stand
// in the order of the enumerators of StoreOperation and StoreOutcome. A new enumerator needs its
// name here too, or its counts would land in another series' cells.
constexpr std::array kOperations = {"sign-in", "create", "update", "lookup", "list", "batch"};
constexpr std::array kOutcomes = {"success", "refused", "failed"};
// Position 0 is success, as signIn() counts it; kDecisions likewise starts with "allowed" for
// limiterDecision().
constexpr std::array kSignInOutcomes = {"success", "failed"};
// Indexed by the value of cache::CacheLookup, as kBackends is by ingest::LimiterBackend; the
// orders must match.
constexpr std::array kLookups = {"hit", "miss", "error"};
constexpr std::array kDecisions = {"allowed", "refused"};
constexpr std::array kBackends = {"local", "redis"};
constexpr std::array<std::string_view, 3> kAlertTypes = {"high_failure_rate", "app_failure_rate", "test"};

// Shards: twice the loops, so that loops whose ids hash alike are rare.
constexpr std::size_t kShardsPerLoop = 2;

// Durations are summed as whole nanoseconds and become seconds only for the bucket choice and the
// rendered sum.
constexpr double kNanosPerSecond = 1e9;

ClientMetric::Label label(std::string name, std::string value) { return {std::move(name), std::move(value)}; }

ClientMetric counter(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  return metric;
}

ClientMetric gauge(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  return metric;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

}  // namespace

// Lays out all counters in one flat array: each base is the previous base plus the size of the
// previous block. With two routes, "other" makes three, so the request counts take cells 0 to 1499
// and httpDurations_ is 1500. Members are initialized in the order of their declaration, so the
// class must declare them in this order, routes_ first. A new block needs its own base here and
// must be included in cells_.
ServiceMetrics::ServiceMetrics(std::vector<std::string> routes, std::size_t loops,
                               std::function<std::size_t()> senders, std::string version)
    : routes_(std::move(routes)),
      senders_(std::move(senders)),
      version_(std::move(version)),
      httpRequests_(0),
      httpDurations_(httpRequests_ + (routes_.size() + 1) * kCodes),
      storeRequests_(httpDurations_ + (routes_.size() + 1) * kHistogramCells),
      storeDurations_(storeRequests_ + kOperations.size() * kOutcomes.size()),
      signIns_(storeDurations_ + kOperations.size() * kHistogramCells),
      cacheLookups_(signIns_ + kSignInOutcomes.size()),
      limiterDecisions_(cacheLookups_ + kLookups.size()),
      alertsSent_(limiterDecisions_ + kDecisions.size() * kBackends.size()),
      alertFailures_(alertsSent_ + kAlertTypes.size()),
      cells_(alertFailures_ + 1),
      counts_(cells_, std::max<std::size_t>(1, loops) * kShardsPerLoop) {
  // Added only after the sizes above were computed; their "+ 1" already holds its place. It has to
  // stay last, where routeOf() and request() expect it.
  routes_.push_back("other");
  // Stops before "other", which is the fallback and not a path. Of a repeated route the first
  // index is kept.
  for (std::size_t i = 0; i + 1 < routes_.size(); ++i) routeIndex_.emplace(routes_[i], i);
}

// Matches the path exactly. Unknown paths share the last index, so clients asking for made-up
// paths cannot add new series.
std::size_t ServiceMetrics::routeOf(std::string_view path) const {
  auto found = routeIndex_.find(std::string(path));
  return found == routeIndex_.end() ? routes_.size() - 1 : found->second;
}

void ServiceMetrics::observe(std::size_t base, std::chrono::nanoseconds took) {
  // A negative duration counts as 0; cast to unsigned it would add a huge number to the sum.
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count()));
  const double seconds = static_cast<double>(nanos) / kNanosPerSecond;
  // Finds the first bound not below the duration, so a value equal to a bound falls in that
  // bound's bucket, as Prometheus' "le" asks. With bounds 0.1 and 0.5, say, 0.1 s gives 0, 0.3 s
  // gives 1 and 2 s gives 2, the +Inf cell. The bounds must be in ascending order.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(std::begin(kDurationBuckets), std::end(kDurationBuckets), seconds) - std::begin(kDurationBuckets));
  // Only this one bucket is raised; histogram() makes the counts cumulative when rendering.
  counts_.add(base + bucket);
  // The sum's cell comes right after +Inf. histogram() reads it at the number of bounds plus 1, so
  // kBuckets must equal that number.
  counts_.add(base + kBuckets + 1, nanos);
}

void ServiceMetrics::request(std::size_t route, unsigned code, std::chrono::nanoseconds took) {
  // An index past the end is counted as "other" instead of reaching into the next block.
  route = std::min(route, routes_.size() - 1);
  // Keeps the slot within the route's own 500 cells: code 99 is counted as 100 and code 700 as
  // 599. Route 2 with code 404 gives cell 2 * 500 + 304 = 1304.
  const unsigned slot = std::clamp(code, kLowestCode, kLowestCode + kCodes - 1) - kLowestCode;
  counts_.add(httpRequests_ + route * kCodes + slot);
  observe(httpDurations_ + route * kHistogramCells, took);
}

void ServiceMetrics::storeRequest(store::StoreOperation operation, store::StoreOutcome outcome,
                                  std::chrono::nanoseconds took) {
  const auto op = static_cast<std::size_t>(operation);
  // Outcomes are neighbours within an operation: operation 2 with outcome 1 is cell 2 * 3 + 1 = 7
  // of the block, which render() labels "update" and "refused".
  counts_.add(storeRequests_ + op * kOutcomes.size() + static_cast<std::size_t>(outcome));
  observe(storeDurations_ + op * kHistogramCells, took);
}

void ServiceMetrics::signIn(bool succeeded) { counts_.add(signIns_ + (succeeded ? 0 : 1)); }

void ServiceMetrics::cacheLookup(cache::CacheLookup result) {
  counts_.add(cacheLookups_ + static_cast<std::size_t>(result));
}

void ServiceMetrics::limiterDecision(bool allowed, ingest::LimiterBackend backend) {
  // Backends are neighbours within a decision: a refusal by backend 1 is cell 1 * 2 + 1 = 3, which
  // render() reads with the same formula.
  counts_.add(limiterDecisions_ + (allowed ? 0 : 1) * kBackends.size() + static_cast<std::size_t>(backend));
}

void ServiceMetrics::alertSent(std::string_view type) {
  auto found = std::find(kAlertTypes.begin(), kAlertTypes.end(), type);
  // A type not in kAlertTypes is not counted at all; a new alert type must be added there to show
  // up.
  if (found != kAlertTypes.end()) counts_.add(alertsSent_ + static_cast<std::size_t>(found - kAlertTypes.begin()));
}

void ServiceMetrics::alertDeliveryFailed() { counts_.add(alertFailures_); }

namespace {

// One histogram series from its cells (buckets, +Inf, sum in nanoseconds).
ClientMetric histogram(const ShardedCounts& counts, std::size_t base, std::vector<ClientMetric::Label> labels,
                       std::uint64_t* observations) {
  ClientMetric metric;
  metric.label = std::move(labels);
  std::uint64_t cumulative = 0;
  // Turns the separate bucket counts into the running totals Prometheus expects: cells 3, 2 and a
  // +Inf cell of 1 become 3, 5 and 6.
  for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i) {
    cumulative += counts.total(base + i);
    metric.histogram.bucket.push_back({cumulative, kDurationBuckets[i]});
  }
  cumulative += counts.total(base + std::size(kDurationBuckets));
  metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // Taken from the running total and not counted on its own, so it equals the +Inf bucket even
  // while other threads add observations.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum =
      static_cast<double>(counts.total(base + std::size(kDurationBuckets) + 1)) / kNanosPerSecond;
  *observations = cumulative;
  return metric;
}

}  // namespace

// Reads the cells one by one while requests may go on counting, so two families can differ by a
// request that ended in between. The order of the families here is their order in the text.
std::string ServiceMetrics::render() const {
  std::vector<MetricFamily> families;

  auto requests = family("quellhaven_http_requests_total", "HTTP requests answered, by route pattern and status code",
                         MetricType::Counter);
  auto durations = family("quellhaven_http_request_duration_seconds", "Time in the route's handler, by route pattern",
                          MetricType::Histogram);
  for (std::size_t route = 0; route < routes_.size(); ++route) {
    for (unsigned slot = 0; slot < kCodes; ++slot) {
      const std::uint64_t n = counts_.total(httpRequests_ + route * kCodes + slot);
      // Codes a route never answered are left out; otherwise each route would add 500 lines,
      // nearly all zero.
      if (n == 0) continue;
      requests.metric.push_back(
          counter({label("code", std::to_string(kLowestCode + slot)), label("route", routes_[route])},
                  static_cast<double>(n)));
    }
    std::uint64_t seen = 0;
    auto series = histogram(counts_, httpDurations_ + route * kHistogramCells, {label("route", routes_[route])}, &seen);
    // A route without a timed request gets no histogram, in line with the counters above.
    if (seen > 0) durations.metric.push_back(std::move(series));
  }
  families.push_back(std::move(requests));
  families.push_back(std::move(durations));

  auto store = family("quellhaven_store_requests_total", "Requests to the store, by operation and outcome",
                      MetricType::Counter);
  auto storeTimes = family("quellhaven_store_request_duration_seconds", "Time of one store request, by operation",
                           MetricType::Histogram);
  // Unlike the routes, every operation and outcome is written even at 0. The set is small and
  // fixed, and a series that exists from the start lets a rate see its first increase.
  for (std::size_t op = 0; op < kOperations.size(); ++op) {
    for (std::size_t outcome = 0; outcome < kOutcomes.size(); ++outcome) {
      store.metric.push_back(counter({label("operation", kOperations[op]), label("outcome", kOutcomes[outcome])},
                                     static_cast<double>(counts_.total(storeRequests_ + op * kOutcomes.size() + outcome))));
    }
    // histogram() needs somewhere to put the count; it is not used here, as empty series are kept.
    std::uint64_t seen = 0;
    storeTimes.metric.push_back(
        histogram(counts_, storeDurations_ + op * kHistogramCells, {label("operation", kOperations[op])}, &seen));
  }
  families.push_back(std::move(store));
  families.push_back(std::move(storeTimes));

  auto signIns = family("quellhaven_store_sign_ins_total", "Sign-ins to the store, by outcome", MetricType::Counter);
  for (std::size_t i = 0; i < kSignInOutcomes.size(); ++i) {
    signIns.metric.push_back(
        counter({label("outcome", kSignInOutcomes[i])}, static_cast<double>(counts_.total(signIns_ + i))));
  }
  families.push_back(std::move(signIns));

  auto lookups = family("quellhaven_cache_lookups_total", "Response cache lookups, by result", MetricType::Counter);
  for (std::size_t i = 0; i < kLookups.size(); ++i) {
    lookups.metric.push_back(counter({label("result", kLookups[i])}, static_cast<double>(counts_.total(cacheLookups_ + i))));
  }
  families.push_back(std::move(lookups));

  auto decisions = family("quellhaven_rate_limit_decisions_total",
                          "Rate limit decisions, by result and by the limiter that made them", MetricType::Counter);
  for (std::size_t result = 0; result < kDecisions.size(); ++result) {
    for (std::size_t backend = 0; backend < kBackends.size(); ++backend) {
      decisions.metric.push_back(
          counter({label("backend", kBackends[backend]), label("result", kDecisions[result])},
                  static_cast<double>(counts_.total(limiterDecisions_ + result * kBackends.size() + backend))));
    }
  }
  families.push_back(std::move(decisions));

  auto senders = family("quellhaven_rate_limiter_senders", "Senders the local rate limiter holds a window for",
                        MetricType::Gauge);
  // Asked at each scrape instead of being counted here; without a `senders` function the gauge is
  // 0.
  senders.metric.push_back(gauge({}, static_cast<double>(senders_ ? senders_() : 0)));
  families.push_back(std::move(senders));

  auto alerts = family("quellhaven_alerts_sent_total", "Alert mails the mail server took, by type", MetricType::Counter);
  for (std::size_t i = 0; i < kAlertTypes.size(); ++i) {
    alerts.metric.push_back(
        counter({label("type", std::string(kAlertTypes[i]))}, static_cast<double>(counts_.total(alertsSent_ + i))));
  }
  families.push_back(std::move(alerts));
  auto failures = family("quellhaven_alert_delivery_failures_total", "Alert and test mails that could not be delivered",
                         MetricType::Counter);
  failures.metric.push_back(counter({}, static_cast<double>(counts_.total(alertFailures_))));
  families.push_back(std::move(failures));

  // Read once, so the six process figures below come from the same call.
  const ProcessStats process = readProcessStats();
  auto one = [&families](std::string name, std::string help, MetricType type, double value) {
    auto f = family(std::move(name), std::move(help), type);
    // Only Counter and Gauge fit here: any type but Counter is filled in as a gauge.
    f.metric.push_back(type == MetricType::Counter ? counter({}, value) : gauge({}, value));
    families.push_back(std::move(f));
  };
  one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
      process.CpuSeconds);
  one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, process.OpenFds);
  one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, process.MaxFds);
  one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, process.VirtualBytes);
  one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, process.ResidentBytes);
  one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
      process.StartTimeSeconds);

  auto build = family("quellhaven_build_info", "The running build; always 1", MetricType::Gauge);
  // The information is in the label; the constant 1 lets queries join the version to other series
  // by multiplying.
  build.metric.push_back(gauge({label("version", version_)}, 1));
  families.push_back(std::move(build));

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace quellhaven::metrics

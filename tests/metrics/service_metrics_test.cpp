/*
 * Records events in a ServiceMetrics, renders it to Prometheus text and reads single samples back
 * from that text. Each test builds its own object through twoRoutes, so counts start at zero and
 * exact values can be expected. Events must be recorded before render, whose result is a plain
 * string that later events do not change.
 */
#include "metrics/service_metrics.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quellhaven::metrics {
namespace {

using namespace std::chrono_literals;

// The value of one sample line "series value" in `text`; -1 when absent.
double valueOf(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The blank added to the series makes the match end at the full name and labels, so a longer
    // name with the same beginning is not taken for it.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  // No counter here goes below zero, so -1 tells a series that is absent from one that is present
  // with value 0.
  return -1;
}

// The callback supplies the sender gauge, which is why 7 is expected below without any event. The
// object is built directly in the caller's variable, so the type need not be copyable or movable.
ServiceMetrics twoRoutes() {
  return ServiceMetrics({"/telemetry", "/healthz"}, 2, [] { return std::size_t{7}; }, "abc123");
}

// Routes match exactly: "/telemetry/" with its trailing slash lands in "other" next to the unknown
// path, giving 2 for code 404. Unknown paths never become labels, so clients cannot make the
// number of series grow.
TEST(ServiceMetricsTest, PathsOutsideTheRoutesCountAsOther) {
  ServiceMetrics metrics = twoRoutes();
  metrics.request(metrics.routeOf("/telemetry"), 202, 1ms);
  metrics.request(metrics.routeOf("/telemetry/"), 404, 1ms);
  metrics.request(metrics.routeOf("/wp-login.php"), 404, 1ms);
  const std::string text = metrics.render();
  EXPECT_EQ(valueOf(text, R"(quellhaven_http_requests_total{code="202",route="/telemetry"})"), 1);
  EXPECT_EQ(valueOf(text, R"(quellhaven_http_requests_total{code="404",route="other"})"), 2);
  EXPECT_EQ(text.find("wp-login"), std::string::npos);
  // Series never seen are left out of the request families.
  EXPECT_EQ(text.find(R"(route="/healthz")"), std::string::npos);
}

TEST(ServiceMetricsTest, DurationsFallIntoCumulativeBuckets) {
  ServiceMetrics metrics = twoRoutes();
  const auto route = metrics.routeOf("/healthz");
  // In seconds these are 0.00003 twice, 0.003, 2 and 60. Each bucket counts all durations up to
  // its bound: 2 up to 0.001, 3 up to 0.005, 4 up to 2.5 and still 4 up to 10. The 60 seconds
  // appear only under +Inf, and the sum is 62.00306.
  for (std::chrono::nanoseconds took : {30us, 30us, 3000us, 2000000us, 60000000us}) metrics.request(route, 200, took);
  const std::string text = metrics.render();
  struct Case {
    std::string le;
    double count;
  };
  for (const Case& c : {Case{"5e-05", 2}, Case{"0.001", 2}, Case{"0.005", 3}, Case{"2.5", 4}, Case{"10", 4},
                        Case{"+Inf", 5}}) {
    // The bound is matched as text, so it must be spelled as render prints it, such as 5e-05.
    EXPECT_EQ(valueOf(text, R"(quellhaven_http_request_duration_seconds_bucket{route="/healthz",le=")" + c.le + "\"}"),
              c.count)
        << c.le << "\n" << text;
  }
  EXPECT_EQ(valueOf(text, R"(quellhaven_http_request_duration_seconds_count{route="/healthz"})"), 5);
  EXPECT_NEAR(valueOf(text, R"(quellhaven_http_request_duration_seconds_sum{route="/healthz"})"), 62.00306, 1e-9);
}

TEST(ServiceMetricsTest, EachObserverCallLandsInItsSeries) {
  ServiceMetrics metrics = twoRoutes();
  metrics.storeRequest(store::StoreOperation::batch, store::StoreOutcome::failed, 5ms);
  metrics.storeRequest(store::StoreOperation::lookup, store::StoreOutcome::success, 1ms);
  metrics.signIn(false);
  metrics.cacheLookup(cache::CacheLookup::error);
  metrics.limiterDecision(false, ingest::LimiterBackend::redis);
  metrics.alertSent("app_failure_rate");
  // An unknown type must be tolerated and must not raise the count of the known types checked
  // below.
  metrics.alertSent("no such type");
  metrics.alertDeliveryFailed();
  const std::string text = metrics.render();
  struct Case {
    std::string series;
    double value;
  };
  // Rows expecting 0 check that these series are printed before their first event, unlike the
  // request families, because valueOf would give -1 for a missing line. They also show that an
  // event does not spill into a neighbouring label.
  const Case cases[] = {
      {R"(quellhaven_store_requests_total{operation="batch",outcome="failed"})", 1},
      {R"(quellhaven_store_requests_total{operation="batch",outcome="success"})", 0},
      {R"(quellhaven_store_requests_total{operation="lookup",outcome="success"})", 1},
      {R"(quellhaven_store_request_duration_seconds_count{operation="batch"})", 1},
      {R"(quellhaven_store_request_duration_seconds_count{operation="sign-in"})", 0},
      {R"(quellhaven_store_sign_ins_total{outcome="failed"})", 1},
      {R"(quellhaven_cache_lookups_total{result="error"})", 1},
      {R"(quellhaven_cache_lookups_total{result="hit"})", 0},
      {R"(quellhaven_rate_limit_decisions_total{backend="redis",result="refused"})", 1},
      {R"(quellhaven_rate_limit_decisions_total{backend="local",result="refused"})", 0},
      {R"(quellhaven_rate_limiter_senders)", 7},
      {R"(quellhaven_alerts_sent_total{type="app_failure_rate"})", 1},
      {R"(quellhaven_alerts_sent_total{type="test"})", 0},
      {R"(quellhaven_alert_delivery_failures_total)", 1},
      {R"(quellhaven_build_info{version="abc123"})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(text, c.series), c.value) << c.series << "\n" << text;
}

// No events are needed, since the TYPE lines must be there even for families without samples.
TEST(ServiceMetricsTest, EveryFamilyIsTypedOnce) {
  const std::string text = twoRoutes().render();
  struct Case {
    std::string family, type;
  };
  const Case cases[] = {
      {"quellhaven_http_requests_total", "counter"},  {"quellhaven_http_request_duration_seconds", "histogram"},
      {"quellhaven_store_requests_total", "counter"}, {"quellhaven_store_request_duration_seconds", "histogram"},
      {"quellhaven_rate_limiter_senders", "gauge"},   {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},     {"process_start_time_seconds", "gauge"},
  };
  for (const auto& c : cases) {
    const std::string line = "# TYPE " + c.family + " " + c.type + "\n";
    auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line << text;
    // Searching on from just after the first hit finds a repeat. If there was no hit, npos + 1
    // wraps to 0 and the search simply fails again.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quellhaven::metrics

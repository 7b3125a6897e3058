// The service binary with METRICS_SERVICE: requests of every kind driven through the whole
// process and read back from /metrics; promtool on the live answer; a real Prometheus
// scraping the service.
#include "support/service_process.hpp"

#include "support/coro.hpp"
#include "support/pocketbase_server.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

namespace quellhaven {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

// Every sample line of an exposition ("name{labels} value"), keyed by "name{labels}".
std::map<std::string, double> samples(const std::string& text) {
  // Lines starting with # (HELP and TYPE) are skipped, and a series that appears twice keeps its
  // last value.
  std::map<std::string, double> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last blank because a label value may itself contain blanks.
    // `quellhaven_cache_lookups_total{result="hit"} 1` gives the key up to the closing brace and
    // 1.0. A sample line with a trailing timestamp would be split in the wrong place.
    auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    // std::stod also reads +Inf and NaN, which the format allows, but throws on text that is no
    // number, which fails the test.
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// A command's exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  // Standard error is joined to standard output so that a tool's complaint ends up in the failure
  // message.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  // pclose gives the wait status, not the bare exit code: an exit code of 1 reads as 256 on Linux.
  // Comparing with 0 is the check that holds.
  return {::pclose(pipe), output};
}

// PocketBase and the service binary on it, with the service's metrics on (unless `metricsOn`
// is false), a rate limit of three reports and the memory cache.
class MetricsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PocketBase server is shared between tests, so records and proxy faults left by an
    // earlier test have to go before this one counts anything.
    pb_.clearRecords();
    pb_.proxy().set({});
  }
  // Runs even when an ASSERT ended the test early, so a fault set halfway through can't reach the
  // next user of the shared server.
  void TearDown() override { pb_.proxy().set({}); }

  // Not part of SetUp, because each test chooses its own metrics setting and the counters must
  // begin with a new process.
  void start(bool metricsOn = true) {
    auto env = pb_.serviceEnv();
    // A map's insert leaves existing keys alone: a setting already present in serviceEnv() would
    // win over the one given here.
    env.insert({{"RATE_LIMIT_RPM", "3"},
                {"RATE_BURST", "3"},
                {"ENABLE_CACHE", "true"},
                {"METRICS_SERVICE", metricsOn ? "true" : "false"}});
    service_.emplace(env);
  }

  testing::TimedAnswer get(const std::string& target) { return service_->request("GET", target); }

  testing::PocketBaseServer& pb_ = testing::PocketBaseServer::shared();
  // Empty until start() runs; get() dereferences it unchecked, so start() has to come first.
  std::optional<ServiceProcess> service_;
};

// The expected values are exact, so adding, dropping or reordering a request here means recounting
// the table below.
TEST_F(MetricsServiceTest, CountsWhatEachRouteStoreCacheAndLimiterDid) {
  start();
  // Requests of each kind; the expected counts follow from them alone.
  EXPECT_EQ(get("/healthz").status, 200u);
  EXPECT_EQ(get("/").status, 200u);
  EXPECT_EQ(get("/no/such/page").status, 404u);
  EXPECT_EQ(get("/telemetry").status, 405u);
  // These three use up the burst of 3. The GET answered 405 above took nothing from it, or the
  // third report would be refused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(service_->request("POST", "/telemetry", testing::reportJson("metrics-" + std::to_string(i), "installing"))
                  .status,
              202u);
  }
  // A new report id doesn't bring a new allowance, which is why the table expects one sender. This
  // refused report also never reaches the store: four were posted, but three creates are counted.
  EXPECT_EQ(service_->request("POST", "/telemetry", testing::reportJson("metrics-x", "installing")).status, 429u);
  EXPECT_EQ(get("/api/dashboard?days=2").status, 200u);  // miss
  EXPECT_EQ(get("/api/dashboard?days=2").status, 200u);  // hit
  EXPECT_EQ(get("/api/records").status, 200u);
  // The fault makes the store's list request fail, so the same target that just answered 200 now
  // gives 500 and one "refused" list.
  pb_.proxy().set(testing::FaultSettings{0, 500, false});
  EXPECT_EQ(get("/api/records").status, 500u);
  // Has to be cleared before /metrics is read, since the installation metrics expected first in
  // the answer come from the store.
  pb_.proxy().set(testing::FaultSettings{});

  auto answer = get("/metrics");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto seen = samples(answer.body);

  // A negative value means that the series must exist and be above zero, for readings that differ
  // between machines.
  struct Case {
    std::string series;
    double value;
  };
  // The totals follow from the requests above. For /telemetry the duration count is 1 (405) + 3
  // (202) + 1 (429) = 5. One sign-in covers all store requests, because the token is reused. Rows
  // with 0 demand that a series is exposed before its first event.
  const Case cases[] = {
      {R"(quellhaven_http_requests_total{code="200",route="/healthz"})", 1},
      {R"(quellhaven_http_requests_total{code="200",route="/"})", 1},
      {R"(quellhaven_http_requests_total{code="404",route="other"})", 1},
      {R"(quellhaven_http_requests_total{code="405",route="/telemetry"})", 1},
      {R"(quellhaven_http_requests_total{code="202",route="/telemetry"})", 3},
      {R"(quellhaven_http_requests_total{code="429",route="/telemetry"})", 1},
      {R"(quellhaven_http_requests_total{code="200",route="/api/dashboard"})", 2},
      {R"(quellhaven_http_requests_total{code="200",route="/api/records"})", 1},
      {R"(quellhaven_http_requests_total{code="500",route="/api/records"})", 1},
      {R"(quellhaven_http_request_duration_seconds_count{route="/telemetry"})", 5},
      {R"(quellhaven_http_request_duration_seconds_bucket{route="/telemetry",le="+Inf"})", 5},
      {R"(quellhaven_store_requests_total{operation="create",outcome="success"})", 3},
      {R"(quellhaven_store_requests_total{operation="list",outcome="refused"})", 1},
      {R"(quellhaven_store_requests_total{operation="sign-in",outcome="success"})", 1},
      {R"(quellhaven_store_sign_ins_total{outcome="success"})", 1},
      {R"(quellhaven_store_sign_ins_total{outcome="failed"})", 0},
      {R"(quellhaven_store_request_duration_seconds_count{operation="create"})", 3},
      {R"(quellhaven_cache_lookups_total{result="miss"})", 1},
      {R"(quellhaven_cache_lookups_total{result="hit"})", 1},
      {R"(quellhaven_cache_lookups_total{result="error"})", 0},
      {R"(quellhaven_rate_limit_decisions_total{backend="local",result="allowed"})", 3},
      {R"(quellhaven_rate_limit_decisions_total{backend="local",result="refused"})", 1},
      {R"(quellhaven_rate_limit_decisions_total{backend="redis",result="allowed"})", 0},
      {R"(quellhaven_rate_limiter_senders)", 1},
      {R"(quellhaven_alerts_sent_total{type="high_failure_rate"})", 0},
      {R"(quellhaven_alert_delivery_failures_total)", 0},
      {R"(process_max_fds)", -1},  // present; its value is the machine's
      {R"(process_open_fds)", -1},
      {R"(process_resident_memory_bytes)", -1},
      {R"(process_virtual_memory_bytes)", -1},
      {R"(process_cpu_seconds_total)", -1},
      {R"(process_start_time_seconds)", -1},
  };
  for (const auto& c : cases) {
    // find() rather than operator[], which would insert a 0 for a missing series and let the rows
    // expecting 0 pass.
    auto found = seen.find(c.series);
    ASSERT_NE(found, seen.end()) << c.series << " missing from:\n" << answer.body;
    if (c.value >= 0) EXPECT_EQ(found->second, c.value) << c.series;
    else EXPECT_GT(found->second, 0) << c.series;
  }
  // A raw path never becomes a label.
  EXPECT_EQ(answer.body.find("/no/such/page"), std::string::npos);
  // The installation metrics come first, as without the setting.
  EXPECT_EQ(answer.body.rfind("# HELP telemetry_installs_total", 0), 0u);
  // The process started within the last minute.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // operator[] can't invent a value here, as the loop above has already asserted that the series
  // exists.
  EXPECT_NEAR(seen["process_start_time_seconds"], now, 60);
  bool buildInfo = false;
  // Matched by prefix because the version label changes from build to build; the value has to be
  // 1.
  for (const auto& [series, value] : seen) {
    if (series.rfind("quellhaven_build_info{version=", 0) == 0) buildInfo = value == 1;
  }
  EXPECT_TRUE(buildInfo) << answer.body;
}

// While the store fails, the installation counts cannot be read; the service's own families
// still answer, with the failures they saw.
TEST_F(MetricsServiceTest, AStoreOutageLeavesTheServiceFamiliesVisible) {
  start();
  // Set after the start but before any request. The service has no token yet, so the report
  // already fails at the sign-in.
  pb_.proxy().set(testing::FaultSettings{0, 503, false});
  EXPECT_EQ(service_->request("POST", "/telemetry", testing::reportJson("outage-1", "installing")).status, 502u);
  auto answer = get("/metrics");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The installation families are left out entirely rather than shown as zeros, which would look
  // like real counts.
  EXPECT_EQ(answer.body.find("telemetry_installs_total"), std::string::npos) << answer.body;
  auto seen = samples(answer.body);
  // A missing series reads as 0 through operator[] and so fails the comparison with 1.
  EXPECT_EQ((seen[R"(quellhaven_http_requests_total{code="502",route="/telemetry"})"]), 1) << answer.body;
  // The report and the statistics each tried to sign in.
  EXPECT_GE((seen[R"(quellhaven_store_requests_total{operation="sign-in",outcome="refused"})"]), 2) << answer.body;
  // The store back: both parts again.
  pb_.proxy().set(testing::FaultSettings{});
  // The same process recovers by signing in again on this request; no restart is needed.
  answer = get("/metrics");
  EXPECT_EQ(answer.body.rfind("# HELP telemetry_installs_total", 0), 0u) << answer.body;
  EXPECT_NE(answer.body.find("quellhaven_http_requests_total"), std::string::npos);
}

TEST_F(MetricsServiceTest, OffLeavesOnlyTheInstallationMetrics) {
  // The /healthz request gives the service something to count, so the absence below isn't merely
  // due to a lack of traffic.
  start(false);
  EXPECT_EQ(get("/healthz").status, 200u);
  auto answer = get("/metrics");
  ASSERT_EQ(answer.status, 200u);
  // Searches the raw text, not the parsed samples, so a stray HELP or TYPE line would fail too.
  EXPECT_EQ(answer.body.find("quellhaven_"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("process_"), std::string::npos) << answer.body;
}

TEST_F(MetricsServiceTest, PromtoolAcceptsTheLiveAnswer) {
  start();
  // Puts a request under the "other" route, so that promtool sees that label as well.
  EXPECT_EQ(get("/no/such/page").status, 404u);
  auto answer = get("/metrics");
  ASSERT_EQ(answer.status, 200u);
  // The process id keeps test runs going on at the same time from sharing a file.
  auto file = std::filesystem::temp_directory_path() / ("qh-metrics-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << answer.body;
  auto [status, output] = run("promtool check metrics < " + file.string());
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << output << "\n" << answer.body;
}

// Uses no fixture: the rules file is checked as it stands in the source tree, with no service or
// store running.
TEST(PrometheusRulesTest, PromtoolAcceptsTheShippedRules) {
  auto [status, output] = run(std::string("promtool check rules ") + QH_SOURCE_DIR + "/deploy/prometheus/alerts.yml");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("SUCCESS"), std::string::npos) << output;
}

// Debian's Prometheus on a free loopback port, scraping the service every second; its query
// API must come to know the service's families.
TEST_F(MetricsServiceTest, PrometheusScrapesTheServiceFamilies) {
  start();
  // Creates the series with route="/healthz" that the query below asks for.
  EXPECT_EQ(get("/healthz").status, 200u);
  auto dir = std::filesystem::temp_directory_path() / ("qh-prometheus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto target = "127.0.0.1:" + std::to_string(service_->endpoint().port());
  std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                        << "scrape_configs:\n  - job_name: quellhaven\n    static_configs:\n"
                                        << "      - targets: ['" << target << "']\n";
  const unsigned short port = testing::freeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // The data directory lies inside `dir`, so one remove_all clears up everything.
  testing::ChildProcess prometheus("/usr/bin/prometheus",
                                   {"--config.file=" + (dir / "prometheus.yml").string(),
                                    "--storage.tsdb.path=" + (dir / "data").string(), "--web.listen-address=" + listen},
                                   {{"HOME", dir.string()}});
  // The encoded part reads {route="/healthz"}. The single quotes keep the shell from interpreting
  // the URL.
  const std::string query = "curl -s 'http://" + listen +
                            "/api/v1/query?query=quellhaven_http_requests_total%7Broute%3D%22%2Fhealthz%22%7D'";
  std::string last;
  bool found = false;
  // Polls because Prometheus first has to start, scrape and store a sample. Until it listens, curl
  // -s prints nothing and the loop simply goes on.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    last = run(query).second;
    // The job label comes from the scrape configuration, so finding it shows that the sample
    // arrived through a scrape. An empty query result doesn't contain it.
    if (last.find(R"("job":"quellhaven")") != std::string::npos) {
      found = true;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  // Stopped before its directory is removed, as it would otherwise still be writing there. The
  // check comes last so that cleaning up doesn't depend on it.
  prometheus.kill();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(found) << last << "\n" << prometheus.output();
}

}  // namespace
}  // namespace quellhaven

// The read endpoints' handlers: /api/dashboard, /api/records and /metrics.
#include "dashboard/read_endpoints.hpp"

#include "dashboard/dashboard_data.hpp"
#include "base/json_writer.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "store/record_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace quellhaven::dashboard {

namespace asio = boost::asio;
using http::beast_http::status;

namespace {

constexpr std::int64_t kDefaultDays = 30;
constexpr std::int64_t kMaxDays = 365;
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 100;

// The answer for the data as encodeJson wrote it (which the cache holds), closed by the
// newline every JSON answer ends with.
http::Response dashboardAnswer(std::string_view encoded, std::string_view cacheState) {
  std::string document;
  document.reserve(encoded.size() + 1);
  document.append(encoded).push_back('\n');
  auto response = http::jsonResponse(status::ok, std::move(document));
  response.headers.set("X-Cache", cacheState);
  return response;
}

// This coroutine's frame is large enough for Asio to allocate it with aligned_alloc, and GCC 12
// then reports the matching sized delete as a mismatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<http::Response> serveDashboard(DashboardSettings settings, cache::Cache& cache,
                                               StatisticsSource& statistics, base::Logger& log,
                                               http::Request& request) {
  auto days = static_cast<int>(std::clamp<std::int64_t>(http::queryInt(request.query, "days", kDefaultDays), 1, kMaxDays));
  base::Context context = request.context.withTimeout(settings.Timeout);
  std::string key = fmt::format("dashboard:{}", days);
  if (settings.CacheEnabled) {
    auto cached = co_await cache.GetEncoded<DashboardData>(context, key);
    if (cached != nullptr) co_return dashboardAnswer(*cached, "HIT");
  }
  auto data = co_await statistics.FetchDashboardData(context, days);
  if (!data) {
    log.print("dashboard fetch failed: {}", data.error().message);
    co_return http::textError(status::internal_server_error, "failed to fetch data");
  }
  // A failed store (bounded by the cache's command time-out) only costs the next request a
  // recomputation.
  std::string encoded = encodeJson(*data);
  if (settings.CacheEnabled) (void)co_await cache.setText(context, key, encoded, settings.CacheTTL);
  co_return dashboardAnswer(encoded, "MISS");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<http::Response> serveRecords(store::PBClient& store, base::Logger& log, http::Request& request) {
  std::int64_t page = std::max<std::int64_t>(http::queryInt(request.query, "page", 1), 1);
  std::int64_t limit = std::clamp<std::int64_t>(http::queryInt(request.query, "limit", kDefaultLimit), 1, kMaxLimit);
  store::RecordConditions conditions{.Status = http::queryValue(request.query, "status"),
                                     .App = http::queryValue(request.query, "app"),
                                     .OS = http::queryValue(request.query, "os"),
                                     .RandomID = http::queryValue(request.query, "random_id")};
  auto listed = co_await store::FetchRecordsPaginated(store, request.context.withTimeout(kRecordsTimeout), page, limit,
                                                      std::move(conditions));
  if (!listed) {
    log.print("records fetch failed: {}", listed.error().message);
    co_return http::textError(status::internal_server_error, "failed to fetch records");
  }
  base::JsonWriter json;
  json.beginObject().member("limit", limit).member("page", page).key("records").beginArray();
  for (const auto& record : listed->Records) store::writeTelemetryRecord(json, record);
  json.endArray()
      .member("total", listed->Total)
      .member("total_pages", totalPages(listed->Total, limit))
      .endObject();
  co_return http::jsonResponse(status::ok, std::move(json).finish());
}

asio::awaitable<http::Response> serveMetrics(StatisticsSource& statistics, base::Logger& log, http::Request& request) {
  base::Context context = request.context.withTimeout(kMetricsTimeout);
  auto data = co_await statistics.FetchDashboardData(context, 1);
  if (!data) {
    // Store failures show in the other endpoints' lines; a day too large to read in time
    // shows only here.
    if (context.expired()) log.print("metrics fetch failed: {}", data.error().message);
    co_return http::textError(status::internal_server_error, "failed to fetch metrics");
  }
  http::Response response;
  response.headers.set(http::beast_http::field::content_type, "text/plain; version=0.0.4");
  response.body = metricsText(*data);
  co_return response;
}

}  // namespace

http::Handler dashboardHandler(DashboardSettings settings, cache::Cache& cache, StatisticsSource& statistics,
                               base::Logger& log) {
  return [settings, &cache, &statistics, &log](http::Request& request) {
    return serveDashboard(settings, cache, statistics, log, request);
  };
}

http::Handler recordsHandler(store::PBClient& store, base::Logger& log) {
  return [&store, &log](http::Request& request) { return serveRecords(store, log, request); };
}

http::Handler metricsHandler(StatisticsSource& statistics, base::Logger& log) {
  return [&statistics, &log](http::Request& request) { return serveMetrics(statistics, log, request); };
}

http::Handler withOwnMetrics(http::Handler installations, std::function<std::string()> lines) {
  return [installations = std::move(installations),
          lines = std::move(lines)](http::Request& request) -> asio::awaitable<http::Response> {
    http::Response answer = co_await installations(request);
    if (answer.status == status::ok) {
      answer.body += '\n';
      answer.body += lines();
      co_return answer;
    }
    http::Response alone;
    alone.headers.set(http::beast_http::field::content_type, "text/plain; version=0.0.4");
    alone.body = lines();
    co_return alone;
  };
}

std::int64_t totalPages(std::int64_t total, std::int64_t limit) {
  // (total + limit - 1) / limit, without the sum that overflows near the top of the range.
  if (total <= 0) return (total + limit - 1) / limit;
  return total / limit + (total % limit != 0 ? 1 : 0);
}

std::string metricsText(const DashboardData& data) {
  return fmt::format(
      "# HELP telemetry_installs_total Total number of installations\n"
      "# TYPE telemetry_installs_total counter\n"
      "telemetry_installs_total {}\n\n"
      "# HELP telemetry_installs_success_total Successful installations\n"
      "# TYPE telemetry_installs_success_total counter\n"
      "telemetry_installs_success_total {}\n\n"
      "# HELP telemetry_installs_failed_total Failed installations\n"
      "# TYPE telemetry_installs_failed_total counter\n"
      "telemetry_installs_failed_total {}\n\n"
      "# HELP telemetry_installs_pending Current installing count\n"
      "# TYPE telemetry_installs_pending gauge\n"
      "telemetry_installs_pending {}\n\n"
      "# HELP telemetry_success_rate Success rate percentage\n"
      "# TYPE telemetry_success_rate gauge\n"
      "telemetry_success_rate {:.2f}\n",
      data.TotalInstalls, data.SuccessCount, data.FailedCount, data.InstallingCount, data.SuccessRate);
}

}  // namespace quellhaven::dashboard

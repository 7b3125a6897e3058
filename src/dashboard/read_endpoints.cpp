// The read endpoints' handlers: /api/dashboard, /api/records and /metrics.
#include "dashboard/read_endpoints.hpp"

#include "dashboard/dashboard_data.hpp"
#include "base/json_writer.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "store/record_queries.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace quellhaven::dashboard {

namespace asio = boost::asio;
using http::beast_http::status;

namespace {

// The defaults are the fallbacks given to queryInt and the maxima the upper ends of the clamps, so
// days=1000 is served as 365 and limit=0 as 1.
constexpr std::int64_t kDefaultDays = 30;
constexpr std::int64_t kMaxDays = 365;
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 100;

// What the cache keeps for a window: the data as encodeJson writes it and, when a record cap
// cut the window, how many of its records the data cover. Its text is the data's JSON, followed
// for a cut window by a newline and {"read":N,"total":M} (the data's JSON holds no raw newline),
// so that a hit serves the stored text up to the newline without decoding it.
struct CachedDashboard {
  std::string Encoded;  // encodeJson(DashboardData)
  std::int64_t Read = 0;
  std::int64_t Total = 0;
};

std::string encodeJson(const CachedDashboard& entry) {
  if (entry.Read >= entry.Total) return entry.Encoded;
  return fmt::format("{}\n{{\"read\":{},\"total\":{}}}", entry.Encoded, entry.Read, entry.Total);
}

// The figure after the newline, when there is one; false for anything else there.
bool decodeCut(std::string_view text, CachedDashboard& dest) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return false;
  const auto* read = value.as_object().if_contains("read");
  const auto* total = value.as_object().if_contains("total");
  if (read == nullptr || total == nullptr || !read->is_int64() || !total->is_int64()) return false;
  dest.Read = read->as_int64();
  dest.Total = total->as_int64();
  return dest.Read >= 0 && dest.Read < dest.Total;
}

// Splits a stored text into the data's JSON and the figure, without decoding the data.
bool splitEntry(std::string_view text, CachedDashboard& dest) {
  const auto newline = text.find('\n');
  dest.Encoded.assign(text.substr(0, newline));
  dest.Read = dest.Total = 0;
  return newline == std::string_view::npos || decodeCut(text.substr(newline + 1), dest);
}

// A text from Redis may have been written by another process: its data must decode. The text
// itself is kept, not the data written anew: the JSON reader does not always read a double's
// shortest form back to the same double, and a hit must be the miss byte for byte.
bool decodeJson(std::string_view text, CachedDashboard& dest) {
  if (!splitEntry(text, dest)) return false;
  DashboardData data;
  return decodeJson(dest.Encoded, data);
}

// The answer for the data as encodeJson wrote it, closed by the newline every JSON answer ends
// with; "X-Statistics-Cut: <N> of <M>" when the data cover only the newest N of the window's M
// records.
http::Response dashboardAnswer(const CachedDashboard& entry, std::string_view cacheState) {
  std::string document;
  document.reserve(entry.Encoded.size() + 1);
  document.append(entry.Encoded).push_back('\n');
  auto response = http::jsonResponse(status::ok, std::move(document));
  response.headers.set("X-Cache", cacheState);
  if (entry.Read < entry.Total) response.headers.set("X-Statistics-Cut", fmt::format("{} of {}", entry.Read, entry.Total));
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
    auto cached = co_await cache.GetEncoded<CachedDashboard>(context, key);
    CachedDashboard entry;
    if (cached != nullptr && splitEntry(*cached, entry)) co_return dashboardAnswer(entry, "HIT");
  }
  auto window = co_await statistics.fetchWindow(context, days, AppFailures::leftOut);
  if (!window) {
    log.print("dashboard fetch failed: {}", window.error().message);
    co_return http::textError(status::internal_server_error, "failed to fetch data");
  }
  // A failed store (bounded by the cache's command time-out) only costs the next request a
  // recomputation.
  CachedDashboard entry{encodeJson(window->Data), window->Read, window->Total};
  if (settings.CacheEnabled) (void)co_await cache.setText(context, key, encodeJson(entry), settings.CacheTTL);
  co_return dashboardAnswer(entry, "MISS");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<http::Response> serveRecords(store::PBClient& store, base::Logger& log, const std::string& zoneName,
                                             http::Request& request) {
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
  auto response = http::jsonResponse(status::ok, std::move(json).finish());
  if (!zoneName.empty()) response.headers.set("X-Time-Zone", zoneName);
  co_return response;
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

http::Handler recordsHandler(store::PBClient& store, base::Logger& log, std::string zoneName) {
  return [&store, &log, zoneName = std::move(zoneName)](http::Request& request) {
    return serveRecords(store, log, zoneName, request);
  };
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
  // The remainder adds the last, partly filled page: 101 records at 50 a page give 2 + 1 = 3, and
  // 100 give 2 + 0 = 2.
  return total / limit + (total % limit != 0 ? 1 : 0);
}

std::string metricsText(const DashboardData& data) {
  // The arguments fill the placeholders by position, so a metric added to the text needs its value
  // at the same place in the list. The rate is rounded to two decimals: 2 successes of 3 finished
  // print as 66.67.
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

// What one dashboard aggregation costs: decoding five store pages of 100 records, the counting
// pass with ranking and error grouping, and encoding the answer; beside it, one list-page round
// trip to a PocketBase on loopback, which the aggregation should stay far below.
// Run: cmake -DQH_BUILD_BENCH=ON ... && build/bench/dashboard_bench; the round trip needs a
// PocketBase set up by scripts/pocketbase-setup.py: QH_BENCH_PB_URL, QH_BENCH_PB_PASSWORD (the
// service account's) and, when not the default, QH_BENCH_PB_IDENTITY (bench/compare.sh sets them).
#include "dashboard/aggregation.hpp"
#include "dashboard/stats_accumulator.hpp"
#include "dashboard/dashboard_data.hpp"
#include "store/http_client.hpp"
#include "store/list_page.hpp"
#include "store/telemetry.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
using namespace quellhaven;

// Sample records pick from these tables by remainder, so the lengths (14, 6, 4 and 5) decide which
// values meet. Changing a length changes the mix that the benchmarks measure.
const char* const kApps[] = {"nginx", "redis", "plex", "jellyfin", "homeassistant", "pihole", "docker", "postgresql",
                             "mariadb", "nextcloud", "gitea", "vaultwarden", "grafana", "uptime-kuma"};
// The last text has a multi-byte UTF-8 letter, so the timings include non-ASCII input.
const char* const kErrors[] = {"curl: (7) Failed to connect: Connection refused", "E: Unable to locate package foo",
                               "No space left on device", "Timeout waiting for network", "exit code 100 from apt-get",
                               "Ärger mit dem Dienst: SERVICE nicht gestartet"};
const char* const kOses[] = {"debian", "ubuntu", "alpine", "fedora"};
// The doubled first entry makes two records in five carry it; one in five is "failed", which is
// 100 of the 500.
const char* const kStatuses[] = {"sucess", "sucess", "failed", "installing", "unknown"};

// Builds a record from i alone, so repeated runs measure the same data. For i = 7 the status is
// "failed", the error is kErrors[1], the exit code is 8 and the time is 2025-03-08 07:07.
store::TelemetryRecord sampleRecord(int i) {
  store::TelemetryRecord r;
  // The product is unsigned and wraps at 32 bits. The odd factor keeps the first group different
  // for different i, and it always fits in eight hex digits.
  r.RandomID = fmt::format("{:08x}-4b1e-4c3a-9d2f-{:012x}", i * 2654435761u, i);
  r.Type = i % 3 ? "lxc" : "vm";
  r.NSAPP = kApps[i % std::size(kApps)];
  r.Status = kStatuses[i % std::size(kStatuses)];
  r.CTType = i % 2;
  r.DiskSize = 8 + i % 32;
  r.CoreCount = 1 + i % 4;
  r.RAMSize = 512 * (1 + i % 8);
  r.OsType = kOses[i % std::size(kOses)];
  r.OsVersion = "12";
  r.PveVer = i % 5 ? "8.2.4" : "7.4-3";
  r.Method = i % 4 ? "default" : "advanced";
  // Reads r.Status, so it must come after the status is set. Because 5 and 6 share no factor, the
  // failed records pass through all six errors.
  if (r.Status == "failed") r.Error = kErrors[i % std::size(kErrors)];
  r.ExitCode = r.Status == "failed" ? 1 + i % 200 : 0;
  // Days stay within 1 to 28, so every date exists and none is later than the fixed 28 March the
  // benchmarks pass as today.
  r.Created = fmt::format("2025-03-{:02} {:02}:{:02}:00.000Z", 1 + i % 28, i % 24, i % 60);
  return r;
}

// Five list pages as the store writes them (with the store's own members around each record).
std::vector<std::string> samplePages() {
  std::vector<std::string> pages;
  for (int page = 0; page < 5; ++page) {
    base::JsonWriter json;
    json.beginObject().member("page", page + 1).member("perPage", 100).member("totalItems", 500).key("items").beginArray();
    // Page 0 holds records 0 to 99 and is written as page 1; page 4 ends at 499, matching the
    // total of 500.
    for (int i = page * 100; i < page * 100 + 100; ++i) {
      auto record = sampleRecord(i);
      json.beginObject().member("collectionId", "pbc_2854195812").member("collectionName", "_dev_telemetry_data");
      // One letter and 14 padded digits give the 15 characters of a PocketBase id.
      json.member("id", fmt::format("r{:014}", i));
      store::writeTelemetryMembers(json, record);
      json.member("created", std::string_view(record.Created)).member("updated", std::string_view(record.Created));
      json.endObject();
    }
    json.endArray().member("totalPages", 5).endObject();
    pages.push_back(json.text());
  }
  return pages;
}

void BM_AggregateFiveHundredRecords(benchmark::State& state) {
  auto pages = samplePages();
  // A fixed date instead of the clock keeps the records in the same place in the 30-day window on
  // every run.
  const std::chrono::year_month_day today{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(28)};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Built anew in each iteration because aggregate is handed the records by move. The single
    // reservation is timed too, but the vector never has to regrow.
    std::vector<store::TelemetryRecord> records;
    records.reserve(500);
    for (const auto& body : pages) {
      auto page = store::decodeListPage(body, 100);
      if (!page) throw std::runtime_error(page.error().message);
      for (auto& record : page->Items) records.push_back(std::move(record));
    }
    auto data = dashboard::aggregate(std::move(records), 30, today);
    base::JsonWriter json;
    dashboard::writeDashboardData(json, data);
    std::string answer = std::move(json).finish();
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  // Set after the timed loop, from the last answer.
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AggregateFiveHundredRecords)->Unit(benchmark::kMicrosecond);

// The counting pass alone, on records already decoded.
void BM_CountingPassOnly(benchmark::State& state) {
  std::vector<store::TelemetryRecord> records;
  for (int i = 0; i < 500; ++i) records.push_back(sampleRecord(i));
  const std::chrono::year_month_day today{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(28)};
  // Passed without std::move, since the next iteration needs the same 500 records.
  for (auto _ : state) benchmark::DoNotOptimize(dashboard::aggregate(records, 30, today));
}
BENCHMARK(BM_CountingPassOnly)->Unit(benchmark::kMicrosecond);

void BM_DecodeOnePage(benchmark::State& state) {
  // Must be a copy: the vector returned by samplePages is gone at the end of this statement, and a
  // reference into it would dangle.
  auto page = samplePages().front();
  for (auto _ : state) {
    auto decoded = store::decodeListPage(page, 100);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodeOnePage)->Unit(benchmark::kMicrosecond);

// The text is encoded once, before timing. Each iteration then decodes it into a fresh object and
// writes it out again, with no aggregation.
void BM_CacheHitDecode(benchmark::State& state) {
  std::vector<store::TelemetryRecord> records;
  for (int i = 0; i < 500; ++i) records.push_back(sampleRecord(i));
  auto text = dashboard::encodeJson(dashboard::aggregate(std::move(records), 30,
                                                         std::chrono::year_month_day{std::chrono::year(2025),
                                                                                     std::chrono::month(3),
                                                                                     std::chrono::day(28)}));
  for (auto _ : state) {
    dashboard::DashboardData data;
    if (!dashboard::decodeJson(text, data)) throw std::runtime_error("decode failed");
    base::JsonWriter json;
    dashboard::writeDashboardData(json, data);
    benchmark::DoNotOptimize(std::move(json).finish());
  }
}
BENCHMARK(BM_CacheHitDecode)->Unit(benchmark::kMicrosecond);

// One page of 100 records from PocketBase over a kept-alive loopback connection.
void BM_StoreRoundTripOnePage(benchmark::State& state) {
  const char* url = std::getenv("QH_BENCH_PB_URL");
  const char* password = std::getenv("QH_BENCH_PB_PASSWORD");
  const char* identity = std::getenv("QH_BENCH_PB_IDENTITY");
  // The identity may be missing, as a default replaces it below; the other two are required.
  if (url == nullptr || password == nullptr) {
    state.SkipWithError("QH_BENCH_PB_URL and QH_BENCH_PB_PASSWORD name no PocketBase");
    return;
  }

  // Declared before the client, which uses its executor, so it is destroyed after it.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  store::HttpClient client(io.get_executor(), tls, url, std::chrono::seconds(5));
  // Makes the asynchronous client blocking: it starts the coroutine, then runs the loop on this
  // thread until no work is left. The handler can therefore fill the local body by reference.
  auto send = [&](store::HttpRequest request) {
    std::string body;
    asio::co_spawn(io, client.send(base::Context::background(), std::move(request)),
                   [&](std::exception_ptr, base::Result<store::HttpResponse> answer) {
                     // An exception thrown here leaves through io.run() and so reaches the caller
                     // of send.
                     if (!answer || !answer->ok()) throw std::runtime_error("store request failed");
                     body = std::move(answer->body);
                   });
    // A finished run() leaves the context stopped. Without the restart, the second request would
    // return at once with an empty body.
    io.restart();
    io.run();
    return body;
  };
  store::HttpRequest signIn;
  signIn.method = boost::beast::http::verb::post;
  signIn.target = "/api/collections/_dev_telemetry_service/auth-with-password";
  signIn.headers.emplace_back("Content-Type", "application/json");
  base::JsonWriter credentials;
  credentials.beginObject()
      .member("identity", std::string_view(identity ? identity : "service@quellhaven.local"))
      .member("password", std::string_view(password))
      .endObject();
  signIn.body = std::move(credentials).finish();
  // A reply without a string "token" throws here, before any record is created.
  std::string token(boost::json::parse(send(signIn)).at("token").as_string());
  // Fills a whole page whatever the store held before. The library may call this function several
  // times to settle the iteration count, and each call signs in and adds another 100.
  for (int i = 0; i < 100; ++i) {
    store::HttpRequest create;
    create.method = boost::beast::http::verb::post;
    create.target = "/api/collections/_dev_telemetry_data/records";
    create.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    create.body = store::telemetryJson(sampleRecord(i));
    send(create);
  }
  // PocketBase stamps the records with the time of their create: the page is the 100 newest.
  store::HttpRequest list;
  // Decoded, the filter reads created >= '2025-01-01 00:00:00'.
  list.target = "/api/collections/_dev_telemetry_data/records?filter=created+%3E%3D+%272025-01-01+00%3A00%3A00%27"
                "&sort=-created&page=1&perPage=100";
  list.headers = {{"Authorization", "Bearer " + token}};
  // send takes its request by value, so list stays intact for the next iteration. Only this
  // request is timed, not the sign-in or the creates.
  for (auto _ : state) benchmark::DoNotOptimize(send(list));
}
BENCHMARK(BM_StoreRoundTripOnePage)->Unit(benchmark::kMicrosecond);

}  // namespace

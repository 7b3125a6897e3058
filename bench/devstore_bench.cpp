// How fast the development store is: record creates over HTTP from many keep-alive clients
// (in memory and on a WAL file), filtered list pages, and the filter compiler alone.
// Run: cmake -DQH_BUILD_BENCH=ON ... && build/bench/devstore_bench
#include "devstore.hpp"
#include "filter.hpp"
#include "filter_sql.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <stdexcept>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using quellhaven::devstore::DevStore;
using quellhaven::devstore::DevStoreOptions;
using tcp = asio::ip::tcp;

const std::string kRecords = "/api/collections/_dev_telemetry_data/records";

// A store for the benchmark, with its token.
struct BenchStore {
  // Declared before the store that is given it, so it is built first and destroyed last.
  quellhaven::base::Logger log{[](std::string_view) {}};
  std::unique_ptr<DevStore> store;
  tcp::endpoint endpoint;
  // Empty until the constructor has signed in; send() leaves out the Authorization header while it
  // is.
  std::string token;

  // The order matters: start() yields the endpoint that send() connects to, and the sign-in
  // through send() yields the token for later requests.
  explicit BenchStore(const std::string& database) {
    DevStoreOptions options;
    options.listen = "127.0.0.1:0";
    options.database = database;
    options.password = "bench-pw";
    options.ioThreads = 1;
    store = std::make_unique<DevStore>(options, log);
    auto bound = store->start();
    if (!bound) throw std::runtime_error(bound.error().message);
    endpoint = *bound;
    auto answer = send(http::verb::post, "/api/collections/_dev_telemetry_service/auth-with-password",
                       R"({"identity":"service@quellhaven.local","password":"bench-pw"})", 1);
    token = std::string(boost::json::parse(answer).at("token").as_string());
  }

  // `count` requests over `connections` keep-alive connections at once; returns the last body.
  std::string send(http::verb method, const std::string& target, const std::string& body, int count,
                   int connections = 1) const {
    // The client coroutines all run on the calling thread inside io.run(), so they share last and
    // failures without a lock.
    asio::io_context io;
    std::string last;
    int failures = 0;
    auto client = [&](int requests) -> asio::awaitable<void> {
      // Errors come back as values and are counted. Thrown from a coroutine spawned with detached,
      // they would be dropped unnoticed.
      auto tuple = asio::as_tuple(asio::use_awaitable);
      beast::tcp_stream stream(io);
      // Set once per connection, so the 30 seconds cover the connect and the client's whole share
      // of requests, not each request.
      stream.expires_after(std::chrono::seconds(30));
      auto [ec] = co_await stream.async_connect(endpoint, tuple);
      if (ec) {
        ++failures;
        co_return;
      }
      // Kept across requests, since a read may take in bytes beyond the current response that
      // belong to the next one.
      beast::flat_buffer buffer;
      for (int i = 0; i < requests; ++i) {
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
        request.body() = body;
        // Sets Content-Length from the body, so it has to follow the assignment of the body.
        request.prepare_payload();
        auto [we, wn] = co_await http::async_write(stream, request, tuple);
        http::response<http::string_body> response;
        auto [re, rn] = co_await http::async_read(stream, buffer, response, tuple);
        // Anything but status 200 counts as a failure and ends this client, leaving the rest of
        // its share unsent.
        if (we || re || response.result_int() != 200) {
          ++failures;
          co_return;
        }
        last = std::move(response.body());
      }
    };
    for (int c = 0; c < connections; ++c) {
      // The remainder goes to the first clients: 500 requests over 32 connections give 20 clients
      // 16 each and 12 clients 15 each.
      int share = count / connections + (c < count % connections ? 1 : 0);
      asio::co_spawn(io, client(share), asio::detached);
    }
    io.run();
    // Checked after all clients have ended, so a batch that was only partly served never yields a
    // time.
    if (failures) throw std::runtime_error("requests failed");
    return last;
  }
};

// Each create posts this same random_id, so the cases rely on the store answering 200 to repeats.
constexpr const char* kReport =
    R"({"random_id":"bench-0001","type":"lxc","nsapp":"debian","status":"installing","ct_type":1,)"
    R"("disk_size":8,"core_count":2,"ram_size":2048,"os_type":"debian","os_version":"12","pve_version":"8.2",)"
    R"("method":"default"})";

// The store is set up once, outside the timing, but each pass opens its connections anew, so
// connecting is included. Records pile up from pass to pass within one run.
void createRecords(benchmark::State& state, const std::string& database) {
  BenchStore store(database);
  const int batch = 500;
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) store.send(http::verb::post, kRecords, kReport, batch, connections);
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_CreateInMemory(benchmark::State& state) { createRecords(state, ":memory:"); }
// Wall time is used because the store works on a thread of its own, which the CPU time of the
// calling thread would miss.
BENCHMARK(BM_CreateInMemory)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateWalFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("devstore-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  createRecords(state, (dir / "bench.db").string());
  // createRecords() has returned by now and its store is destroyed, so the database is no longer
  // in use when the directory goes.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CreateWalFile)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One page of the newest records matching the dashboard's kind of filter, over 10000 records.
void BM_ListFilteredPage(benchmark::State& state) {
  BenchStore store(":memory:");
  store.send(http::verb::post, kRecords, kReport, 10000, 8);
  // Unescaped, the filter is status='installing'&&created>='2000-01-01'. The records stored above
  // all have that status, so the status test excludes none of them.
  const std::string target =
      kRecords + "?filter=status%3D%27installing%27%26%26created%3E%3D%272000-01-01%27&sort=-created&page=1&perPage=100";
  // 20 requests over 4 connections, five on each; the 20 is repeated in the item count below.
  for (auto _ : state) store.send(http::verb::get, target, "", 20, 4);
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_ListFilteredPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parsing and translation to SQL are timed together, without a store or a connection. The four
// fields the filter names are all in the column list.
void BM_FilterToSql(benchmark::State& state) {
  const std::vector<std::string> columns = {"id", "created", "updated", "random_id", "status", "nsapp", "os_type"};
  const std::string filter = "status='sucess'&&nsapp~'docker'&&os_type='debian'&&created>='2024-03-01 00:00:00'";
  for (auto _ : state) {
    auto tree = quellhaven::devstore::parseFilter(filter);
    auto sql = quellhaven::devstore::filterToSql(**tree, columns);
    benchmark::DoNotOptimize(sql);
  }
}
BENCHMARK(BM_FilterToSql);

}  // namespace

// Costs on the ingest path without a server: decoding and validating a typical report, the
// rate key of a client address, and the rate limiter's decision (and the charge of a shared
// decision) with 100,000 keys in its map. Each case also reports the heap allocations per
// operation ("allocs").
// Run: cmake -DQH_BUILD_BENCH=ON ... && build/bench/ingest_bench
#include "ingest/client_ip.hpp"
#include "ingest/rate_limiter.hpp"
#include "ingest/telemetry_in.hpp"
#include "ingest/validate.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// The replaced operators pair malloc with free; GCC cannot see that and warns at every
// inlined delete in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts every allocation of the process, so a case can report allocations per operation.
std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quellhaven::ingest::RateLimiter;
using quellhaven::ingest::RateLimiterOptions;

// A report as install scripts send it, about 300 bytes.
const std::string kReport =
    R"({"random_id":"3f1c9a52-8d4e-4b7a-9e21-6c0f5d8b7a13","type":"lxc","nsapp":"homeassistant",)"
    R"("status":"installing","ct_type":1,"disk_size":16,"core_count":4,"ram_size":4096,)"
    R"("os_type":"debian","os_version":"12","pve_version":"8.2.4","method":"default",)"
    R"("error":"","exit_code":0})";

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_DecodeAndValidate(benchmark::State& state) {
  long before = allocations.load();
  for (auto _ : state) {
    auto report = quellhaven::ingest::decodeTelemetry(kReport);
    bool ok = report && quellhaven::ingest::validate(*report);
    benchmark::DoNotOptimize(ok);
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReport.size()));
}
BENCHMARK(BM_DecodeAndValidate);

std::vector<std::string> addressKeys(int count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (int i = 0; i < count; ++i) keys.push_back("10." + std::to_string(i / 65536) + "." +
                                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  return keys;
}

// Known keys: one look-up under the lock, no allocation. The allowance is set high so every
// call goes the whole way (look-up, check, decrement).
void BM_AllowKnownKey(benchmark::State& state) {
  const auto keys = addressKeys(100000);
  RateLimiterOptions options;
  options.rpm = options.burst = std::int64_t{1} << 60;
  RateLimiter limiter(options);
  for (const auto& key : keys) limiter.Allow(key);
  std::size_t i = 0;
  long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Allow(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_AllowKnownKey)->Threads(1)->Threads(2);

// The charge of a decision made in Redis: the same look-up as Allow, no allocation.
void BM_ChargeKnownKey(benchmark::State& state) {
  const auto keys = addressKeys(100000);
  RateLimiter limiter(RateLimiterOptions{});
  for (const auto& key : keys) limiter.Allow(key);
  std::size_t i = 0;
  long before = allocations.load();
  for (auto _ : state) {
    limiter.Charge(keys[i], true);
    if (++i == keys.size()) i = 0;
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_ChargeKnownKey);

// The rate key of a client address: dotted decimal for IPv4, the /64 for IPv6.
void BM_RateKeyText(benchmark::State& state) {
  const auto address = boost::asio::ip::make_address(state.range(0) == 4 ? "198.51.100.77" : "2001:db8:1:2:3:4:5:6");
  long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(quellhaven::ingest::rateKeyText(address));
  reportAllocations(state, before);
}
BENCHMARK(BM_RateKeyText)->Arg(4)->Arg(6);

// New keys on top of 100,000: each call stores one bucket (a 40-byte slot; a block of 4096
// slots is allocated now and then).
void BM_AllowNewKey(benchmark::State& state) {
  const auto keys = addressKeys(700000);
  RateLimiter limiter(RateLimiterOptions{});
  for (int k = 0; k < 100000; ++k) limiter.Allow(keys[keys.size() - 1 - k]);
  std::size_t i = 0;
  long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(limiter.Allow(keys[i++]));
  reportAllocations(state, before);
}
BENCHMARK(BM_AllowNewKey)->Iterations(500000);

}  // namespace

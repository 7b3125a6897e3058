// Memory of the rate limiter under many senders: the process's resident set after 1,000,000
// distinct keys pass through one limiter with the service's defaults, above what it was
// before the limiter was built. Reported as counters (MiB); the time columns mean little.
// Run: cmake -DQH_BUILD_BENCH=ON ... && build/bench/limiter_memory_bench
#include "ingest/rate_limiter.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using quellhaven::ingest::RateLimiter;
using quellhaven::ingest::RateLimiterOptions;

double residentMiB() {
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One pass of `count` distinct keys of `length` bytes (at least 12), each written into the
// same buffer so that the keys themselves take no memory.
void BM_DistinctKeys(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    // What earlier cases freed goes back to the system first, so it is not counted as idle.
    malloc_trim(0);
    double idle = residentMiB();
    double full = 0;
    std::size_t held = 0;
    {
      RateLimiter limiter(RateLimiterOptions{});
      std::string key(length, 'k');
      char digits[16];
      for (int i = 0; i < count; ++i) {
        int written = std::snprintf(digits, sizeof digits, "%011d", i);
        key.replace(0, static_cast<std::size_t>(written), digits);
        benchmark::DoNotOptimize(limiter.Allow(key));
      }
      full = residentMiB();
      held = limiter.size();
    }
    state.counters["rss_above_idle_MiB"] = full - idle;
    state.counters["buckets"] = static_cast<double>(held);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// Address-sized keys, key-header-sized keys, and keys as long as a header field may be.
BENCHMARK(BM_DistinctKeys)->Args({1000000, 15})->Args({1000000, 40})->Args({20000, 65000})
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

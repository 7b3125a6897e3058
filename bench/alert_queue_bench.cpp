// What one monitor check spends choosing the applications of a failing-apps mail: the queue's
// order over N applications over the threshold, half of them mailed before, with the
// memory full. Run: cmake -DQH_BUILD_BENCH=ON ... && build/bench/alert_queue_bench
#include "alerts/app_alert_queue.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

using namespace std::chrono_literals;
using quellhaven::alerts::AppAlertQueue;
using quellhaven::alerts::FailingApp;
using quellhaven::alerts::WallTime;

void BM_AppAlertQueueCheck(benchmark::State& state) {
  std::vector<FailingApp> failing;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    failing.push_back(FailingApp{fmt::format("app-{:06d}", i), 9, 10, 50.0 + static_cast<double>(i % 50), ""});
  }
  AppAlertQueue queue;
  WallTime now{std::chrono::hours(500000)};
  // Every other application mailed an hour ago, the rest waiting.
  std::vector<FailingApp> half;
  for (std::size_t i = 0; i < failing.size(); i += 2) half.push_back(failing[i]);
  queue.mailed(half, now - 1h);
  for (auto _ : state) {
    auto pick = queue.next(failing, now, 15min, 50);
    benchmark::DoNotOptimize(pick);
  }
  state.counters["remembered"] = static_cast<double>(queue.size());
}
BENCHMARK(BM_AppAlertQueueCheck)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

// What the statistics of one window hold in memory when every record brings values never seen
// before (made-up applications, versions, methods and errors): a window of 1,000,000 records
// decoded from store pages of 100 and counted, and one of records written by others with long
// texts in every field. Memory is counted by replacing the global allocation functions in this
// program: "peak_MB" is the most held at once above what was held before the window was read.
// Run: cmake -DQH_BUILD_BENCH=ON ... && build/bench/stats_memory_bench
#include "dashboard/stats_accumulator.hpp"
#include "base/json_writer.hpp"
#include "store/list_page.hpp"
#include "store/telemetry.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

// Bytes handed out by the allocation functions below and not yet given back, and the most at once.
std::atomic<std::int64_t> heldBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const auto now = heldBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void released(void* p) {
  if (p == nullptr) return;
  heldBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

void* alignedMemory(std::size_t size, std::align_val_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(align)), size == 0 ? 1 : size) != 0) p = nullptr;
  return counted(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, std::align_val_t align) { return alignedMemory(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return alignedMemory(size, align); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }
void operator delete(void* p, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::align_val_t) noexcept { released(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { released(p); }

namespace {

using namespace quellhaven;

constexpr std::chrono::year_month_day kToday{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(28)};

// `text` made distinct by `i` and brought to exactly `size` bytes.
std::string distinct(std::string_view text, std::int64_t i, std::size_t size) {
  std::string value = fmt::format("{}-{}-", text, i);
  value.resize(size, 'x');
  return value;
}

// Record `i` of the window: every text as long as the service writes it, and none seen before;
// every other record failed, with an error text of its own.
store::TelemetryRecord distinctRecord(std::int64_t i) {
  store::TelemetryRecord r;
  r.RandomID = fmt::format("{:032x}", i);
  r.Type = distinct("t", i, 8);
  r.NSAPP = distinct("app", i, 64);
  r.Status = i % 2 ? "failed" : "sucess";
  r.OsType = distinct("os", i, 32);
  r.OsVersion = distinct("12", i, 32);
  r.PveVer = distinct("8.2", i, 32);
  r.Method = distinct("method", i, 32);
  if (r.Status == "failed") r.Error = distinct("made-up failure", i, 120);
  r.ExitCode = r.Status == "failed" ? 1 : 0;
  r.Created = fmt::format("2025-{:02}-{:02} 10:00:00.000Z", 1 + i % 12, 1 + i % 28);
  return r;
}

// Records [first, first + 100) as one list page the way the store writes it.
std::string listPage(std::int64_t first, std::int64_t total) {
  base::JsonWriter json;
  json.beginObject().member("page", first / 100 + 1).member("perPage", 100).member("totalItems", total).key("items").beginArray();
  for (std::int64_t i = first; i < first + 100; ++i) {
    auto record = distinctRecord(i);
    json.beginObject().member("collectionId", "pbc_2854195812").member("id", fmt::format("r{:014}", i));
    store::writeTelemetryMembers(json, record);
    json.member("created", std::string_view(record.Created)).endObject();
  }
  json.endArray().endObject();
  return std::move(json).finish();
}

// Runs one read of a window: `feed` adds `records` records to a fresh accumulator, which then
// gives its results; reports the peak bytes held above what was held before, and what is left.
template <class Feed>
void measureWindow(benchmark::State& state, std::int64_t records, Feed feed) {
  std::int64_t before = 0, peak = 0;
  for (auto _ : state) {
    before = heldBytes.load();
    peakBytes.store(before);
    {
      dashboard::StatsAccumulator counted(dashboard::AppFailures::counted);
      feed(counted, records);
      auto apps = counted.appFailures();
      auto data = counted.finish(365, kToday);
      benchmark::DoNotOptimize(apps);
      benchmark::DoNotOptimize(data);
      peak = peakBytes.load();
    }
  }
  state.counters["peak_MB"] = static_cast<double>(peak - before) / (1 << 20);
  state.counters["held_after_MB"] = static_cast<double>(heldBytes.load() - before) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
}

// A window of distinct values, page by page as the store sends it: decoded, counted, dropped.
void BM_WindowOfDistinctValues(benchmark::State& state) {
  measureWindow(state, state.range(0), [](dashboard::StatsAccumulator& counted, std::int64_t records) {
    for (std::int64_t first = 0; first < records; first += 100) {
      std::string body = listPage(first, records);
      auto page = store::decodeListPage(body, 100);
      if (!page) throw std::runtime_error(page.error().message);
      std::string().swap(body);
      for (auto& record : page->Items) counted.add(std::move(record));
    }
  });
}
BENCHMARK(BM_WindowOfDistinctValues)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Records written by others: each of the five counted texts 1.6 KiB long and never seen before
// (about what a page within its bound can bring per record), counted straight, not decoded.
void BM_WindowOfLongDistinctTexts(benchmark::State& state) {
  measureWindow(state, state.range(0), [](dashboard::StatsAccumulator& counted, std::int64_t records) {
    for (std::int64_t i = 0; i < records; ++i) {
      store::TelemetryRecord r;
      r.Type = distinct("t", i, 1600);
      r.NSAPP = distinct("app", i, 1600);
      r.Status = i % 2 ? "failed" : "sucess";
      r.OsType = distinct("os", i, 1600);
      r.PveVer = distinct("8.2", i, 1600);
      r.Method = distinct("method", i, 1600);
      if (i % 2) r.Error = distinct("made-up failure", i, 1600);
      r.Created = distinct("2025-03-01", i, 24);
      counted.add(std::move(r));
    }
  });
}
BENCHMARK(BM_WindowOfLongDistinctTexts)->Arg(20'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Failures only, spread so that as many (error label, application) pairs as possible are new:
// 10,000 applications each failing with ever new labels.
void BM_WindowOfDistinctFailurePairs(benchmark::State& state) {
  measureWindow(state, state.range(0), [](dashboard::StatsAccumulator& counted, std::int64_t records) {
    for (std::int64_t i = 0; i < records; ++i) {
      store::TelemetryRecord r;
      r.NSAPP = distinct("app", i % 10'000, 64);
      r.Status = "failed";
      r.Error = distinct("made-up failure", i / 10'000 + 1'000 * (i % 7), 120);
      r.Created = "2025-03-01 10:00:00.000Z";
      counted.add(std::move(r));
    }
  });
}
BENCHMARK(BM_WindowOfDistinctFailurePairs)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

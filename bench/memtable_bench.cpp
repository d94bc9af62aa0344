// Memtable throughput: inserts from one and eight threads, point reads of present and absent keys,
// and a full ordered scan.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/memtable/memtable.h"

namespace {

using kelvarin::tulmdb::comparator_by_name;
using kelvarin::tulmdb::Memtable;
using kelvarin::tulmdb::RecordRef;

constexpr int kPreloaded = 1 << 20;
constexpr uint64_t kInsertIterations = 200000;  // per thread

std::string key_of(uint64_t i) { return fmt::format("user:{:016x}", i * 0x9E3779B97F4A7C15ULL); }

// Inserts of 100-byte values under 21-byte keys; each thread its own key range. A fresh memtable
// per run keeps the size bounded.
std::shared_ptr<Memtable> g_insert_mem;
std::atomic<uint64_t> g_seq{1};

void BM_Insert(benchmark::State& state) {
  if (state.thread_index() == 0) g_insert_mem = Memtable::make(comparator_by_name("memcmp"));
  const std::string value(100, 'v');
  const uint64_t first = static_cast<uint64_t>(state.thread_index()) << 40;
  std::vector<std::string> keys;
  keys.reserve(kInsertIterations);
  for (uint64_t i = 0; i < kInsertIterations; ++i) keys.push_back(key_of(first + i));
  size_t n = 0;
  for (auto _ : state) {
    g_insert_mem->put_ref(keys[n++], value, g_seq.fetch_add(1, std::memory_order_relaxed), 0, false,
                          false);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["entries"] = g_insert_mem->entries();
}
BENCHMARK(BM_Insert)->Threads(1)->Threads(8)->UseRealTime()->Iterations(kInsertIterations);

// The same with each thread's keys in ascending order, as a sequential fill writes them: one
// thread appends at the end of every shard; of eight, only the thread with the highest range does.
void BM_InsertAscending(benchmark::State& state) {
  if (state.thread_index() == 0) g_insert_mem = Memtable::make(comparator_by_name("memcmp"));
  const std::string value(100, 'v');
  const uint64_t first = static_cast<uint64_t>(state.thread_index()) << 40;
  std::vector<std::string> keys;
  keys.reserve(kInsertIterations);
  for (uint64_t i = 0; i < kInsertIterations; ++i) {
    keys.push_back(fmt::format("user:{:016x}", first + i));
  }
  size_t n = 0;
  for (auto _ : state) {
    g_insert_mem->put_ref(keys[n++], value, g_seq.fetch_add(1, std::memory_order_relaxed), 0, false,
                          false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAscending)->Threads(1)->Threads(8)->UseRealTime()->Iterations(kInsertIterations);

// The same through put_batch, 32 records per commit.
void BM_InsertBatch32(benchmark::State& state) {
  if (state.thread_index() == 0) g_insert_mem = Memtable::make(comparator_by_name("memcmp"));
  const std::string value(100, 'v');
  const uint64_t first = static_cast<uint64_t>(state.thread_index()) << 40;
  std::vector<std::string> keys;
  keys.reserve(kInsertIterations);
  for (uint64_t i = 0; i < kInsertIterations; ++i) keys.push_back(key_of(first + i));
  std::vector<RecordRef> batch(32);
  size_t n = 0;
  for (auto _ : state) {
    uint64_t base = g_seq.fetch_add(32, std::memory_order_relaxed);
    for (int r = 0; r < 32; ++r) batch[r] = RecordRef{keys[n++], value, base + r, 0, 0, 0};
    g_insert_mem->put_batch(batch);
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_InsertBatch32)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Iterations(kInsertIterations / 32);

std::shared_ptr<Memtable> preloaded() {
  static auto m = [] {
    auto mem = Memtable::make(comparator_by_name("memcmp"));
    const std::string value(100, 'v');
    for (uint64_t i = 0; i < kPreloaded; ++i)
      mem->put_ref(key_of(i), value, i + 1, 0, false, false);
    return mem;
  }();
  return m;
}

void BM_GetHit(benchmark::State& state) {
  auto m = preloaded();
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < 4096; ++i) keys.push_back(key_of((i * 7919) % kPreloaded));
  size_t n = 0;
  for (auto _ : state) {
    auto r = m->get(keys[n++ & 4095], UINT64_MAX, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetMiss(benchmark::State& state) {
  auto m = preloaded();
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < 4096; ++i) keys.push_back(key_of(kPreloaded + i));
  size_t n = 0;
  for (auto _ : state) {
    auto r = m->get(keys[n++ & 4095], UINT64_MAX, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMiss)->Threads(1)->UseRealTime();

// A seek to a random key (every shard is positioned), then 10 steps: the memtable's share of a
// range read.
void BM_SeekNext10(benchmark::State& state) {
  auto m = preloaded();
  uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(state.thread_index());
  auto it = Memtable::iter(m);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::string key = key_of(x % kPreloaded);
    it.seek_ge(key, UINT64_MAX);
    for (int i = 0; i < 10 && it.valid(); ++i) it.next();
    benchmark::DoNotOptimize(it.valid());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekNext10)->Threads(1)->Threads(8)->UseRealTime();

void BM_ScanForward(benchmark::State& state) {
  auto m = preloaded();
  for (auto _ : state) {
    auto it = Memtable::iter(m);
    uint64_t n = 0;
    for (it.seek_to_first(); it.valid(); it.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kPreloaded);
}
BENCHMARK(BM_ScanForward)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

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

// Commits shaped like the graph engine's bulk node creation, 1,000 nodes each: nine rows per node
// under composite keys (an 8-byte column family id, then a 4-byte shard id and the row's own key)
// in six families, grouped by family in the order of first write and in node order within each
// group. Three families hold two kinds of row each, whose keys interleave within the group, and a
// name-keyed kind ascends in text order only. Each thread commits its own nodes.
std::string be_bytes(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v);
  return out;
}

constexpr int kGraphCommits = 40;  // per thread and run

// The nine rows a graph node's put writes, as the unified memtable keys them: six families' ids,
// the shard, then each family's own layout around the node's id and name.
constexpr int kGraphFamilies = 6;
void graph_node_keys(const std::string& shard, uint64_t node, std::vector<std::string>* by_fam) {
  static constexpr uint64_t kFams[kGraphFamilies] = {0x7a29389488b3b707, 0x6e1f69fd1665d040,
                                                     0xb6966cb777c1e07d, 0x87df8ad486f5cc30,
                                                     0xbbcb5dce5c152354, 0x23dd1e2cd6119db1};
  const std::string id = std::string(8, '\0') + be_bytes(node, 8);
  const std::string name = "w" + std::to_string(node);
  auto key = [&](int f, const std::string& rest) {
    by_fam[f].push_back(be_bytes(kFams[f], 8) + shard + rest);
  };
  key(0, std::string("\x01\x05\x67\x00\x01\x00\x03", 7) + id);
  key(0, std::string("\x02\x05\x77", 3) + name + std::string("\x00\x01\x00\x03", 4) + id);
  key(1, std::string("\x01\x03", 2) + id);
  key(2, std::string("\x03", 1) + id);
  key(2, std::string("\x01\x00\x00", 3) + id);
  key(3, std::string("\x01\x77", 2) + name + std::string("\x00\x03", 2) + id);
  key(4, std::string("\x01\x01\x77", 3) + name);
  key(4, std::string("\x00\x01\x03", 3) + id);
  key(5, std::string("\x03", 1) + id);
}

void BM_InsertGraphBatch(benchmark::State& state) {
  constexpr uint64_t kNodes = 1000;
  constexpr int kCommits = kGraphCommits;
  if (state.thread_index() == 0) g_insert_mem = Memtable::make(comparator_by_name("memcmp"));
  const std::string shard = be_bytes(static_cast<uint64_t>(state.thread_index()), 4);
  // Every commit's keys, built before the timing starts.
  std::vector<std::vector<std::string>> commits(kCommits);
  for (int c = 0; c < kCommits; ++c) {
    std::vector<std::string> by_fam[kGraphFamilies];
    for (uint64_t i = 0; i < kNodes; ++i) {
      graph_node_keys(shard, static_cast<uint64_t>(c) * kNodes + i, by_fam);
    }
    for (auto& f : by_fam) {
      for (auto& k : f) commits[static_cast<size_t>(c)].push_back(std::move(k));
    }
  }
  const std::string value(16, 'v');
  std::vector<RecordRef> batch(commits[0].size());
  size_t c = 0;
  for (auto _ : state) {
    const auto& keys = commits[c++];
    const uint64_t base = g_seq.fetch_add(keys.size(), std::memory_order_relaxed);
    for (size_t r = 0; r < keys.size(); ++r)
      batch[r] = RecordRef{keys[r], value, base + r, 0, 0, 0};
    g_insert_mem->put_batch(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commits[0].size()));
}
BENCHMARK(BM_InsertGraphBatch)->Threads(1)->Threads(8)->UseRealTime()->Iterations(kGraphCommits);

// One-node commits, as a single CREATE writes them: the nine rows of one node (the keys of
// BM_InsertGraphBatch) in one batch, into a memtable that already holds some thousands of nodes
// loaded in large commits. Node numbers ascend, so each row lands at the end of its family's
// keys but inside its shard, where neither the end-of-map shortcut nor fingers apply.
void BM_InsertGraphNode(benchmark::State& state) {
  constexpr uint64_t kLoaded = 20000;
  const std::string shard = be_bytes(0, 4);
  auto node_keys = [&](uint64_t node, std::vector<std::string>* by_fam) {
    graph_node_keys(shard, node, by_fam);
  };
  const std::string value(16, 'v');
  auto mem = Memtable::make(comparator_by_name("memcmp"));
  uint64_t seq = 1;
  auto commit = [&](const std::vector<std::string>& keys) {
    std::vector<RecordRef> batch;
    for (const auto& k : keys) batch.push_back(RecordRef{k, value, seq++, 0, 0, 0});
    mem->put_batch(batch);
  };
  for (uint64_t first = 0; first < kLoaded; first += 1000) {
    std::vector<std::string> by_fam[kGraphFamilies];
    for (uint64_t node = first; node < first + 1000; ++node) node_keys(node, by_fam);
    std::vector<std::string> keys;
    for (auto& f : by_fam) keys.insert(keys.end(), f.begin(), f.end());
    commit(keys);
  }
  const uint64_t n = static_cast<uint64_t>(state.max_iterations);
  std::vector<std::vector<std::string>> commits(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<std::string> by_fam[kGraphFamilies];
    node_keys(kLoaded + i, by_fam);
    for (auto& f : by_fam) commits[i].insert(commits[i].end(), f.begin(), f.end());
  }
  std::vector<RecordRef> batch(commits[0].size());
  size_t c = 0;
  for (auto _ : state) {
    const auto& keys = commits[c++];
    for (size_t r = 0; r < keys.size(); ++r) batch[r] = RecordRef{keys[r], value, seq++, 0, 0, 0};
    mem->put_batch(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commits[0].size()));
}
BENCHMARK(BM_InsertGraphNode)->UseRealTime()->Iterations(20000);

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

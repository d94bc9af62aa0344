// Bounded range reads of one column family while its recent writes sit in the shared (unified)
// memtable: a new bounded iterator, a seek to the range's start and a walk to its end, as a
// posting-list or adjacency read does. Three families share the memtable:
//   - "rows":  many keys, written and never read here (it fills every shard of the memtable);
//   - "lists": 5,000 short ranges of 40 keys each, the ranges read;
//   - "cold":  nothing in the memtable (its range reads find no memtable version at all).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"

namespace {

using namespace kelvarin::tulmdb;

constexpr int kRows = 200000;
constexpr int kLists = 5000;
constexpr int kPerList = 40;

struct Store {
  kelvarin::common::TempDir dir{"unified-seek"};
  std::optional<DB> db;
  ColumnFamilyRef rows, lists, cold;
};

std::string list_key(int list) { return fmt::format("t{:06}", list); }

Store& store() {
  static Store* s = [] {
    auto* st = new Store;
    Options o(st->dir.path());
    o.unified_memtable = true;
    o.unified_write_buffer_size = 1ull << 30;  // everything stays in the memtable
    auto db = DB::open(o);
    if (!db) std::abort();
    st->db.emplace(std::move(*db));
    auto cfs = st->db->create_column_families({{"rows", {}}, {"lists", {}}, {"cold", {}}});
    if (!cfs) std::abort();
    st->rows = (*cfs)[0];
    st->lists = (*cfs)[1];
    st->cold = (*cfs)[2];
    const std::string value(40, 'v');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int b = 0; b < kRows / 1000; ++b) {
      auto txn = st->db->begin();
      for (int i = 0; i < 1000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        (void)txn.put(st->rows, fmt::format("r{:016x}", x), value);
      }
      if (!txn.commit()) std::abort();
    }
    for (int l = 0; l < kLists; ++l) {
      auto txn = st->db->begin();
      for (int d = 0; d < kPerList; ++d) {
        (void)txn.put(st->lists, list_key(l) + fmt::format("/{:08}", d * 7919), "p");
      }
      if (!txn.commit()) std::abort();
    }
    return st;
  }();
  return *s;
}

// One bounded iterator per range, read to its end.
void range_reads(benchmark::State& state, bool cold) {
  Store& s = store();
  const ColumnFamilyRef& cf = cold ? s.cold : s.lists;
  uint64_t x = 0x2545F4914F6CDD1Dull;
  size_t rows = 0;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int l = static_cast<int>(x % kLists);
    auto txn = s.db->begin();
    auto it = txn.new_iterator_bounded(cf, Bound::included(list_key(l) + "/"),
                                       Bound::excluded(list_key(l) + "0"));
    for (it.seek(list_key(l) + "/"); it.valid(); it.next()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows_per_read"] =
      static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_ListRangeRead(benchmark::State& state) { range_reads(state, false); }
BENCHMARK(BM_ListRangeRead);

void BM_ColdFamilyRangeRead(benchmark::State& state) { range_reads(state, true); }
BENCHMARK(BM_ColdFamilyRangeRead);

}  // namespace

BENCHMARK_MAIN();

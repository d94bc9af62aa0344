// Bounded range reads of one column family while its recent writes sit in the shared (unified)
// memtable: a new bounded iterator, a seek to the range's start and a walk to its end, as a
// posting-list or adjacency read does. Three families share the memtable:
//   - "rows":  many keys, written and never read here (it fills every shard of the memtable);
//   - "lists": 5,000 short ranges of 40 keys each, the ranges read;
//   - "cold":  nothing in the memtable (its range reads find no memtable version at all).
// A second store holds the same lists in tables only (written in rounds, each closed and opened
// again, so that every round leaves a table spanning all the lists): the setup of a bounded iterator over tables and
// its first seek, as a read of rows flushed long ago pays it. `open_and_seek` is kept out of line
// so that an instruction count can be taken of it alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*open_and_seek*').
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

struct TableStore {
  kelvarin::common::TempDir dir{"unified-seek-tables"};
  std::optional<DB> db;
  ColumnFamilyRef lists;
};

Options table_options(const std::string& path) {
  Options o(path);
  o.unified_memtable = true;
  return o;
}

TableStore& table_store() {
  static TableStore* s = [] {
    auto* st = new TableStore;
    // Each round adds every eighth row of every list and ends with a close, which flushes it into
    // a table of its own whose keys spread over the whole key space (as postings of many terms
    // written document by document do). Those a compaction has not merged yet stay in level 0; the
    // "tables" counter tells how many the reads meet.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
      auto db = DB::open(table_options(st->dir.path()));
      if (!db) std::abort();
      ColumnFamilyRef cf = db->get_column_family("lists");
      if (!cf) {
        ColumnFamilyConfig c;
        c.l0_compaction_trigger = 6;
        auto cfs = db->create_column_families({{"lists", c}});
        if (!cfs) std::abort();
        cf = (*cfs)[0];
      }
      for (int l = 0; l < kLists; ++l) {
        auto txn = db->begin();
        for (int d = round; d < kPerList; d += kRounds) {
          (void)txn.put(cf, list_key(l) + fmt::format("/{:08}", d * 7919), "p");
        }
        if (!txn.commit()) std::abort();
      }
      if (!db->close()) std::abort();
    }
    auto db = DB::open(table_options(st->dir.path()));
    if (!db) std::abort();
    st->db.emplace(std::move(*db));
    st->lists = st->db->get_column_family("lists");
    return st;
  }();
  return *s;
}

// A new bounded iterator over one list's range, placed on its first row.
[[gnu::noinline]] Iterator open_and_seek(Txn& txn, const ColumnFamilyRef& cf,
                                         const std::string& start, const std::string& end) {
  auto it = txn.new_iterator_bounded(cf, Bound::included(start), Bound::excluded(end));
  it.seek(start);
  return it;
}

// One bounded iterator per range, read to its end.
void range_reads(benchmark::State& state, DB& db, const ColumnFamilyRef& cf) {
  uint64_t x = 0x2545F4914F6CDD1Dull;
  size_t rows = 0;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int l = static_cast<int>(x % kLists);
    const std::string start = list_key(l) + "/";
    const std::string end = list_key(l) + "0";
    auto txn = db.begin();
    for (auto it = open_and_seek(txn, cf, start, end); it.valid(); it.next()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows_per_read"] =
      static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_ListRangeRead(benchmark::State& state) {
  Store& s = store();
  range_reads(state, *s.db, s.lists);
}
BENCHMARK(BM_ListRangeRead);

void BM_ColdFamilyRangeRead(benchmark::State& state) {
  Store& s = store();
  range_reads(state, *s.db, s.cold);
}
BENCHMARK(BM_ColdFamilyRangeRead);

void BM_TableRangeRead(benchmark::State& state) {
  TableStore& s = table_store();
  range_reads(state, *s.db, s.lists);
  double tables = 0;
  for (const auto& [count, bytes] : s.lists->level_summary()) tables += static_cast<double>(count);
  state.counters["tables"] = tables;
}
BENCHMARK(BM_TableRangeRead);

}  // namespace

BENCHMARK_MAIN();

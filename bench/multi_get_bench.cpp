// Point reads of a batch of keys: one `Txn::get` per key against one `Txn::get_many` for the
// batch, over a settled store (every version in tables, every block cached after the first pass),
// in the unified layout a node uses. The keys are 21-byte rows under a 5-byte prefix, as the edge
// incidence rows are, scattered over 400,000 of them as one node's edges are; a batch of 8, 40 or
// 256 keys, a tenth of them absent. Counters: ns per key. The 8-thread runs read at once on every
// thread (shared cache lines of the block cache and the read view show there); their ns per key
// is wall time over the keys of all threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"

namespace {

using namespace kelvarin::tulmdb;

constexpr uint64_t kRows = 400000;

struct Store {
  kelvarin::common::TempDir dir{"multi-get"};
  std::optional<DB> db;
  ColumnFamilyRef cf;
};

std::string row_key(uint64_t i) {
  std::string k("\x00\x00\x00\x01\x05", 5);
  for (int b = 15; b >= 0; --b) k.push_back(static_cast<char>(b < 8 ? i >> (8 * (7 - b)) : 0));
  return k;
}

Options options(const std::string& path) {
  Options o(path);
  o.unified_memtable = true;
  return o;
}

Store& store() {
  static Store* s = [] {
    auto* st = new Store;
    {
      auto db = DB::open(options(st->dir.path()));
      if (!db) std::abort();
      auto cfs = db->create_column_families({{"rows", {}}});
      if (!cfs) std::abort();
      for (uint64_t b = 0; b < kRows / 5000; ++b) {
        auto txn = db->begin_with_isolation(Isolation::RepeatableRead);
        for (uint64_t i = b * 5000; i < (b + 1) * 5000; ++i) {
          (void)txn.put((*cfs)[0], row_key(i), std::string(35, 'v'));
        }
        if (!txn.commit()) std::abort();
      }
    }  // closing flushes every memtable into tables
    auto db = DB::open(options(st->dir.path()));
    if (!db) std::abort();
    st->db.emplace(std::move(*db));
    st->cf = st->db->get_column_family("rows");
    return st;
  }();
  return *s;
}

// Batches of `state.range(0)` keys drawn at random; one in ten beyond the rows (absent).
std::vector<std::string> batch_keys(uint64_t& x, size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    keys.push_back(row_key(x % (kRows + kRows / 10)));
  }
  return keys;
}

void reads(benchmark::State& state, bool many) {
  Store& s = store();
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t x =
      0x2545F4914F6CDD1Dull + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(state.thread_index());
  // Every block cached first.
  {
    auto txn = s.db->begin();
    for (uint64_t i = 0; i < kRows; i += 16) (void)txn.get(s.cf, row_key(i));
  }
  std::vector<std::vector<std::string>> batches;
  for (int b = 0; b < 1024; ++b) batches.push_back(batch_keys(x, n));
  std::vector<Result<std::string>> out;
  std::vector<std::string_view> views;
  size_t next = 0, found = 0;
  for (auto _ : state) {
    const auto& keys = batches[next++ & 1023];
    auto txn = s.db->begin();
    if (many) {
      views.assign(keys.begin(), keys.end());
      txn.get_many(s.cf, views, out);
      for (const auto& r : out) found += r.has_value();
    } else {
      for (const auto& k : keys) found += txn.get(s.cf, k).has_value();
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters["ns/key"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GetPerKey(benchmark::State& state) { reads(state, false); }
void BM_GetMany(benchmark::State& state) { reads(state, true); }

BENCHMARK(BM_GetPerKey)->Arg(8)->Arg(40)->Arg(256);
BENCHMARK(BM_GetMany)->Arg(8)->Arg(40)->Arg(256);
BENCHMARK(BM_GetPerKey)->Arg(40)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetMany)->Arg(40)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

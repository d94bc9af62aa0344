// sort_bench: statements whose work is one sort, run through the read path over an empty store
// (the rows come from UNWIND): the top ten by an expensive key over 200,000 rows, full sorts of
// 200,000 rows by plain numbers and by short lists (where the comparisons are the work), and a
// top k of none; and a sort of a few rows by long lists. Each iteration runs the whole statement.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "cypher/lower.h"
#include "cypher/parser.h"
#include "exec/ops.h"
#include "storage/store.h"

namespace {

using namespace kelvarin;

// A list literal of the integers 0 .. n-1.
std::string numbers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

// 200,000 rows binding i.
std::string rows_200k() {
  return "UNWIND " + numbers(2000) + " AS a UNWIND " + numbers(100) +
         " AS b WITH a * 100 + b AS i ";
}

class Store {
 public:
  Store() {
    auto s = storage::Store::open(dir_.sub("data"), storage::MemoryBudget{"bench", 0, 0, 64 << 20});
    if (!s) std::abort();
    store_ = *s;
  }
  const storage::Store& get() const { return *store_; }

 private:
  common::TempDir dir_{"sort_bench"};
  std::shared_ptr<storage::Store> store_;
};

void run(benchmark::State& state, const std::string& query, size_t want_rows) {
  static Store store;
  auto st = cypher::parse_script(query);
  if (!st) std::abort();
  auto plans = cypher::lower(*st);
  if (!plans) std::abort();
  for (auto _ : state) {
    exec::ReadRequest req;
    req.store = &store.get();
    req.shard = 1;
    auto r = exec::execute_read_with_stats(plans->back(), std::move(req));
    if (!r || r->rows.size() != want_rows) std::abort();
    benchmark::DoNotOptimize(r);
  }
}

// The rows alone, and the rows with the expensive key computed once each: what the sorts below
// spend beyond these is theirs.
void BM_RowsOnly(benchmark::State& state) { run(state, rows_200k() + "RETURN i", 200000); }
BENCHMARK(BM_RowsOnly)->Unit(benchmark::kMillisecond);

void BM_RowsWithExpensiveKey(benchmark::State& state) {
  run(state,
      rows_200k() +
          "WITH i, [x IN [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] | (x * i) % 977][9] AS k "
          "WHERE k < 0 RETURN i",
      0);
}
BENCHMARK(BM_RowsWithExpensiveKey)->Unit(benchmark::kMillisecond);

// The key computes a ten-element list per row and reads one of it.
void BM_TopTenExpensiveKey(benchmark::State& state) {
  run(state,
      rows_200k() +
          "RETURN i ORDER BY [x IN [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] | (x * i) % 977][9] DESC, i "
          "LIMIT 10",
      10);
}
BENCHMARK(BM_TopTenExpensiveKey)->Unit(benchmark::kMillisecond);

// A large k: each cut keeps half of what it sorts.
void BM_TopHalfExpensiveKey(benchmark::State& state) {
  run(state,
      rows_200k() +
          "RETURN i ORDER BY [x IN [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] | (x * i) % 977][9] DESC, i "
          "LIMIT 100000",
      100000);
}
BENCHMARK(BM_TopHalfExpensiveKey)->Unit(benchmark::kMillisecond);

void BM_SortNumbers(benchmark::State& state) {
  run(state, rows_200k() + "RETURN i ORDER BY i % 1000, i DESC", 200000);
}
BENCHMARK(BM_SortNumbers)->Unit(benchmark::kMillisecond);

void BM_SortShortLists(benchmark::State& state) {
  run(state, rows_200k() + "RETURN i ORDER BY [i % 10, i % 1000, i] DESC", 200000);
}
BENCHMARK(BM_SortShortLists)->Unit(benchmark::kMillisecond);

void BM_TopNoneExpensiveKey(benchmark::State& state) {
  run(state,
      rows_200k() +
          "WITH i ORDER BY [x IN [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] | (x * i) % 977][9] LIMIT 0 "
          "RETURN i",
      0);
}
BENCHMARK(BM_TopNoneExpensiveKey)->Unit(benchmark::kMillisecond);

// Ten rows keyed by lists of a hundred thousand numbers in nested lists, alike but for the last
// element: the comparisons count every pair of elements toward the deadline checks.
std::string long_keys() {
  const std::string l = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  return "UNWIND [1] AS one WITH [a IN " + l + " | [b IN " + l + " | [c IN " + l + " | [d IN " + l +
         " | [e IN " + l + " | 7]]]]] AS big UNWIND " + l +
         " AS i WITH i, big ORDER BY [big, (i * 7) % 10] RETURN i";
}

void BM_LongKeys(benchmark::State& state) { run(state, long_keys(), 10); }
BENCHMARK(BM_LongKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

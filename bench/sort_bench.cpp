// sort_bench: statements whose work is one sort, run through the read path over an empty store
// (the rows come from UNWIND): the top ten by an expensive key over 200,000 rows, full sorts of
// 200,000 rows by plain numbers and by short lists (where the comparisons are the work), and a
// top k of none; and a sort of a few rows by long lists. Each iteration runs the whole statement.
#include "bench/statement_bench.h"

namespace {

using namespace kelvarin;
using bench::rows_200k;

void run(benchmark::State& state, const std::string& query, size_t want_rows) {
  static const bench::EmptyStore store("sort_bench");
  bench::run_statement(state, store, query, want_rows);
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

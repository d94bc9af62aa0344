// compare_bench: statements whose work is comparisons inside expressions, run through the read
// path over an empty store (the rows come from UNWIND): IN over a list parameter of 10,000
// numbers or strings for 10,000 rows, equality and order of short values over 200,000 rows (the
// comparisons every statement makes, which must stay the plain ones), equality of rows' lists,
// and min and max over short and long values. Each iteration runs the whole statement.
#include <string>

#include "bench/statement_bench.h"

namespace {

using namespace kelvarin;
using bench::numbers;
using bench::rows_200k;

// 10,000 rows binding i.
std::string rows_10k() {
  return "UNWIND " + numbers(100) + " AS a UNWIND " + numbers(100) + " AS b WITH a * 100 + b AS i ";
}

types::ValueList list_param(int n, bool strings) {
  types::ValueList l;
  for (int i = 0; i < n; ++i) {
    // Odd numbers only: half the rows find theirs, half look through the whole list.
    const int64_t v = 2 * int64_t{i} + 1;
    l.push_back(strings ? types::Value("item-" + std::to_string(v)) : types::Value(v));
  }
  return l;
}

void run(benchmark::State& state, const std::string& query, size_t want_rows,
         const types::ValueMap& params = {}) {
  static const bench::EmptyStore store("compare_bench");
  bench::run_statement(state, store, query, want_rows, params);
}

// The rows alone: what the statements below spend beyond this is their comparisons'.
void BM_RowsOnly(benchmark::State& state) { run(state, rows_200k() + "RETURN i", 200000); }
BENCHMARK(BM_RowsOnly)->Unit(benchmark::kMillisecond);

// Short equality and order, true for one row in a thousand.
void BM_EqualShortNumbers(benchmark::State& state) {
  run(state, rows_200k() + "WITH i WHERE i % 1000 = 7 RETURN i", 200);
}
BENCHMARK(BM_EqualShortNumbers)->Unit(benchmark::kMillisecond);

void BM_LessShortStrings(benchmark::State& state) {
  run(state, rows_200k() + "WITH i, 'k' + i AS s WHERE s < 'k1' RETURN i", 1);
}
BENCHMARK(BM_LessShortStrings)->Unit(benchmark::kMillisecond);

// Two three-element lists per row.
void BM_EqualShortLists(benchmark::State& state) {
  run(state, rows_200k() + "WITH i WHERE [i % 10, i % 100, 1] = [3, 3, 1] RETURN i", 2000);
}
BENCHMARK(BM_EqualShortLists)->Unit(benchmark::kMillisecond);

// IN over a short literal list.
void BM_InShortLiteral(benchmark::State& state) {
  run(state, rows_200k() + "WITH i WHERE i % 100 IN [1, 2, 3, 4, 5] RETURN i", 10000);
}
BENCHMARK(BM_InShortLiteral)->Unit(benchmark::kMillisecond);

// IN over a parameter of 10,000 numbers (or strings), for 10,000 rows.
void BM_InListParamNumbers(benchmark::State& state) {
  types::ValueMap p;
  p["list"] = types::Value(list_param(10000, false));
  run(state, rows_10k() + "WITH i WHERE i IN $list RETURN i", 5000, p);
}
BENCHMARK(BM_InListParamNumbers)->Unit(benchmark::kMillisecond);

void BM_InListParamStrings(benchmark::State& state) {
  types::ValueMap p;
  p["list"] = types::Value(list_param(10000, true));
  run(state, rows_10k() + "WITH 'item-' + i AS s WHERE s IN $list RETURN s", 5000, p);
}
BENCHMARK(BM_InListParamStrings)->Unit(benchmark::kMillisecond);

// IN over a parameter of 100,000 numbers for 10,000 rows, half of them found.
void BM_InLongListParamNumbers(benchmark::State& state) {
  types::ValueMap p;
  p["list"] = types::Value(list_param(100000, false));
  run(state, rows_10k() + "WITH i WHERE i IN $list RETURN i", 5000, p);
}
BENCHMARK(BM_InLongListParamNumbers)->Unit(benchmark::kMillisecond);

// IN over a literal of 1,000 numbers (odd ones, as the parameter's), for 10,000 rows.
void BM_InLongLiteral(benchmark::State& state) {
  std::string literal = "[";
  for (int i = 0; i < 1000; ++i) literal += (i ? ", " : "") + std::to_string(2 * i + 1);
  run(state, rows_10k() + "WITH i WHERE i IN " + literal + "] RETURN i", 1000);
}
BENCHMARK(BM_InLongLiteral)->Unit(benchmark::kMillisecond);

// A literal list and map of constants in every one of 200,000 rows.
void BM_ConstantLiteralsPerRow(benchmark::State& state) {
  run(state,
      rows_200k() + "WITH i WHERE size([1, 2.5, 'a', 'b', [3, 4]]) = 5 AND {a: 1, b: 'x'}.b = 'x' "
                    "RETURN i",
      200000);
}
BENCHMARK(BM_ConstantLiteralsPerRow)->Unit(benchmark::kMillisecond);

// min and max over 200,000 numbers, and over 1,000 lists of a thousand numbers alike but for
// the last.
void BM_MinMaxNumbers(benchmark::State& state) {
  run(state, rows_200k() + "RETURN min(i % 977) AS lo, max(i % 977) AS hi", 1);
}
BENCHMARK(BM_MinMaxNumbers)->Unit(benchmark::kMillisecond);

void BM_MinMaxLongLists(benchmark::State& state) {
  run(state,
      "UNWIND " + numbers(1000) + " AS i WITH i, [x IN " + numbers(1000) +
          " | x / 999 * (i % 97)] AS l RETURN min(l) AS lo, max(l) AS hi",
      1);
}
BENCHMARK(BM_MinMaxLongLists)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

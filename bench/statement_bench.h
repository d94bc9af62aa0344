// The common part of the benchmarks whose work is one read statement over an empty store (the
// rows come from UNWIND): list literals, the 200,000-row source, the store, and one run of the
// whole statement per iteration, checked for its row count.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "cypher/lower.h"
#include "cypher/parser.h"
#include "exec/ops.h"
#include "storage/store.h"

namespace kelvarin::bench {

// A list literal of the integers 0 .. n-1.
inline std::string numbers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

// 200,000 rows binding i.
inline std::string rows_200k() {
  return "UNWIND " + numbers(2000) + " AS a UNWIND " + numbers(100) +
         " AS b WITH a * 100 + b AS i ";
}

class EmptyStore {
 public:
  explicit EmptyStore(const char* name) : dir_(name) {
    auto s = storage::Store::open(dir_.sub("data"), storage::MemoryBudget{"bench", 0, 0, 64 << 20});
    if (!s) std::abort();
    store_ = *s;
  }
  const storage::Store& get() const { return *store_; }

 private:
  common::TempDir dir_;
  std::shared_ptr<storage::Store> store_;
};

// Runs `query` over `store` once per iteration; any error or a row count other than `want_rows`
// stops the benchmark.
inline void run_statement(benchmark::State& state, const EmptyStore& store,
                          const std::string& query, size_t want_rows,
                          const types::ValueMap& params = {}) {
  auto st = cypher::parse_script(query);
  if (!st) std::abort();
  auto plans = cypher::lower(*st);
  if (!plans) std::abort();
  for (auto _ : state) {
    exec::ReadRequest req;
    req.store = &store.get();
    req.shard = 1;
    req.params = params;
    auto r = exec::execute_read_with_stats(plans->back(), std::move(req));
    if (!r || r->rows.size() != want_rows) std::abort();
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace kelvarin::bench

// Point reads of a batch of keys: one `Txn::get` per key against one `Txn::get_many` for the
// batch, over a settled store (every version in tables, every block cached after the first pass),
// in the unified layout a node uses. The keys are 21-byte rows under a 5-byte prefix, as the edge
// incidence rows are, scattered over 400,000 of them as one node's edges are; a batch of 8, 40 or
// 256 keys, a tenth of them absent. Counters: ns per key. The 8-thread runs read at once on every
// thread (shared cache lines of the block cache and the read view show there); their ns per key
// is wall time over the keys of all threads.
//
// The Large runs read a store far larger than the processor's cache, every block of it in the
// block cache: 4 M rows whose 16 bytes after the prefix are random, as uuids are, so that each
// read's index search, cache slot and block are mostly misses to memory, as a graph expansion's
// reads over a big shard are. The Levels runs read the same rows cut into tables of 4 MiB, so
// that each deeper level holds dozens of tables and a batch's keys spread over many of them.
//
// The Large runs are also run on RocksDB, as its batched MultiGet over the same rows written
// with the same settings as far as it has them (4 KiB blocks, no compression, 64 MiB write
// buffer, level 0 compacted from 4 tables, a Bloom filter of 10 bits per key where tulmdb sizes
// its own for a 1% rate, a block cache that holds every block, read once through), left to
// settle its compactions before it is read; each batch's values are copied out as tulmdb's are.
// The ratio of tulmdb's ns per key to RocksDB's is printed at the end.
//
// The TwoTables runs read a small family of two level-0 tables, the even rows in one and the odd
// rows in the other, so that every key meets both tables' filters, in batches of 7 keys as a
// graph expansion reads a neighbour's rows: what the batch costs per key around the lookups
// themselves shows there (run it under callgrind for instructions per key).
#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/txn.h"

namespace {

using namespace kelvarin::tulmdb;

constexpr uint64_t kRows = 400000;

// The temporary directories of the stores, which live (unclosed) until the process ends: removed
// once every run is done, since the stores are never destroyed.
std::vector<const kelvarin::common::TempDir*>& temp_dirs() {
  static auto* dirs = new std::vector<const kelvarin::common::TempDir*>;
  return *dirs;
}

struct Store {
  Store() { temp_dirs().push_back(&dir); }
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

// Creates the "rows" family in a new store and puts `rows` rows of 35-byte values, `batch` to a
// transaction; closing the store flushes every memtable into tables.
template <typename KeyOf>
void fill_rows(const Options& o, uint64_t rows, uint64_t batch, KeyOf key_of,
               const ColumnFamilyConfig& config = {}) {
  auto db = DB::open(o);
  if (!db) std::abort();
  auto cfs = db->create_column_families({{"rows", config}});
  if (!cfs) std::abort();
  for (uint64_t b = 0; b < rows / batch; ++b) {
    auto txn = db->begin_with_isolation(Isolation::RepeatableRead);
    for (uint64_t i = b * batch; i < (b + 1) * batch; ++i) {
      (void)txn.put((*cfs)[0], key_of(i), std::string(35, 'v'));
    }
    if (!txn.commit()) std::abort();
  }
}

Store& store() {
  static Store* s = [] {
    auto* st = new Store;
    fill_rows(options(st->dir.path()), kRows, 5000, row_key);
    auto db = DB::open(options(st->dir.path()));
    if (!db) std::abort();
    st->db.emplace(std::move(*db));
    st->cf = st->db->get_column_family("rows");
    return st;
  }();
  return *s;
}

constexpr uint64_t kTwoTablesRows = 40000;

// Even rows first, then odd rows: each close flushes its rows into one level-0 table.
Store& two_tables_store() {
  static Store* s = [] {
    auto* st = new Store;
    const Options o = options(st->dir.path());
    fill_rows(o, kTwoTablesRows / 2, 5000, [](uint64_t i) { return row_key(2 * i); });
    {
      auto db = DB::open(o);
      if (!db) std::abort();
      auto cf = db->get_column_family("rows");
      auto txn = db->begin_with_isolation(Isolation::RepeatableRead);
      for (uint64_t i = 0; i < kTwoTablesRows / 2; ++i) {
        (void)txn.put(cf, row_key(2 * i + 1), std::string(35, 'v'));
      }
      if (!txn.commit()) std::abort();
    }
    auto db = DB::open(o);
    if (!db) std::abort();
    st->db.emplace(std::move(*db));
    st->cf = st->db->get_column_family("rows");
    auto txn = st->db->begin();
    for (uint64_t i = 0; i < kTwoTablesRows; ++i) (void)txn.get(st->cf, row_key(i));
    return st;
  }();
  return *s;
}

constexpr uint64_t kLargeRows = 4000000;

// Row i of the large store: the prefix, then 16 bytes mixed from i.
std::string large_key(uint64_t i) {
  std::string k("\x00\x00\x00\x01\x05", 5);
  uint64_t x = i;
  for (int w = 0; w < 2; ++w) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int b = 7; b >= 0; --b) k.push_back(static_cast<char>(z >> (8 * b)));
  }
  return k;
}

// A store of kLargeRows rows made with `config`, opened with a block cache that holds all of it
// and read once through so that every block is cached. `kept`, when set, names a directory to keep
// it in: a later run reopens it instead of writing it again, so that builds can be compared run
// after run on the same tables.
Store* cached_large_store(const char* kept, const ColumnFamilyConfig& config) {
  auto* st = new Store;
  const std::string path = kept != nullptr ? std::string(kept) : st->dir.path();
  Options o = options(path);
  o.block_cache_bytes = uint64_t{2} << 30;
  if (kept == nullptr || !std::filesystem::exists(path + "/MANIFEST")) {
    fill_rows(o, kLargeRows, 10000, large_key, config);
  }
  auto db = DB::open(o);
  if (!db) std::abort();
  st->db.emplace(std::move(*db));
  st->cf = st->db->get_column_family("rows");
  // Every block cached: the rows' keys ascend in no order of i, so every row is read once.
  auto txn = st->db->begin();
  for (uint64_t i = 0; i < kLargeRows; ++i) (void)txn.get(st->cf, large_key(i));
  return st;
}

// Kept in MULTI_GET_BENCH_DIR when that is set.
Store& large_store() {
  static Store* s = cached_large_store(std::getenv("MULTI_GET_BENCH_DIR"), {});
  return *s;
}

// The large store's rows cut into tables of a few MiB: its deeper levels hold dozens of tables
// each, so that a batch's keys spread over many tables of a level, a few keys to each, as in a
// store many times the size of a compaction's output table. Kept in MULTI_GET_BENCH_DIR's
// "-levels" sibling when that is set.
Store& levels_store() {
  static Store* s = [] {
    const char* kept = std::getenv("MULTI_GET_BENCH_DIR");
    const std::string path = kept != nullptr ? std::string(kept) + "-levels" : std::string();
    ColumnFamilyConfig c;
    c.write_buffer_size = 4 << 20;
    return cached_large_store(kept != nullptr ? path.c_str() : nullptr, c);
  }();
  return *s;
}

// A batch of `n` keys of a store of `rows` rows drawn at random; one in ten beyond the rows
// (absent).
template <typename KeyOf>
std::vector<std::string> batch_keys(uint64_t& x, size_t n, uint64_t rows, KeyOf key_of) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    keys.push_back(key_of(x % (rows + rows / 10)));
  }
  return keys;
}

// The timed part: one batch of `batches` per iteration, read with one get_many or key by key;
// `batches.size()` is a power of two.
void read_batches(benchmark::State& state, Store& s,
                  const std::vector<std::vector<std::string>>& batches, size_t n, bool many) {
  std::vector<Result<std::string>> out;
  std::vector<std::string_view> views;
  size_t next = 0, found = 0;
  const size_t mask = batches.size() - 1;
  for (auto _ : state) {
    const auto& keys = batches[next++ & mask];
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
  for (int b = 0; b < 1024; ++b) batches.push_back(batch_keys(x, n, kRows, row_key));
  read_batches(state, s, batches, n, many);
}

// The same over one of the large stores; one in ten keys absent.
void large_reads(benchmark::State& state, Store& s, bool many) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t x =
      0x2545F4914F6CDD1Dull + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(state.thread_index());
  std::vector<std::vector<std::string>> batches;
  for (int b = 0; b < 4096; ++b) batches.push_back(batch_keys(x, n, kLargeRows, large_key));
  read_batches(state, s, batches, n, many);
}

void BM_GetPerKey(benchmark::State& state) { reads(state, false); }
void BM_GetMany(benchmark::State& state) { reads(state, true); }

BENCHMARK(BM_GetPerKey)->Arg(8)->Arg(40)->Arg(256);
BENCHMARK(BM_GetMany)->Arg(8)->Arg(40)->Arg(256);
BENCHMARK(BM_GetPerKey)->Arg(40)->Threads(8)->UseRealTime();

void two_tables_reads(benchmark::State& state, bool many) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t x = 0x2545F4914F6CDD1Dull;
  std::vector<std::vector<std::string>> batches;
  for (int b = 0; b < 1024; ++b) batches.push_back(batch_keys(x, n, kTwoTablesRows, row_key));
  read_batches(state, two_tables_store(), batches, n, many);
}
void BM_TwoTablesGetPerKey(benchmark::State& state) { two_tables_reads(state, false); }
void BM_TwoTablesGetMany(benchmark::State& state) { two_tables_reads(state, true); }

BENCHMARK(BM_TwoTablesGetPerKey)->Arg(7)->Arg(40);
BENCHMARK(BM_TwoTablesGetMany)->Arg(7)->Arg(40);
BENCHMARK(BM_GetMany)->Arg(40)->Threads(8)->UseRealTime();

void BM_LargeGetPerKey(benchmark::State& state) { large_reads(state, large_store(), false); }
void BM_LargeGetMany(benchmark::State& state) { large_reads(state, large_store(), true); }

BENCHMARK(BM_LargeGetPerKey)->Arg(60);
BENCHMARK(BM_LargeGetMany)->Arg(60)->Arg(256);
BENCHMARK(BM_LargeGetMany)->Arg(60)->Threads(4)->UseRealTime();

// The peer's store of the large rows (see the top). Kept in MULTI_GET_BENCH_DIR's "-rocksdb"
// sibling when that is set.
struct RocksStore {
  RocksStore() { temp_dirs().push_back(&dir); }
  kelvarin::common::TempDir dir{"multi-get-rocksdb"};
  std::unique_ptr<rocksdb::DB> db;
};

void rocks_check(const rocksdb::Status& st) {
  if (!st.ok()) {
    std::fprintf(stderr, "rocksdb: %s\n", st.ToString().c_str());
    std::abort();
  }
}

RocksStore& rocks_large_store() {
  static RocksStore* s = [] {
    auto* st = new RocksStore;
    const char* kept = std::getenv("MULTI_GET_BENCH_DIR");
    const std::string path = kept != nullptr ? std::string(kept) + "-rocksdb" : st->dir.path();
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = rocksdb::kNoCompression;
    o.bottommost_compression = rocksdb::kDisableCompressionOption;
    o.write_buffer_size = 64ull << 20;
    o.level0_file_num_compaction_trigger = 4;
    o.max_bytes_for_level_base = 64ull << 20;
    o.target_file_size_base = 64ull << 20;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = 4096;
    t.block_cache = rocksdb::NewLRUCache(uint64_t{2} << 30);
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    const bool fill = kept == nullptr || !std::filesystem::exists(path + "/CURRENT");
    rocksdb::DB* db = nullptr;
    rocks_check(rocksdb::DB::Open(o, path, &db));
    st->db.reset(db);
    if (fill) {
      const std::string value(35, 'v');
      for (uint64_t b = 0; b < kLargeRows / 10000; ++b) {
        rocksdb::WriteBatch batch;
        for (uint64_t i = b * 10000; i < (b + 1) * 10000; ++i) {
          rocks_check(batch.Put(large_key(i), value));
        }
        rocks_check(st->db->Write(rocksdb::WriteOptions(), &batch));
      }
      rocksdb::FlushOptions f;
      f.wait = true;
      rocks_check(st->db->Flush(f));
    }
    // Settled: no compaction running or due while the runs read.
    for (;;) {
      uint64_t pending = 0, running = 0;
      st->db->GetIntProperty("rocksdb.compaction-pending", &pending);
      st->db->GetIntProperty("rocksdb.num-running-compactions", &running);
      if (pending == 0 && running == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string levels;
    st->db->GetProperty("rocksdb.levelstats", &levels);
    std::fprintf(stderr, "rocksdb large store:\n%s", levels.c_str());
    // Every block cached.
    std::string v;
    for (uint64_t i = 0; i < kLargeRows; ++i) {
      (void)st->db->Get(rocksdb::ReadOptions(), large_key(i), &v);
    }
    uint64_t cached = 0;
    st->db->GetIntProperty("rocksdb.block-cache-usage", &cached);
    std::fprintf(stderr, "rocksdb block cache: %llu MiB\n",
                 static_cast<unsigned long long>(cached >> 20));
    return st;
  }();
  return *s;
}

// large_reads on the peer: one MultiGet per batch, the values copied out.
void BM_LargeGetMany_RocksDB(benchmark::State& state) {
  RocksStore& s = rocks_large_store();
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t x =
      0x2545F4914F6CDD1Dull + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(state.thread_index());
  std::vector<std::vector<std::string>> batches;
  for (int b = 0; b < 4096; ++b) batches.push_back(batch_keys(x, n, kLargeRows, large_key));
  std::vector<rocksdb::Slice> slices(n);
  std::vector<rocksdb::PinnableSlice> values(n);
  std::vector<rocksdb::Status> statuses(n);
  std::vector<std::string> out(n);
  size_t next = 0, found = 0;
  const size_t mask = batches.size() - 1;
  for (auto _ : state) {
    const auto& keys = batches[next++ & mask];
    for (size_t i = 0; i < n; ++i) slices[i] = keys[i];
    s.db->MultiGet(rocksdb::ReadOptions(), s.db->DefaultColumnFamily(), n, slices.data(),
                   values.data(), statuses.data());
    for (size_t i = 0; i < n; ++i) {
      if (statuses[i].ok()) {
        out[i].assign(values[i].data(), values[i].size());
        ++found;
      } else if (!statuses[i].IsNotFound()) {
        rocks_check(statuses[i]);
      }
      values[i].Reset();
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters["ns/key"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LargeGetMany_RocksDB)->Arg(60)->Arg(256);

void BM_LevelsGetPerKey(benchmark::State& state) { large_reads(state, levels_store(), false); }
void BM_LevelsGetMany(benchmark::State& state) { large_reads(state, levels_store(), true); }

BENCHMARK(BM_LevelsGetPerKey)->Arg(60);
BENCHMARK(BM_LevelsGetMany)->Arg(16)->Arg(60);

// The console's lines, then tulmdb's ns per key over the peer's for every run both made.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // In colour only on a terminal, as the library's own reporter is.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions, each repetition and the median (not the spread's statistics).
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto c = r.counters.find("ns/key");
      if (c != r.counters.end()) per_key_[r.benchmark_name()] = c->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const std::string peer = "_RocksDB";
    for (const auto& [name, rocks] : per_key_) {
      const size_t at = name.find(peer);
      if (at == std::string::npos) continue;
      const std::string ours = name.substr(0, at) + name.substr(at + peer.size());
      auto t = per_key_.find(ours);
      if (t == per_key_.end() || rocks <= 0) continue;
      std::printf("%s: tulmdb %.0f ns/key, rocksdb %.0f ns/key, ratio %.2f\n", ours.c_str(),
                  t->second * 1e9, rocks * 1e9, t->second / rocks);
    }
  }

 private:
  std::map<std::string, double> per_key_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  for (const auto* dir : temp_dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir->path(), ec);
  }
  return 0;
}

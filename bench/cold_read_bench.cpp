// cold_read_bench: what the first read of a block costs. Each engine (tulmdb, then RocksDB, each
// in a child process of its own) fills a fresh database with random keys, closes it, opens it
// again (empty block cache, no table open; the files stay in the operating system's page cache),
// and reads random present keys twice: the first pass meets blocks no read has brought in yet,
// the second reads the same keys again from the warm cache. Printed per read: wall and CPU
// microseconds, page faults, and for tulmdb the block-cache misses.
//
// tulmdb's child then takes one table of the store apart step by step, so the cost of a miss can
// be read off: opening the table (footer, filter, index), reading a block into memory never
// used before, into memory used before, the block checksum, and a cache insertion.
//
// Settings (environment): COLD_NUM keys (default 200000), COLD_VALUE value bytes (100),
// COLD_READS reads per pass (COLD_NUM / 4), COLD_ENGINES (default "tulmdb,rocksdb").
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/db_bench_engines.h"
#include "common/allocator.h"
#include "common/checksum.h"
#include "common/temp_dir.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/storage.h"

namespace {

using namespace kelvarin;
using Clock = std::chrono::steady_clock;

uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : dflt;
}

std::string key_of(uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(i * 2));
  return buf;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

struct Pass {
  double wall_us = 0;
  double cpu_us = 0;
  double faults = 0;
  double p50_us = 0;
  double p99_us = 0;
};

template <typename Get>
Pass read_pass(const std::vector<uint64_t>& order, Get&& get) {
  std::vector<double> lat;
  lat.reserve(order.size());
  const long f0 = minor_faults();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  for (uint64_t k : order) {
    const auto a = Clock::now();
    get(key_of(k));
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  Pass p;
  const double n = static_cast<double>(order.size());
  p.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  p.cpu_us = (cpu_seconds() - c0) * 1e6 / n;
  p.faults = static_cast<double>(minor_faults() - f0) / n;
  std::sort(lat.begin(), lat.end());
  p.p50_us = lat[lat.size() / 2];
  p.p99_us = lat[lat.size() * 99 / 100];
  return p;
}

void print_pass(const char* engine, const char* pass, const Pass& p, double misses) {
  std::printf("%-8s %-6s %9.2f %9.2f %9.1f %9.1f %8.2f", engine, pass, p.wall_us, p.cpu_us,
              p.p50_us, p.p99_us, p.faults);
  if (misses >= 0) std::printf(" %8.2f", misses);
  std::printf("\n");
  std::fflush(stdout);
}

// Microseconds per call of `f` over `n` calls.
template <typename F>
double per_call_us(size_t n, F&& f) {
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
         static_cast<double>(n);
}

// Opens the largest table of `dir` and times each step of a block fetch on its own.
void miss_steps(const std::string& dir) {
  std::string path;
  uint64_t largest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".klog" && e.file_size() > largest) {
      largest = e.file_size();
      path = e.path().string();
    }
  }
  if (path.empty()) return;
  auto storage = std::make_shared<tulmdb::LocalStorage>(std::make_shared<tulmdb::FileCache>(64),
                                                        /*mmap=*/false);
  auto cache = std::make_shared<tulmdb::BlockCache>(64ull << 20);
  const size_t opens = 20;
  std::shared_ptr<const tulmdb::Reader> reader;
  const double open_us = per_call_us(opens, [&](size_t i) {
    auto r = tulmdb::Reader::open(path, storage, cache, 1000 + i, nullptr);
    if (!r) std::exit(2);
    reader = *r;
  });
  const auto& index = reader->index();
  const size_t n = std::min<size_t>(index.size(), 4000);
  std::mt19937_64 rng(7);
  std::vector<size_t> picks(n);
  for (auto& p : picks) p = rng() % index.size();
  auto handle = storage->open_read(path);
  if (!handle) std::exit(2);
  std::vector<tulmdb::CachedBlock> fresh(n);
  const long f0 = minor_faults();
  const double alloc_us = per_call_us(n, [&](size_t i) {
    fresh[i] = tulmdb::CachedBlock::allocate(index[picks[i]].size);
    // The first write to each page of it, as a read into it makes.
    char* d = fresh[i].data();
    for (size_t at = 0; at < index[picks[i]].size; at += 4096) d[at] = 0;
  });
  const double alloc_faults = static_cast<double>(minor_faults() - f0) / static_cast<double>(n);
  const double pread_us = per_call_us(n, [&](size_t i) {
    const auto& e = index[picks[i]];
    if (!(*handle)->read_exact_at(e.offset, fresh[i].data(), e.size)) std::exit(2);
  });
  const double crc_us = per_call_us(n, [&](size_t i) {
    const auto& e = index[picks[i]];
    const auto v = fresh[i].view();
    volatile uint32_t c = common::crc32(v.substr(tulmdb::kBlockHeaderSize, e.size - 13));
    (void)c;
  });
  const double split_us = per_call_us(n, [&](size_t i) {
    std::string unpacked;
    auto p = tulmdb::block_payload(fresh[i].view(), unpacked);
    if (!p || !reader->split_block(*p)) std::exit(2);
  });
  const double put_us = per_call_us(n, [&](size_t i) {
    cache->put(1, index[picks[i]].offset + (i << 32), fresh[i], fresh[i].size());
  });
  fresh.clear();
  const double read_block_us = per_call_us(n, [&](size_t i) {
    if (!reader->read_data_block(picks[i], false)) std::exit(2);
  });
  std::printf(
      "\ntulmdb miss steps (%zu blocks of %s, %zu index entries, %.1f MiB):\n"
      "  table open (footer, filter, index)    %9.1f us\n"
      "  allocate + first touch of a block     %9.2f us (%.2f page faults)\n"
      "  pread of the block (page cache)       %9.2f us\n"
      "  checksum of the block                 %9.2f us\n"
      "  frame check + split (checksum again)  %9.2f us\n"
      "  cache insertion                       %9.2f us\n"
      "  whole uncached read_data_block        %9.2f us\n",
      n, std::filesystem::path(path).filename().c_str(), index.size(),
      static_cast<double>(largest) / (1 << 20), open_us, alloc_us, alloc_faults, pread_us, crc_us,
      split_us, put_us, read_block_us);
}

void run_engine(const std::string& name, uint64_t num, uint64_t value_len, uint64_t reads) {
  common::TempDir dir;
  const std::string db_dir = dir.sub("db");
  bench::EngineSettings s;
  std::vector<uint64_t> keys(num);
  for (uint64_t i = 0; i < num; ++i) keys[i] = i;
  std::mt19937_64 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  {
    auto e = bench::make_engine(name);
    e->open(db_dir, s);
    const std::string value(value_len, 'v');
    for (uint64_t k : keys) e->put(key_of(k), value);
    e->wait_flushed();
    e->close();
  }
  std::vector<uint64_t> order(keys.begin(), keys.begin() + std::min(reads, num));
  std::shuffle(order.begin(), order.end(), rng);
  std::string out;
  if (name == "tulmdb") {
    tulmdb::Options o(db_dir);
    o.block_cache_bytes = s.block_cache_bytes;
    o.table_cache_capacity = s.open_tables;
    auto db = tulmdb::DB::open(std::move(o));
    if (!db) std::exit(2);
    auto cf = db->get_column_family("bench");
    const auto& cache = db->inner()->ctx->block_cache;
    auto get = [&](const std::string& k) {
      auto txn = db->begin_with_isolation(1);
      if (!txn.get(cf, k)) std::exit(2);
    };
    for (const char* pass : {"cold", "warm"}) {
      const uint64_t m0 = cache->misses();
      const Pass p = read_pass(order, get);
      print_pass("tulmdb", pass, p,
                 static_cast<double>(cache->misses() - m0) / static_cast<double>(order.size()));
    }
    cf.reset();
    (void)db->close();
    miss_steps(db_dir);
  } else {
    auto e = bench::make_engine(name);
    if (!e) return;
    e->open(db_dir, s);
    for (const char* pass : {"cold", "warm"}) {
      print_pass(name.c_str(), pass,
                 read_pass(order,
                           [&](const std::string& k) {
                             if (!e->get(k, &out)) std::exit(2);
                           }),
                 -1);
    }
    e->close();
  }
}

}  // namespace

int main() {
  const uint64_t num = env_or("COLD_NUM", 200000);
  const uint64_t value_len = env_or("COLD_VALUE", 100);
  const uint64_t reads = env_or("COLD_READS", num / 4);
  const char* engines_env = std::getenv("COLD_ENGINES");
  std::string engines = engines_env != nullptr ? engines_env : "tulmdb,rocksdb";
  std::printf("%llu keys of %llu-byte values, %llu reads per pass\n",
              static_cast<unsigned long long>(num), static_cast<unsigned long long>(value_len),
              static_cast<unsigned long long>(reads));
  std::printf("%-8s %-6s %9s %9s %9s %9s %8s %8s\n", "engine", "pass", "wall us", "cpu us",
              "p50 us", "p99 us", "faults", "misses");
  std::fflush(stdout);
  size_t at = 0;
  while (at <= engines.size()) {
    const size_t comma = std::min(engines.find(',', at), engines.size());
    const std::string name = engines.substr(at, comma - at);
    at = comma + 1;
    if (name.empty()) continue;
    const pid_t child = fork();
    if (child == 0) {
      if (name == "tulmdb") common::configure_allocator();
      run_engine(name, num, value_len, reads);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s: failed\n", name.c_str());
  }
  return 0;
}

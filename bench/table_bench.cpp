// Table micro benchmarks: writing a table, point reads through the reader, and framing and
// unframing one data block with each codec.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/compress.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/storage.h"

namespace {

using namespace kelvarin::tulmdb;

// The zero padding makes byte order agree with numeric order, so counting upward yields sorted
// keys. Without it, "user:10" would sort before "user:9".
std::string key_of(uint64_t i) { return fmt::format("user:{:012}", i); }

// Fills the value with runs of eight equal letters that step through the alphabet, which gives the
// codecs repetition to work on. For i = 1 it starts with eight 'f' and goes on with eight 'g'.
std::string value_of(uint64_t i, size_t len) {
  std::string v(len, '\0');
  for (size_t j = 0; j < len; ++j) v[j] = static_cast<char>('a' + (i * 31 + j / 8) % 26);
  return v;
}

WriterOptions table_options(uint8_t codec) {
  WriterOptions o;
  o.block_size = 4096;
  o.restart_interval = 8;
  o.default_codec = codec;
  return o;
}

// Arguments are the number of entries and the codec. Keys and values are built before the loop, so
// formatting them is not timed, and each iteration writes the whole table to the same path.
void BM_TableWrite(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const uint8_t codec = static_cast<uint8_t>(state.range(1));
  kelvarin::common::TempDir dir("tulm-bench");
  const std::string path = dir.sub("w.klog");
  std::vector<std::string> keys, values;
  for (uint64_t i = 0; i < n; ++i) {
    keys.push_back(key_of(i));
    values.push_back(value_of(i, 100));
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto w = Writer::create(path, table_options(codec));
    for (uint64_t i = 0; i < n; ++i) {
      if (!w->add(keys[i], values[i], n - i, 0, false, false)) state.SkipWithError("add");
    }
    auto meta = w->finish();
    if (!meta) state.SkipWithError("finish");
    bytes += meta->klog_bytes;
  }
  // Items are entries, so the rate is per entry while the reported time is per table.
  state.SetItemsProcessed(static_cast<int64_t>(n * state.iterations()));
  // The sum over all iterations is divided back to the size of one table, so codecs can be
  // compared by size as well as by speed.
  state.counters["klog_bytes"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_TableWrite)
    ->Args({100000, kCodecNone})
    ->Args({100000, kCodecLz4})
    ->Args({100000, kCodecZstd})
    ->Unit(benchmark::kMillisecond);

// The argument switches between a 256 MiB block cache and one of capacity 0. Keys and values come
// to 117 bytes per entry, about 11.7 MB in all, so the large cache has room for the whole table.
void BM_PointRead(benchmark::State& state) {
  const uint64_t n = 100000;
  const bool cached = state.range(0) != 0;
  kelvarin::common::TempDir dir("tulm-bench");
  const std::string path = dir.sub("r.klog");
  {
    // The inner scope destroys the writer before the reader opens the file.
    auto w = Writer::create(path, table_options(kCodecLz4));
    for (uint64_t i = 0; i < n; ++i) (void)w->add(key_of(i), value_of(i, 100), 1, 0, false, false);
    (void)w->finish();
  }
  auto storage = std::make_shared<LocalStorage>(std::make_shared<FileCache>(16), false);
  auto cache = std::make_shared<BlockCache>(cached ? (256ull << 20) : 0);
  auto reader = Reader::open(path, storage, cache, 1, std::make_shared<Bytewise>());
  if (!reader) {
    state.SkipWithError("open");
    return;
  }
  // The probe keys are formatted ahead of the loop to keep that cost out of the timing. Each
  // number is below n, so every probe names a key that was written, and the fixed seed repeats the
  // same probes in every run.
  std::vector<std::string> probes;
  std::mt19937_64 rng(1);
  for (int i = 0; i < 4096; ++i) probes.push_back(key_of(rng() % n));
  size_t next = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 4096 probes. It works because that count is a power of
    // two, so the two numbers must change together.
    auto r = (*reader)->get_unfiltered(probes[next++ & 4095], ~uint64_t{0}, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Arg(1)->Arg(0)->ArgNames({"block_cache"});

// Point reads of an uncompressed table 12 times larger than the block cache, from 1 and 4
// threads: most reads miss, so each pays a block read from the file and a cache insertion (and
// an eviction), as random reads of a store larger than its cache do.
void BM_PointReadCacheMiss(benchmark::State& state) {
  static constexpr uint64_t n = 100000;
  // Built once, by whichever thread comes first.
  static const std::shared_ptr<const Reader> reader = [] {
    // Static, because the reader outlives this lambda and needs the directory for as long. Its
    // construction finishes before that of `reader`, so it is destroyed after it.
    static kelvarin::common::TempDir dir("tulm-bench");
    const std::string path = dir.sub("m.klog");
    auto w = Writer::create(path, table_options(kCodecNone));
    for (uint64_t i = 0; i < n; ++i) (void)w->add(key_of(i), value_of(i, 100), 1, 0, false, false);
    (void)w->finish();
    auto storage = std::make_shared<LocalStorage>(std::make_shared<FileCache>(16), false);
    auto cache = std::make_shared<BlockCache>(1ull << 20);
    auto r = Reader::open(path, storage, cache, 1, std::make_shared<Bytewise>());
    // A failed open leaves a null reader for the rest of the process, since the initializer runs
    // once; each thread then skips with an error.
    return r ? *r : nullptr;
  }();
  if (reader == nullptr) {
    state.SkipWithError("open");
    return;
  }
  // Each thread gets its own seed, so the threads do not walk through the same keys in step.
  std::mt19937_64 rng(1 + static_cast<uint64_t>(state.thread_index()));
  std::vector<std::string> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(key_of(rng() % n));
  size_t next = 0;
  for (auto _ : state) {
    auto r = reader->get_unfiltered(probes[next++ & 4095], ~uint64_t{0}, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because time spent waiting for the file or for another thread would not show
// up as CPU time.
BENCHMARK(BM_PointReadCacheMiss)->Threads(1)->Threads(4)->UseRealTime();

// The size is checked before each entry, so the block ends with the entry that reaches or passes
// 4096 bytes. The unsigned 1000 - i would wrap if i ever went past 1000.
std::string data_block() {
  std::string raw;
  for (uint64_t i = 0; raw.size() < 4096; ++i) {
    encode_entry(raw, key_of(i), value_of(i, 100), 1000 - i, 0, false, false);
  }
  return raw;
}

void BM_BlockEncode(benchmark::State& state) {
  const uint8_t codec = static_cast<uint8_t>(state.range(0));
  const std::string raw = data_block();
  std::string out;
  for (auto _ : state) {
    // Every iteration starts from an empty string, so the output does not grow from one to the
    // next.
    out.clear();
    auto n = write_block(out, codec, raw);
    benchmark::DoNotOptimize(n);
  }
  // Counts the raw bytes, not the framed ones, so the rates of different codecs refer to the same
  // input.
  state.SetBytesProcessed(static_cast<int64_t>(raw.size() * state.iterations()));
}
// DenseRange includes both ends, so codec numbers 0 to 5 are run, here and for decoding.
BENCHMARK(BM_BlockEncode)->DenseRange(0, 5)->ArgNames({"codec"});

// The block is framed once before the loop, so only read_block is timed. Throughput again counts
// raw bytes, which makes it comparable with BM_BlockEncode.
void BM_BlockDecode(benchmark::State& state) {
  const uint8_t codec = static_cast<uint8_t>(state.range(0));
  const std::string raw = data_block();
  std::string framed;
  (void)write_block(framed, codec, raw);
  for (auto _ : state) {
    auto b = read_block(framed);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(raw.size() * state.iterations()));
}
BENCHMARK(BM_BlockDecode)->DenseRange(0, 5)->ArgNames({"codec"});

}  // namespace

BENCHMARK_MAIN();

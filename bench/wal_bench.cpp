// Write-ahead log appends: one commit of one 21-byte key and a 100-byte value per iteration, from
// one to eight threads, in each sync mode. The "syncs/commit" counter shows how many commits one
// fdatasync covers under group commit.
//
// BM_LoneAppend is one writer's commit latency (mean, p99 to p9999 and the worst, in
// microseconds) in a striped mode, with the log's syncs running beside it: the interval thread's
// every 128 ms in Interval mode, and with syncer:1 another thread calling the explicit sync one
// after the other, as a replicated log's syncs do.
//
// BM_AppendFull/layer:N compares the two ways a synced commit reaches the disk: 0 is the POSIX
// file (one direct, synchronous write of the covering blocks), 1 a file layer over it that keeps
// the buffered write and fdatasync. Run it with --benchmark_enable_random_interleaving=true and
// repetitions on a shared machine, so that both see the same load.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/wal/wal.h"

namespace {

using kelvarin::tulmdb::Duration;
using kelvarin::tulmdb::FileOps;
using kelvarin::tulmdb::ForwardingFileOps;
using kelvarin::tulmdb::ForwardingWritableFile;
using kelvarin::tulmdb::RecordRef;
using kelvarin::tulmdb::Result;
using kelvarin::tulmdb::SyncMode;
using kelvarin::tulmdb::Wal;
using kelvarin::tulmdb::WritableFile;
using kelvarin::tulmdb::WriteMode;

std::unique_ptr<kelvarin::common::TempDir> g_dir;
std::shared_ptr<Wal> g_wal;
std::shared_ptr<std::atomic<uint64_t>> g_syncs;
std::atomic<uint64_t> g_seq{1};

void open_wal(const benchmark::State& state) {
  g_dir = std::make_unique<kelvarin::common::TempDir>("wal-bench");
  auto wal = Wal::open(g_dir->sub("wal-0.log"), static_cast<SyncMode>(state.range(0)),
                       Duration::from_millis(128));
  if (!wal) std::abort();
  g_wal = std::move(*wal);
  g_syncs = std::make_shared<std::atomic<uint64_t>>(0);
  g_wal->set_sync_counter(g_syncs);
}

// Files wrapped in a layer that does not override the durable write: its buffered write and sync.
class BufferedSyncOps final : public ForwardingFileOps {
 public:
  Result<std::unique_ptr<WritableFile>> open_write(const std::string& p, WriteMode m) override {
    auto f = base()->open_write(p, m);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<ForwardingWritableFile>(std::move(*f)));
  }
};

void open_full_wal(const benchmark::State& state) {
  g_dir = std::make_unique<kelvarin::common::TempDir>("wal-bench");
  std::shared_ptr<FileOps> ops = kelvarin::tulmdb::posix_file_ops();
  if (state.range(0) == 1) ops = std::make_shared<BufferedSyncOps>();
  auto wal = Wal::open(g_dir->sub("wal-0.log"), SyncMode::Full, Duration{}, ops);
  if (!wal) std::abort();
  g_wal = std::move(*wal);
  g_syncs = std::make_shared<std::atomic<uint64_t>>(0);
  g_wal->set_sync_counter(g_syncs);
}

void close_wal(const benchmark::State&) {
  (void)g_wal->close();
  g_wal.reset();
  g_dir.reset();
}

void BM_Append(benchmark::State& state) {
  const std::string value(100, 'v');
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 40;
  const uint64_t syncs_before = g_syncs->load();
  for (auto _ : state) {
    std::string key = fmt::format("user:{:016x}", i++);
    RecordRef rec{key, value, g_seq.fetch_add(1, std::memory_order_relaxed), 0, 0, 0};
    if (!g_wal->append_batch(std::span<const RecordRef>(&rec, 1))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["syncs/commit"] = benchmark::Counter(
        static_cast<double>(g_syncs->load() - syncs_before) /
        static_cast<double>(state.iterations() * static_cast<uint64_t>(state.threads())));
  }
}
BENCHMARK(BM_Append)
    ->ArgName("mode")
    ->Arg(static_cast<int>(SyncMode::None))
    ->Arg(static_cast<int>(SyncMode::Full))
    ->Arg(static_cast<int>(SyncMode::Interval))
    ->Setup(open_wal)
    ->Teardown(close_wal)
    ->ThreadRange(1, 8)
    ->UseRealTime();

BENCHMARK(BM_Append)
    ->Name("BM_AppendFull")
    ->ArgName("layer")
    ->Arg(0)
    ->Arg(1)
    ->Setup(open_full_wal)
    ->Teardown(close_wal)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_LoneAppend(benchmark::State& state) {
  const std::string value(100, 'v');
  std::atomic<bool> stop{false};
  std::thread syncer;
  if (state.range(1) != 0) {
    syncer = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!g_wal->sync()) std::abort();
      }
    });
  }
  std::vector<uint64_t> nanos;
  nanos.reserve(1 << 20);
  uint64_t i = 0;
  for (auto _ : state) {
    std::string key = fmt::format("user:{:016x}", i++);
    RecordRef rec{key, value, g_seq.fetch_add(1, std::memory_order_relaxed), 0, 0, 0};
    const auto t0 = std::chrono::steady_clock::now();
    if (!g_wal->append_batch(std::span<const RecordRef>(&rec, 1))) std::abort();
    nanos.push_back(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count()));
  }
  stop.store(true);
  if (syncer.joinable()) syncer.join();
  state.SetItemsProcessed(state.iterations());
  if (nanos.empty()) return;
  std::sort(nanos.begin(), nanos.end());
  double sum = 0;
  for (uint64_t n : nanos) sum += static_cast<double>(n);
  const auto at = [&](double q) {
    return static_cast<double>(nanos[std::min(nanos.size() - 1,
                                              static_cast<size_t>(q * static_cast<double>(
                                                                          nanos.size())))]) /
           1e3;
  };
  state.counters["mean_us"] = sum / static_cast<double>(nanos.size()) / 1e3;
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["p9999_us"] = at(0.9999);
  state.counters["max_us"] = static_cast<double>(nanos.back()) / 1e3;
}
BENCHMARK(BM_LoneAppend)
    ->ArgNames({"mode", "syncer"})
    ->Args({static_cast<int>(SyncMode::Interval), 0})
    ->Args({static_cast<int>(SyncMode::None), 1})
    ->Setup(open_wal)
    ->Teardown(close_wal)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// db_bench: the storage engine's workloads on tulmdb and, in the same run, on RocksDB and LevelDB,
// printed as one table with operations per second, peak memory and tulmdb's ratio to each peer.
//
// Each (value size, thread count) configuration runs every engine in its own child process, one
// engine after the other, so that an engine's memory and threads never overlap another's. Inside
// the child the workloads run in a fixed order over these databases:
//
//   fillrandom   a fresh database, random keys (with repeats)
//   fillseq      a fresh database, every key once in ascending order
//   overwrite    random keys over the fillseq database
//   readrandom   random present keys      readmissing  random absent keys between present ones
//   seekrandom   seek to a random key, then 10 nexts
//   readseq      ascending scan           readreverse  descending scan (each thread its own slice)
//   fillsync     a fresh database, random keys, every write synced before it returns
//
// To profile only the timed parts:
//   mkfifo /tmp/ctl
//   DB_BENCH_PERF_FIFO=/tmp/ctl perf record --control=fifo:/tmp/ctl -D -1 -g db_bench ...
//
// Keys are 16 decimal digits; present keys are even numbers, absent ones odd, so a missing key
// always falls between two present ones. A fill has two times: to its last write, and (the row
// with "+fl") until the engine has also written what it buffered in memtables to tables; the
// compactions that follow are in neither. After fillrandom the child waits until its writes settle
// (no bytes written for a second), then reports the disk space of the database (the length of
// its files, and the blocks allocated to them, measured alike for every engine) and the bytes the
// process wrote (/proc/self/io) per byte of keys and values put. Peak memory is the process's
// resident high-water mark during the workload (reset before each one through
// /proc/self/clear_refs), and the whole child's maximum resident size for the engine line.
// tulmdb's child configures the C library's allocator as the kelvarin executable does
// (common::configure_allocator; --tulm_malloc=0 leaves glibc's defaults).
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/db_bench_engines.h"
#include "common/allocator.h"

namespace kelvarin::bench {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kAllWorkloads = {"fillseq",    "fillrandom",  "overwrite",
                                                "readrandom", "readmissing", "seekrandom",
                                                "readseq",    "readreverse", "fillsync"};

struct Flags {
  uint64_t num = 1'000'000;    // keys of a fill with 100-byte values
  int64_t reads = -1;          // point reads; -1: a fifth of the keys
  int64_t seeks = -1;          // seeks; -1: a fiftieth of the keys
  uint64_t sync_num = 1000;    // writes of the synced fill
  bool scale_by_value = true;  // fewer keys for larger values, same bytes
  std::vector<uint64_t> value_sizes = {100, 1024};
  std::vector<uint64_t> threads = {1, 8};
  std::vector<std::string> engines = {"tulmdb", "rocksdb", "leveldb"};
  std::vector<std::string> workloads = kAllWorkloads;
  std::string db;  // empty: a temporary directory removed at exit
  uint64_t seed = 301;
  // 1: print each engine's level shape before the reads, and its files by kind once fillrandom
  // settled; 2: also the shape every two seconds of every workload (how far compaction lags
  // behind a load, and how it catches up during the reads).
  uint64_t verbose = 0;
  // tulmdb's child configures the allocator as the kelvarin executable does (false: glibc's
  // defaults).
  bool tulm_malloc = true;
  // Times every put of the fills and notes its latency percentiles and slowest put.
  bool put_latency = false;
  // Waits before the reads until the fills' writes have settled (no bytes written for a second),
  // so that the reads measure the read path alone, not beside the compaction the fills left.
  bool settle_reads = false;
  EngineSettings settings;
};

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr,
               "db_bench: %.*s\n"
               "flags: --num=N (keys for 100-byte values, default 1000000)\n"
               "       --reads=N --seeks=N --sync_num=N (default: keys/5, keys/50, 1000)\n"
               "       --scale_by_value=0|1 (default 1: keys x 116 / (16 + value size))\n"
               "       --value_sizes=100,1024 --threads=1,8\n"
               "       --engines=tulmdb,rocksdb,leveldb --workloads=%s\n"
               "       --db=DIR (default: a temporary directory) --seed=N --verbose=0|1|2\n"
               "       --write_buffer_mb=64 --cache_mb=64 --bloom_bits=10 --block_size=4096\n"
               "       --compaction_threads=4\n"
               "       --tulm_isolation=1 --tulm_vlog_threshold=N (0: engine default)\n"
               "       --tulm_unified=0|1 (1: tulmdb's unified layout, one memtable and log)\n"
               "       --tulm_bounded_space=0|1 (1: level 0 bounded by bytes too, levels\n"
               "         above the deepest sized from it)\n"
               "       --tulm_malloc=1 (0: tulmdb's child keeps glibc's allocator defaults)\n"
               "       --put_latency=0|1 (1: note each fill's put latency percentiles)\n"
               "       --settle_reads=0|1 (1: the reads start once the fills' writes settle)\n",
               static_cast<int>(why.size()), why.data(),
               fmt::format("{}", fmt::join(kAllWorkloads, ",")).c_str());
  std::exit(2);
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

uint64_t to_u64(std::string_view flag, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || v.front() == '-') {
    usage(fmt::format("bad number for {}: {}", flag, v));
  }
  return x;
}

Flags parse_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") usage("help");
    const size_t eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string_view::npos) usage(fmt::format("bad flag {}", a));
    const std::string_view name = a.substr(2, eq - 2);
    const std::string v(a.substr(eq + 1));
    auto list_u64 = [&] {
      std::vector<uint64_t> out;
      for (const auto& x : split(v)) out.push_back(to_u64(name, x));
      if (out.empty()) usage(fmt::format("empty list for {}", name));
      return out;
    };
    if (name == "num") {
      f.num = to_u64(name, v);
    } else if (name == "reads") {
      f.reads = static_cast<int64_t>(to_u64(name, v));
    } else if (name == "seeks") {
      f.seeks = static_cast<int64_t>(to_u64(name, v));
    } else if (name == "sync_num") {
      f.sync_num = to_u64(name, v);
    } else if (name == "scale_by_value") {
      f.scale_by_value = to_u64(name, v) != 0;
    } else if (name == "value_sizes") {
      f.value_sizes = list_u64();
    } else if (name == "threads") {
      f.threads = list_u64();
      for (uint64_t t : f.threads) {
        if (t == 0) usage("threads must be at least 1");
      }
    } else if (name == "engines") {
      f.engines = split(v);
      for (const auto& e : f.engines) {
        if (!make_engine(e)) usage(fmt::format("unknown engine {}", e));
      }
    } else if (name == "workloads") {
      f.workloads = split(v);
      for (const auto& w : f.workloads) {
        if (std::find(kAllWorkloads.begin(), kAllWorkloads.end(), w) == kAllWorkloads.end()) {
          usage(fmt::format("unknown workload {}", w));
        }
      }
    } else if (name == "db") {
      f.db = v;
    } else if (name == "verbose") {
      f.verbose = to_u64(name, v);
    } else if (name == "seed") {
      f.seed = to_u64(name, v);
    } else if (name == "write_buffer_mb") {
      f.settings.write_buffer_bytes = to_u64(name, v) << 20;
    } else if (name == "cache_mb") {
      f.settings.block_cache_bytes = to_u64(name, v) << 20;
    } else if (name == "block_size") {
      f.settings.block_size = to_u64(name, v);
    } else if (name == "compaction_threads") {
      f.settings.compaction_threads = static_cast<uint32_t>(to_u64(name, v));
    } else if (name == "bloom_bits") {
      f.settings.bloom_bits = static_cast<int>(to_u64(name, v));
    } else if (name == "tulm_isolation") {
      f.settings.tulm_isolation = static_cast<uint8_t>(to_u64(name, v));
    } else if (name == "tulm_bounded_space") {
      f.settings.tulm_bounded_space = to_u64(name, v) != 0;
    } else if (name == "tulm_unified") {
      f.settings.tulm_unified = to_u64(name, v) != 0;
    } else if (name == "tulm_vlog_threshold") {
      f.settings.tulm_value_log_threshold = to_u64(name, v);
    } else if (name == "tulm_malloc") {
      f.tulm_malloc = to_u64(name, v) != 0;
    } else if (name == "put_latency") {
      f.put_latency = to_u64(name, v) != 0;
    } else if (name == "settle_reads") {
      f.settle_reads = to_u64(name, v) != 0;
    } else {
      usage(fmt::format("unknown flag --{}", name));
    }
  }
  if (std::find(f.engines.begin(), f.engines.end(), "tulmdb") != f.engines.end() &&
      f.settings.block_size != 4096) {
    usage("tulmdb writes 4096-byte blocks; leave it out to vary the block size");
  }
  return f;
}

// ---------------------------------------------------------------------------------------------
// Keys and values

constexpr size_t kKeySize = 16;

// The 16-digit decimal form of `n`.
struct KeyBuf {
  char bytes[kKeySize];
  std::string_view set(uint64_t n) {
    for (size_t i = kKeySize; i-- > 0;) {
      bytes[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    return {bytes, kKeySize};
  }
};

std::string_view present_key(KeyBuf& b, uint64_t i) { return b.set(2 * i); }
std::string_view absent_key(KeyBuf& b, uint64_t i) { return b.set(2 * i + 1); }

// Random bytes; each value is a window of it at a varying offset, so that no two neighbouring
// values are equal and no engine gains from a repeated pattern.
class ValueSource {
 public:
  ValueSource(uint64_t seed, size_t value_size) : size_(value_size) {
    std::mt19937_64 rng(seed);
    data_.resize((1u << 20) + value_size);
    for (auto& c : data_) c = static_cast<char>(rng());
  }
  std::string_view next() {
    pos_ = (pos_ + 4099) % (data_.size() - size_ + 1);
    return {data_.data() + pos_, size_};
  }

 private:
  std::string data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Running a workload on several threads

// The row of a fill timed until its buffered writes are in tables.
constexpr std::string_view kFlushedSuffix = "+fl";

struct IoCounters {
  // Bytes this process caused to be written to storage, less those cancelled by truncation or
  // deletion before they reached it (a log deleted before write-back never reaches the disk).
  uint64_t written = 0;
  // Bytes passed to write calls, whatever became of them.
  uint64_t wchar = 0;
};

IoCounters read_io() {
  std::ifstream f("/proc/self/io");
  std::string line;
  uint64_t wchar = 0, write_bytes = 0, cancelled = 0;
  while (std::getline(f, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const uint64_t v = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    const std::string_view name(line.data(), colon);
    if (name == "wchar") wchar = v;
    if (name == "write_bytes") write_bytes = v;
    if (name == "cancelled_write_bytes") cancelled = v;
  }
  return {write_bytes > cancelled ? write_bytes - cancelled : 0, wchar};
}

// The bytes of the regular files under `dir`, by length and by the blocks allocated to them
// (RocksDB preallocates its MANIFEST past its length; a file with holes has fewer).
struct DirSize {
  uint64_t bytes = 0;
  uint64_t allocated = 0;
};

DirSize dir_size(const std::string& dir) {
  DirSize total;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code type_ec;
    struct stat st {};
    if (it->is_regular_file(type_ec) && ::stat(it->path().c_str(), &st) == 0) {
      total.bytes += static_cast<uint64_t>(st.st_size);
      total.allocated += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// The database's regular files grouped by kind (a name's extension, or its stem before the first
// '-' or '.' for names without one, as MANIFEST-000005 or CURRENT): per kind the files, their
// bytes and the bytes allocated to them, one kind a line. Logs written ahead into zeros or
// preallocated past their end show here as length unlike allocation.
std::string disk_breakdown(const std::string& dir) {
  struct Kind {
    uint64_t files = 0, bytes = 0, allocated = 0;
  };
  std::map<std::string, Kind> kinds;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const std::string name = it->path().filename().string();
    std::string kind;
    if (const size_t dot = name.rfind('.');
        dot != std::string::npos && dot > 0 &&
        name.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
      kind = name.substr(dot);
    } else {
      kind = name.substr(0, name.find_first_of("-."));
    }
    struct stat st {};
    Kind& k = kinds[kind];
    ++k.files;
    if (::stat(it->path().c_str(), &st) == 0) {
      k.bytes += static_cast<uint64_t>(st.st_size);
      k.allocated += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  std::string out;
  for (const auto& [kind, k] : kinds) {
    out += fmt::format("  {:<12} {:>5} files {:>10.2f} MiB, {:>10.2f} MiB allocated\n", kind,
                       k.files, k.bytes / 1048576.0, k.allocated / 1048576.0);
  }
  return out;
}

// What the fillrandom database cost on disk once its writes settled.
struct Footprint {
  uint64_t user_bytes = 0;  // keys and values put
  uint64_t written = 0;     // bytes the process wrote to storage meanwhile
  uint64_t wchar = 0;       // bytes it passed to write calls meanwhile
  uint64_t disk = 0;        // bytes of the database's files
  uint64_t allocated = 0;   // bytes allocated to them
};

struct Result {
  std::string workload;
  uint64_t ops = 0;
  double seconds = 0;
  uint64_t peak_kb = 0;
  std::string note;
};

// With DB_BENCH_PERF_FIFO naming the control fifo of `perf record --control=fifo:PATH -D -1`,
// the profiler samples the timed part of each workload only (of the one DB_BENCH_PERF_WORKLOAD
// names, when it is set).
void profiler_control(std::string_view workload, const char* command) {
  static const char* path = std::getenv("DB_BENCH_PERF_FIFO");
  static const char* only = std::getenv("DB_BENCH_PERF_WORKLOAD");
  if (path == nullptr || (only != nullptr && workload != only)) return;
  std::ofstream f(path);
  f << command << '\n';
}

void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// A "Vm...:" figure of /proc/self/status, in KiB.
uint64_t status_kb(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

uint64_t peak_rss_kb() { return status_kb("VmHWM:"); }

// Runs body(thread index, thread count, rng) on `threads` threads released together; the time is
// from the first thread's start to the last thread's end, each taken by the thread itself (the
// releasing thread may be descheduled while the work runs). `body` returns its operation count.
template <typename Body>
std::pair<uint64_t, double> run_threads(uint64_t threads, uint64_t seed, Body body) {
  using Clock = std::chrono::steady_clock;
  std::barrier start(static_cast<std::ptrdiff_t>(threads));
  std::atomic<uint64_t> ops{0};
  std::vector<Clock::time_point> begins(threads), ends(threads);
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(seed * 1000003 + t);
      start.arrive_and_wait();
      begins[t] = Clock::now();
      ops += body(t, threads, rng);
      ends[t] = Clock::now();
    });
  }
  for (auto& th : pool) th.join();
  const auto t0 = *std::min_element(begins.begin(), begins.end());
  const auto t1 = *std::max_element(ends.begin(), ends.end());
  return {ops.load(), std::chrono::duration<double>(t1 - t0).count()};
}

// [begin, end) of thread t's share of n.
std::pair<uint64_t, uint64_t> share(uint64_t n, uint64_t t, uint64_t threads) {
  return {n * t / threads, n * (t + 1) / threads};
}

// Prints an engine's shape and the process's resident memory to stderr every two seconds of a
// workload, from its own thread.
class ShapeSampler {
 public:
  ShapeSampler(Engine* e, std::string_view workload) {
    if (e == nullptr) return;
    thread_ = std::thread([this, e, w = std::string(workload)] {
      const auto t0 = std::chrono::steady_clock::now();
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stopped_; })) {
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "%s at %.0f s, resident %llu MiB:\n%s\n", w.c_str(), t,
                     static_cast<unsigned long long>(status_kb("VmRSS:") >> 10),
                     e->shape().c_str());
      }
    });
  }
  ~ShapeSampler() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// Put latencies in power-of-two buckets of nanoseconds, merged from every writer thread; a fill's
// stalls (a memtable rotation, a full write buffer) show in its upper percentiles and slowest put.
class LatencyHistogram {
 public:
  void add(uint64_t ns) {
    ++buckets_[ns == 0 ? 0 : 64 - std::countl_zero(ns)];
    max_ns_ = std::max(max_ns_, ns);
    ++count_;
  }
  void merge(const LatencyHistogram& o) {
    for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += o.buckets_[i];
    max_ns_ = std::max(max_ns_, o.max_ns_);
    count_ += o.count_;
  }
  // The upper bound of the bucket holding quantile q, in nanoseconds.
  uint64_t quantile(double q) const {
    const auto want = static_cast<uint64_t>(q * static_cast<double>(count_));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > want) return i == 0 ? 0 : std::min(max_ns_, (uint64_t{1} << i) - 1);
    }
    return max_ns_;
  }
  // Puts that took at least `ns` (counted by bucket: at least the next power of two below it).
  uint64_t at_least(uint64_t ns) const {
    uint64_t n = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      if (i > 0 && (uint64_t{1} << (i - 1)) >= ns) n += buckets_[i];
    }
    return n;
  }
  std::string summary() const {
    auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1e3; };
    return fmt::format(
        "put us p50 {:.1f} p99 {:.1f} p99.9 {:.0f} p99.99 {:.0f} max {:.0f}; {} >= 16 ms",
        us(quantile(0.5)), us(quantile(0.99)), us(quantile(0.999)), us(quantile(0.9999)),
        us(max_ns_), at_least(16'777'216));
  }

 private:
  std::array<uint64_t, 65> buckets_{};
  uint64_t max_ns_ = 0;
  uint64_t count_ = 0;
};

struct Config {
  uint64_t value_size;
  uint64_t threads;
  uint64_t keys;
  uint64_t reads;
  uint64_t seeks;
  uint64_t sync_num;
};

// Everything one engine does for one configuration; runs in the child process.
class Runner {
 public:
  Runner(const Flags& flags, const Config& cfg, std::string engine, std::string dir)
      : flags_(flags), cfg_(cfg), engine_name_(std::move(engine)), dir_(std::move(dir)) {}

  std::vector<Result> run() {
    auto wanted = [&](std::string_view w) {
      return std::find(flags_.workloads.begin(), flags_.workloads.end(), w) !=
             flags_.workloads.end();
    };
    if (wanted("fillrandom")) {
      const IoCounters before = read_io();
      auto e = open_fresh("fillrandom", false);
      timed_fill("fillrandom", *e, [&] { return fill_random(*e, cfg_.keys); });
      settle();
      const IoCounters after = read_io();
      footprint_ = Footprint{cfg_.keys * (kKeySize + cfg_.value_size),
                             after.written - before.written, after.wchar - before.wchar, 0, 0};
      const DirSize size = dir_size(dir_ + "/fillrandom");
      footprint_.disk = size.bytes;
      footprint_.allocated = size.allocated;
      if (flags_.verbose) {
        std::fprintf(stderr,
                     "%s after fillrandom settled (value %llu, threads %llu):\n%s\n"
                     "its files by kind:\n%s",
                     engine_name_.c_str(), static_cast<unsigned long long>(cfg_.value_size),
                     static_cast<unsigned long long>(cfg_.threads), e->shape().c_str(),
                     disk_breakdown(dir_ + "/fillrandom").c_str());
      }
      close(std::move(e), "fillrandom");
    }
    const bool needs_filled = wanted("fillseq") || wanted("overwrite") || wanted("readrandom") ||
                              wanted("readmissing") || wanted("seekrandom") || wanted("readseq") ||
                              wanted("readreverse");
    if (needs_filled) {
      auto e = open_fresh("main", false);
      if (wanted("fillseq")) {
        timed_fill("fillseq", *e, [&] { return fill_seq(*e); });
      } else {
        fill_seq(*e);
      }
      if (wanted("overwrite")) {
        timed_fill("overwrite", *e, [&] { return fill_random(*e, cfg_.keys); });
      }
      if (flags_.settle_reads) settle();
      if (flags_.verbose) {
        std::fprintf(stderr, "%s before the reads (value %llu, threads %llu):\n%s\n",
                     engine_name_.c_str(), static_cast<unsigned long long>(cfg_.value_size),
                     static_cast<unsigned long long>(cfg_.threads), e->shape().c_str());
      }
      if (wanted("readrandom")) timed("readrandom", [&] { return read_random(*e, true); });
      if (wanted("readmissing")) timed("readmissing", [&] { return read_random(*e, false); });
      if (wanted("seekrandom")) timed("seekrandom", [&] { return seek_random(*e); });
      if (wanted("readseq")) timed("readseq", [&] { return scan(*e, true); });
      if (wanted("readreverse")) timed("readreverse", [&] { return scan(*e, false); });
      close(std::move(e), "main");
    }
    if (wanted("fillsync")) {
      auto e = open_fresh("fillsync", true);
      const uint64_t syncs_before = e->log_syncs();
      uint64_t syncs = 0;
      timed_fill("fillsync", *e, [&] {
        auto r = fill_random(*e, cfg_.sync_num);
        syncs = e->log_syncs() - syncs_before;
        return r;
      });
      if (syncs > 0) {
        // Writes per group: what the group commit gathers.
        std::string& note = results_[results_.size() - 2].note;
        note = fmt::format("{} writes in {} log syncs ({:.1f} per sync){}{}", cfg_.sync_num, syncs,
                           static_cast<double>(cfg_.sync_num) / static_cast<double>(syncs),
                           note.empty() ? "" : "; ", note);
      }
      close(std::move(e), "fillsync");
    }
    overall_peak_kb_ = std::max(overall_peak_kb_, peak_rss_kb());
    return std::move(results_);
  }

 private:
  std::unique_ptr<Engine> open_fresh(std::string_view name, bool sync) {
    const std::string path = fmt::format("{}/{}", dir_, name);
    fs::remove_all(path);
    fs::create_directories(path);
    auto e = make_engine(engine_name_);
    EngineSettings s = flags_.settings;
    s.sync_writes = sync;
    e->open(path, s);
    current_ = e.get();
    return e;
  }

  void close(std::unique_ptr<Engine> e, std::string_view name) {
    current_ = nullptr;
    e->close();
    e.reset();
    fs::remove_all(fmt::format("{}/{}", dir_, name));
  }

  // A fill, timed to its last write and, as workload "+fl", to the end of the flush after it.
  template <typename Fn>
  void timed_fill(std::string_view workload, Engine& e, Fn fn) {
    timed(workload, [&] {
      latency_ = LatencyHistogram{};
      auto [ops, secs] = fn();
      if (flags_.put_latency) note_ = latency_.summary();
      const auto t0 = std::chrono::steady_clock::now();
      e.wait_flushed();
      flushed_secs_ =
          secs + std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return std::pair{ops, secs};
    });
    Result r = results_.back();
    r.workload += kFlushedSuffix;
    r.seconds = flushed_secs_;
    results_.push_back(std::move(r));
  }

  // Waits until the process has written nothing for a second (at most two minutes): the
  // background work the last load started is over.
  static void settle() {
    uint64_t last = read_io().wchar;
    int quiet = 0;
    for (int i = 0; i < 1200 && quiet < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now = read_io().wchar;
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }

  template <typename Fn>
  void timed(std::string_view workload, Fn fn) {
    // The peak since the last reset (an untimed fill or close) still counts for the whole run.
    overall_peak_kb_ = std::max(overall_peak_kb_, peak_rss_kb());
    reset_peak_rss();
    note_.clear();
    ShapeSampler sampler(flags_.verbose >= 2 ? current_ : nullptr, workload);
    profiler_control(workload, "enable");
    auto [ops, secs] = fn();
    profiler_control(workload, "disable");
    sampler.stop();
    const uint64_t peak = peak_rss_kb();
    overall_peak_kb_ = std::max(overall_peak_kb_, peak);
    results_.push_back(Result{std::string(workload), ops, secs, peak, note_});
  }

  uint64_t seed_for(std::string_view w) const {
    return flags_.seed ^ std::hash<std::string_view>{}(w);
  }

  // Puts for one writer thread; with --put_latency each is timed, and the thread's histogram
  // joins the fill's when the thread ends.
  class Timer {
   public:
    explicit Timer(Runner& r) : r_(r) {}
    ~Timer() {
      if (!r_.flags_.put_latency) return;
      std::lock_guard lock(r_.latency_mu_);
      r_.latency_.merge(h_);
    }
    void put(Engine& e, std::string_view key, std::string_view value) {
      if (!r_.flags_.put_latency) return e.put(key, value);
      const auto t0 = std::chrono::steady_clock::now();
      e.put(key, value);
      h_.add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - t0)
                                       .count()));
    }

   private:
    Runner& r_;
    LatencyHistogram h_;
  };

  std::pair<uint64_t, double> fill_seq(Engine& e) {
    return run_threads(cfg_.threads, seed_for("fillseq"), [&](uint64_t t, uint64_t n, auto&) {
      ValueSource values(seed_for("v") + t, cfg_.value_size);
      KeyBuf k;
      auto [b, end] = share(cfg_.keys, t, n);
      Timer timer(*this);
      for (uint64_t i = b; i < end; ++i) timer.put(e, present_key(k, i), values.next());
      return end - b;
    });
  }

  std::pair<uint64_t, double> fill_random(Engine& e, uint64_t count) {
    return run_threads(cfg_.threads, seed_for("fillrandom") + count,
                       [&](uint64_t t, uint64_t n, std::mt19937_64& rng) {
                         ValueSource values(seed_for("v") + t, cfg_.value_size);
                         KeyBuf k;
                         auto [b, end] = share(count, t, n);
                         Timer timer(*this);
                         for (uint64_t i = b; i < end; ++i) {
                           timer.put(e, present_key(k, rng() % cfg_.keys), values.next());
                         }
                         return end - b;
                       });
  }

  std::pair<uint64_t, double> read_random(Engine& e, bool present) {
    std::atomic<uint64_t> found{0};
    auto r = run_threads(
        cfg_.threads, seed_for(present ? "readrandom" : "readmissing"),
        [&](uint64_t t, uint64_t n, std::mt19937_64& rng) {
          KeyBuf k;
          std::string value;
          uint64_t hits = 0;
          auto [b, end] = share(cfg_.reads, t, n);
          for (uint64_t i = b; i < end; ++i) {
            const uint64_t j = rng() % cfg_.keys;
            hits += e.get(present ? present_key(k, j) : absent_key(k, j), &value) ? 1 : 0;
          }
          found += hits;
          return end - b;
        });
    const uint64_t expected = present ? cfg_.reads : 0;
    if (found.load() != expected) {
      note_ = fmt::format("found {} of {} (expected {})", found.load(), cfg_.reads, expected);
    }
    return r;
  }

  std::pair<uint64_t, double> seek_random(Engine& e) {
    std::atomic<uint64_t> short_reads{0};
    auto r = run_threads(cfg_.threads, seed_for("seekrandom"),
                         [&](uint64_t t, uint64_t n, std::mt19937_64& rng) {
                           KeyBuf k;
                           auto [b, end] = share(cfg_.seeks, t, n);
                           uint64_t shorts = 0;
                           for (uint64_t i = b; i < end; ++i) {
                             const uint64_t j = rng() % cfg_.keys;
                             // Only the last keys have fewer than ten successors.
                             const uint64_t want = std::min<uint64_t>(11, cfg_.keys - j);
                             if (e.seek_next(present_key(k, j), 10) != want) ++shorts;
                           }
                           short_reads += shorts;
                           return end - b;
                         });
    if (short_reads.load() != 0) note_ = fmt::format("{} seeks read too few", short_reads.load());
    return r;
  }

  // Each thread scans its own slice of the key space; the operation count is entries read.
  std::pair<uint64_t, double> scan(Engine& e, bool forward) {
    std::atomic<uint64_t> missing{0};
    auto r = run_threads(cfg_.threads, seed_for("scan"), [&](uint64_t t, uint64_t n, auto&) {
      KeyBuf k;
      auto [b, end] = share(cfg_.keys, t, n);
      if (b == end) return uint64_t{0};
      const uint64_t got = forward ? e.scan_forward(present_key(k, b), end - b)
                                   : e.scan_backward(present_key(k, end - 1), end - b);
      missing += (end - b) - got;
      return got;
    });
    if (missing.load() != 0) note_ = fmt::format("{} entries missing", missing.load());
    return r;
  }

  const Flags& flags_;
  Config cfg_;
  std::string engine_name_;
  Engine* current_ = nullptr;  // the open engine, for the shape sampler
  std::string dir_;
  std::vector<Result> results_;
  std::string note_;
  uint64_t overall_peak_kb_ = 0;
  double flushed_secs_ = 0;
  Footprint footprint_;
  std::mutex latency_mu_;
  LatencyHistogram latency_;  // of the fill being timed

 public:
  const Footprint& footprint() const { return footprint_; }
  // The resident high-water mark over the whole run, resets included.
  uint64_t overall_peak_kb() const { return overall_peak_kb_; }
};

// ---------------------------------------------------------------------------------------------
// The parent: one child per engine and configuration, results through a pipe.

struct EngineRun {
  bool ok = false;
  std::string failure;
  uint64_t maxrss_kb = 0;
  Footprint footprint;
  std::map<std::string, Result> results;
};

EngineRun run_in_child(const Flags& flags, const Config& cfg, const std::string& engine,
                       const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    // Before the engine starts a thread, as the kelvarin executable does at its start.
    if (engine == "tulmdb" && flags.tulm_malloc) common::configure_allocator();
    Runner runner(flags, cfg, engine, dir);
    std::string out;
    for (const auto& r : runner.run()) {
      out +=
          fmt::format("{}\t{}\t{:.9f}\t{}\t{}\n", r.workload, r.ops, r.seconds, r.peak_kb, r.note);
    }
    out += fmt::format("peak\t{}\n", runner.overall_peak_kb());
    const Footprint& fp = runner.footprint();
    out += fmt::format("footprint\t{}\t{}\t{}\t{}\t{}\n", fp.user_bytes, fp.written, fp.wchar,
                       fp.disk, fp.allocated);
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t w = write(fds[1], out.data() + off, out.size() - off);
      if (w <= 0) _exit(4);
      off += static_cast<size_t>(w);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Not ru_maxrss: the child resets its high-water mark before each workload, which the kernel's
  // maximum follows, so the child reports its own maximum.
  waitpid(pid, &status, 0);
  EngineRun run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) {
    run.failure = WIFSIGNALED(status) ? fmt::format("killed by signal {}", WTERMSIG(status))
                                      : fmt::format("exit {}", WEXITSTATUS(status));
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> f;
    std::string_view line(text.data() + pos, nl - pos);
    while (true) {
      const size_t tab = line.find('\t');
      f.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (f.size() == 2 && f[0] == "peak") {
      run.maxrss_kb = std::strtoull(f[1].c_str(), nullptr, 10);
    } else if (f.size() == 6 && f[0] == "footprint") {
      run.footprint = Footprint{
          std::strtoull(f[1].c_str(), nullptr, 10), std::strtoull(f[2].c_str(), nullptr, 10),
          std::strtoull(f[3].c_str(), nullptr, 10), std::strtoull(f[4].c_str(), nullptr, 10),
          std::strtoull(f[5].c_str(), nullptr, 10)};
    } else if (f.size() == 5) {
      Result r{f[0], std::strtoull(f[1].c_str(), nullptr, 10), std::strtod(f[2].c_str(), nullptr),
               std::strtoull(f[3].c_str(), nullptr, 10), f[4]};
      run.results[r.workload] = r;
    }
    pos = nl + 1;
  }
  return run;
}

std::string human_ops(double v) {
  if (v >= 1e6) return fmt::format("{:.2f}M", v / 1e6);
  if (v >= 1e3) return fmt::format("{:.1f}k", v / 1e3);
  return fmt::format("{:.0f}", v);
}

int main_impl(int argc, char** argv) {
  Flags flags = parse_flags(argc, argv);
  std::string dir = flags.db;
  bool remove_dir = false;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = fmt::format("{}/db_bench-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = templ;
    remove_dir = true;
  }
  fs::create_directories(dir);

  const auto& s = flags.settings;
  fmt::print(
      "db_bench: keys {} bytes; write buffer {} MiB, block cache {} MiB, block {} B, bloom {} "
      "bits/key, {} compaction thread(s), no compression, WAL on (synced only in fillsync); "
      "tulmdb isolation {}{}\n",
      kKeySize, s.write_buffer_bytes >> 20, s.block_cache_bytes >> 20, s.block_size, s.bloom_bits,
      s.compaction_threads, s.tulm_isolation, s.tulm_unified ? ", unified layout" : "");
  fmt::print("tulmdb's allocator: {}\n",
             flags.tulm_malloc ? fmt::format("as the kelvarin executable configures it (glibc, {} "
                                             "arenas, fixed 128 KiB mmap threshold)",
                                             common::allocator_arenas())
                               : std::string("glibc's defaults"));
  fmt::print("data directory {}\n", dir);
  std::fflush(stdout);

  struct Row {
    Config cfg;
    std::map<std::string, EngineRun> by_engine;
  };
  std::vector<Row> rows;
  for (uint64_t vs : flags.value_sizes) {
    for (uint64_t th : flags.threads) {
      Config c;
      c.value_size = vs;
      c.threads = th;
      c.keys = flags.scale_by_value ? std::max<uint64_t>(1, flags.num * 116 / (kKeySize + vs))
                                    : flags.num;
      c.reads =
          flags.reads >= 0 ? static_cast<uint64_t>(flags.reads) : std::max<uint64_t>(1, c.keys / 5);
      c.seeks = flags.seeks >= 0 ? static_cast<uint64_t>(flags.seeks)
                                 : std::max<uint64_t>(1, c.keys / 50);
      c.sync_num = flags.sync_num;
      Row row{c, {}};
      for (const auto& e : flags.engines) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string sub = fmt::format("{}/{}-v{}-t{}", dir, e, vs, th);
        row.by_engine[e] = run_in_child(flags, c, e, sub);
        fs::remove_all(sub);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fmt::print(stderr, "  value {} B, {} thread(s), {} keys: {} done in {:.1f} s{}\n", vs, th,
                   c.keys, e, secs,
                   row.by_engine[e].ok ? "" : " (FAILED: " + row.by_engine[e].failure + ")");
      }
      rows.push_back(std::move(row));
    }
  }

  // The table: ops/s and peak resident MiB per engine, then tulmdb's ratio to each peer.
  const bool has_tulm =
      std::find(flags.engines.begin(), flags.engines.end(), "tulmdb") != flags.engines.end();
  std::vector<std::string> peers;
  for (const auto& e : flags.engines) {
    if (e != "tulmdb") peers.push_back(e);
  }
  std::string header = fmt::format("{:<13} {:>5} {:>3} {:>8}", "workload", "value", "thr", "ops");
  for (const auto& e : flags.engines) header += fmt::format(" | {:>9} {:>6}", e + " op/s", "MiB");
  if (has_tulm) {
    for (const auto& p : peers) header += fmt::format(" | {:>9}", "t/" + p.substr(0, 5));
  }
  fmt::print("\n{}\n{}\n", header, std::string(header.size(), '-'));
  std::vector<std::string> notes;
  std::vector<std::string> row_names;
  for (const auto& w : flags.workloads) {
    row_names.push_back(w);
    if (w.starts_with("fill") || w == "overwrite")
      row_names.push_back(w + std::string(kFlushedSuffix));
  }
  for (const auto& w : row_names) {
    for (const auto& row : rows) {
      std::map<std::string, double> rate;
      uint64_t ops = 0;
      std::string line;
      for (const auto& e : flags.engines) {
        const auto& run = row.by_engine.at(e);
        auto it = run.results.find(w);
        if (it == run.results.end()) {
          line += fmt::format(" | {:>9} {:>6}", run.ok ? "-" : "FAILED", "");
          continue;
        }
        const Result& r = it->second;
        ops = r.ops;
        rate[e] = r.seconds > 0 ? r.ops / r.seconds : 0;
        line += fmt::format(" | {:>9} {:>6.0f}", human_ops(rate[e]), r.peak_kb / 1024.0);
        if (!r.note.empty()) {
          notes.push_back(
              fmt::format("{} {} v{} t{}: {}", e, w, row.cfg.value_size, row.cfg.threads, r.note));
        }
      }
      if (has_tulm) {
        for (const auto& p : peers) {
          if (rate.contains("tulmdb") && rate.contains(p) && rate[p] > 0) {
            const double ratio = rate["tulmdb"] / rate[p];
            line += fmt::format(" | {:>8.2f}{}", ratio, ratio < 0.5 ? "!" : " ");
          } else {
            line += fmt::format(" | {:>9}", "-");
          }
        }
      }
      fmt::print("{:<13} {:>5} {:>3} {:>8}{}\n", w, row.cfg.value_size, row.cfg.threads,
                 human_ops(static_cast<double>(ops)), line);
    }
  }
  fmt::print("\nwhole-child peak resident memory (MiB):\n");
  for (const auto& row : rows) {
    std::string line =
        fmt::format("  value {:>5} threads {:>2}:", row.cfg.value_size, row.cfg.threads);
    for (const auto& e : flags.engines) {
      const auto& run = row.by_engine.at(e);
      line += fmt::format("  {} {:.0f}{}", e, run.maxrss_kb / 1024.0,
                          run.ok ? "" : " (" + run.failure + ")");
    }
    fmt::print("{}\n", line);
  }
  if (std::find(flags.workloads.begin(), flags.workloads.end(), "fillrandom") !=
      flags.workloads.end()) {
    fmt::print(
        "\nfillrandom once settled: disk MiB by file length (and allocated); bytes written per "
        "byte "
        "put, to storage (/proc write_bytes less cancelled) and to write calls (wchar):\n");
    for (const auto& row : rows) {
      std::string line =
          fmt::format("  value {:>5} threads {:>2}:", row.cfg.value_size, row.cfg.threads);
      for (const auto& e : flags.engines) {
        const Footprint& fp = row.by_engine.at(e).footprint;
        const double user = fp.user_bytes > 0 ? static_cast<double>(fp.user_bytes) : 1.0;
        line += fmt::format("  {} {:.0f} MiB ({:.0f} allocated) {:.2f}x {:.2f}x", e,
                            fp.disk / 1048576.0, fp.allocated / 1048576.0,
                            static_cast<double>(fp.written) / user,
                            static_cast<double>(fp.wchar) / user);
      }
      fmt::print("{}\n", line);
    }
  }
  fmt::print("+fl: the fill timed until its buffered writes are flushed to tables\n");
  if (has_tulm) fmt::print("! marks a ratio below 0.5\n");
  for (const auto& n : notes) fmt::print("note: {}\n", n);
  if (remove_dir) fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kelvarin::bench

int main(int argc, char** argv) { return kelvarin::bench::main_impl(argc, argv); }

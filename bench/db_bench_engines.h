// The engines db_bench compares: one small interface over tulmdb and the peer libraries, so that
// every workload runs the same loop on each of them.
//
// An engine is opened on a directory with the shared settings below, each peer mapped onto its
// nearest equivalents. Every operation is safe to call from several threads at once. Failures are
// fatal: the adapter prints the engine's message and ends the process (db_bench runs each engine
// in a child process, which then reports the engine as failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvarin::bench {

// The settings every engine gets, as far as it has them.
struct EngineSettings {
  uint64_t write_buffer_bytes = 64ull << 20;
  uint64_t block_cache_bytes = 64ull << 20;
  // tulmdb writes 4096-byte blocks whatever it is given; its adapter refuses other values rather
  // than compare unlike configurations.
  uint64_t block_size = 4096;
  // Bloom filter bits per key; tulmdb takes a false-positive rate, converted from this.
  int bloom_bits = 10;
  // Immutable memtables allowed before writers wait.
  uint32_t max_immutable_memtables = 20;
  uint32_t l0_compaction_trigger = 4;
  uint64_t open_tables = 512;
  uint32_t flush_threads = 4;
  // Compaction threads: RocksDB's background compactions and subcompactions, the key ranges
  // tulmdb merges at once in its one compaction at a time; LevelDB has one.
  uint32_t compaction_threads = 4;
  // Every write waits for its log record to be synced.
  bool sync_writes = false;
  // tulmdb only: isolation level of the benchmark's transactions, and the value length from which
  // values go to the value log (0: the engine's default).
  uint8_t tulm_isolation = 1;
  uint64_t tulm_value_log_threshold = 0;
  // tulmdb only: the unified layout (one memtable and one log for every column family).
  bool tulm_unified = false;
  // tulmdb only: `Options::bounded_space`, level 0 bounded by bytes as well and the levels above
  // the deepest sized from it (RocksDB's level 0 is bounded by max_bytes_for_level_base likewise).
  // Off by default, as in the engine: the run then measures what a node opens.
  bool tulm_bounded_space = false;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual void open(const std::string& dir, const EngineSettings& settings) = 0;
  // Flushes what the engine flushes at close and releases the directory.
  virtual void close() = 0;

  virtual void put(std::string_view key, std::string_view value) = 0;
  // True when the key was found; its value is left in `value`.
  virtual bool get(std::string_view key, std::string* value) = 0;
  // Seeks to the first key >= `target` and reads up to `nexts` further entries; returns the
  // number of entries read (the sought one included).
  virtual size_t seek_next(std::string_view target, size_t nexts) = 0;
  // Reads up to `count` entries ascending from the first key >= `from`.
  virtual size_t scan_forward(std::string_view from, size_t count) = 0;
  // Reads up to `count` entries descending from the last key <= `from`.
  virtual size_t scan_backward(std::string_view from, size_t count) = 0;
  // Syncs of the write-ahead log so far, where the engine counts them (0 where it does not).
  virtual uint64_t log_syncs() { return 0; }
  // Writes what the engine buffers in memtables to tables and waits until those writes are done
  // (compactions they start may still run).
  virtual void wait_flushed() = 0;
  // A few lines on the engine's memtables and levels, for reading the results.
  virtual std::string shape() = 0;
};

// "tulmdb", "rocksdb" or "leveldb"; null for any other name.
std::unique_ptr<Engine> make_engine(std::string_view name);

}  // namespace kelvarin::bench

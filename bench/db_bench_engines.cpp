/*
 * Adapts tulmdb, RocksDB and LevelDB to one benchmark interface, so that one workload loop can
 * drive each of them. make_engine picks an adapter by name; its open turns the shared settings
 * into that library's options and has to succeed before reads, writes or scans, which use the
 * database handle unchecked. A failed status on those operations goes to die and ends the process,
 * while a missing key is an ordinary false from get. In the scans, touch reads an entry's sizes
 * and advances the count that bounds the loop, and check tests the iterator's status once the loop
 * has stopped.
 */
#include "bench/db_bench_engines.h"

#include <fmt/format.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "common/log.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::bench {
namespace {

// _exit skips destructors and atexit handlers, so a failed engine is not closed on the way out and
// other threads are not waited for. The message is written first because nothing runs after the
// exit.
[[noreturn]] void die(std::string_view engine, std::string_view what) {
  common::write_stderr_line(fmt::format("db_bench: {}: {}", engine, what));
  _exit(3);
}

// ---------------------------------------------------------------------------------------------
// tulmdb: every operation is one transaction, as callers of the engine use it.

class TulmEngine final : public Engine {
 public:
  void open(const std::string& dir, const EngineSettings& s) override {
    // Tested before the options are built, so a setting such as 8192 ends the run without the
    // directory being opened.
    if (s.block_size != kBlockSize) {
      die("tulmdb", fmt::format("writes {}-byte blocks (given {})", kBlockSize, s.block_size));
    }
    tulmdb::Options o(dir);
    o.flush_threads = s.flush_threads;
    o.compaction_threads = s.compaction_threads;
    o.block_cache_bytes = s.block_cache_bytes;
    o.table_cache_capacity = s.open_tables;
    o.unified_memtable = s.tulm_unified;
    o.bounded_space = s.tulm_bounded_space;
    auto db = tulmdb::DB::open(std::move(o));
    if (!db) die("tulmdb", db.error().display());
    db_.emplace(std::move(*db));
    isolation_ = s.tulm_isolation;

    tulmdb::ColumnFamilyConfig c;
    c.default_codec = 0;
    c.write_buffer_size = s.write_buffer_bytes;
    // Zero bits turns the filter off, and the rate below then comes out as 0.6185^0 = 1. With the
    // default 10 bits it is 0.6185^10, about 0.008, or roughly one false positive in 120 lookups
    // of absent keys.
    c.filter_enabled = s.bloom_bits > 0;
    // The false-positive rate of an optimally hashed bloom filter with this many bits per key.
    c.filter_fp_rate = std::pow(0.6185, s.bloom_bits);
    c.l0_compaction_trigger = s.l0_compaction_trigger;
    c.max_immutable_memtables = s.max_immutable_memtables;
    c.sync_mode = s.sync_writes ? tulmdb::SyncMode::Full : tulmdb::SyncMode::None;
    // Zero leaves the threshold that ColumnFamilyConfig starts with.
    if (s.tulm_value_log_threshold != 0) c.value_log_threshold = s.tulm_value_log_threshold;
    // A directory that already holds the family is reused, and the configuration built above is
    // then not passed on: it takes effect only when the family is created here.
    cf_ = db_->get_column_family("bench");
    if (!cf_) {
      auto cfs = db_->create_column_families({{"bench", c}});
      if (!cfs) die("tulmdb", cfs.error().display());
      cf_ = cfs->front();
    }
  }

  // The family reference is dropped before the database it came from is closed. A second call, or
  // one without an open, finds db_ empty and does nothing.
  void close() override {
    cf_.reset();
    if (db_) {
      if (auto st = db_->close(); !st) die("tulmdb", st.error().display());
      db_.reset();
    }
  }

  // A transaction per write, so the measured cost includes begin and commit. Nothing is retried:
  // an error from either put or commit is fatal.
  void put(std::string_view key, std::string_view value) override {
    auto txn = db_->begin_with_isolation(isolation_);
    if (auto st = txn.put(cf_, key, value); !st) die("tulmdb", st.error().display());
    if (auto st = txn.commit(); !st) die("tulmdb", st.error().display());
  }

  // The read also runs in its own transaction, which is dropped without a commit. On a missing key
  // `value` keeps what it held before.
  bool get(std::string_view key, std::string* value) override {
    auto txn = db_->begin_with_isolation(isolation_);
    auto r = txn.get(cf_, key);
    if (!r) {
      if (r.error().kind() == tulmdb::TulmError::Kind::NotFound) return false;
      die("tulmdb", r.error().display());
    }
    *value = std::move(*r);
    return true;
  }

  size_t seek_next(std::string_view target, size_t nexts) override {
    auto txn = db_->begin_with_isolation(isolation_);
    auto it = txn.new_iterator(cf_);
    size_t n = 0;
    // The bound is `<=` because the sought entry counts too: nexts = 10 reads at most 11 entries,
    // and nexts = 0 reads just the one landed on.
    for (it.seek(target); it.valid() && n <= nexts; it.next()) touch(it, n);
    // The loop ends when the iterator is no longer valid, which by itself does not tell the end of
    // the data from a failed read; the status does.
    check(it);
    return n;
  }

  size_t scan_forward(std::string_view from, size_t count) override {
    auto txn = db_->begin_with_isolation(isolation_);
    auto it = txn.new_iterator(cf_);
    size_t n = 0;
    // Here the bound is `<`, since `count` includes the first entry: count = 10 reads at most 10,
    // and count = 0 reads none.
    for (it.seek(from); it.valid() && n < count; it.next()) touch(it, n);
    check(it);
    return n;
  }

  size_t scan_backward(std::string_view from, size_t count) override {
    auto txn = db_->begin_with_isolation(isolation_);
    auto it = txn.new_iterator(cf_);
    size_t n = 0;
    for (it.seek_for_prev(from); it.valid() && n < count; it.prev()) touch(it, n);
    check(it);
    return n;
  }

  // The other two adapters keep the base class's answer of 0.
  uint64_t log_syncs() override { return db_->wal_sync_count(); }

  void wait_flushed() override {
    // Until the flush has also saved the MANIFEST that lists its table, as RocksDB's flush waits
    // for; the memtable leaves the immutable list before that.
    tulmdb::DbInner& inner = *db_->inner();
    // In the unified layout the writes sit in the shared memtable, not in the family's own.
    if (inner.unified) {
      inner.unified->rotate(true);
    } else {
      cf_->rotate_memtable(true);
    }
    // Each wait lasts at most about a millisecond before the counter is read again, so progress
    // does not depend on catching a wake-up. Writers should be stopped by now, since flushes they
    // start would prolong the loop.
    while (inner.pending_flushes->load(std::memory_order_acquire) != 0) {
      inner.flushes_idle.wait_for(std::chrono::milliseconds(1));
    }
  }

  std::string shape() override {
    // There may be no active memtable, in which case its size is printed as 0.
    auto active = cf_->active_memtable();
    std::string out = fmt::format("  memtables: active {} KiB, {} immutable\n  level-0 tables {}",
                                  (active ? active->approximate_size() : 0) >> 10,
                                  cf_->immutable_count(), cf_->l0_len());
    // Levels are numbered by their position in level_summary(), from 0. The shift rounds sizes
    // down, so a level of 1.9 MiB prints as 1 MiB.
    size_t level = 0;
    for (auto [tables, bytes] : cf_->level_summary()) {
      out += fmt::format("\n  level {}: {} tables, {} MiB", level++, tables, bytes >> 20);
    }
    return out;
  }

 private:
  static void touch(const tulmdb::Iterator& it, size_t& n) {
    // Reading the sizes keeps the loop from being a pure pointer walk on any engine.
    n += (it.key().size() + it.value().size()) > 0 ? 1 : 0;
  }
  static void check(const tulmdb::Iterator& it) {
    if (auto st = it.status(); !st) die("tulmdb", st.error().display());
  }

  // The block size of every table tulmdb writes.
  static constexpr uint64_t kBlockSize = 4096;

  // Empty before open and after close. The operations dereference it without a test, so threads
  // may start only after open returns and must finish before close.
  std::optional<tulmdb::DB> db_;
  tulmdb::ColumnFamilyRef cf_;
  uint8_t isolation_ = 1;
};

// ---------------------------------------------------------------------------------------------
// RocksDB

class RocksEngine final : public Engine {
 public:
  void open(const std::string& dir, const EngineSettings& s) override {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = rocksdb::kNoCompression;
    // For the bottommost level this value means "no separate setting", so the deepest level
    // follows `compression` above and stays uncompressed too.
    o.bottommost_compression = rocksdb::kDisableCompressionOption;
    o.write_buffer_size = s.write_buffer_bytes;
    // RocksDB counts the active memtable in this limit, hence the extra one: 20 immutable
    // memtables allowed gives 21.
    o.max_write_buffer_number = static_cast<int>(s.max_immutable_memtables) + 1;
    o.level0_file_num_compaction_trigger = static_cast<int>(s.l0_compaction_trigger);
    // tulmdb sizes level 1 and its compaction output tables by the write buffer.
    o.max_bytes_for_level_base = s.write_buffer_bytes;
    o.max_bytes_for_level_multiplier = 10;
    o.target_file_size_base = s.write_buffer_bytes;
    o.max_open_files = static_cast<int>(s.open_tables);
    // Giving the flush and compaction limits explicitly replaces the split RocksDB would otherwise
    // derive from max_background_jobs.
    o.max_background_flushes = static_cast<int>(s.flush_threads);
    // tulmdb runs one compaction at a time and merges its key ranges on that many threads.
    o.max_background_compactions = static_cast<int>(s.compaction_threads);
    o.max_subcompactions = s.compaction_threads;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = s.block_size;
    t.block_cache = rocksdb::NewLRUCache(s.block_cache_bytes);
    if (s.bloom_bits > 0) t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(s.bloom_bits));
    // The factory takes its own copy of `t`, so the block size, cache and filter have to be set
    // before this line; later changes to `t` would have no effect.
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    write_.sync = s.sync_writes;
    rocksdb::DB* db = nullptr;
    auto st = rocksdb::DB::Open(o, dir, &db);
    if (!st.ok()) die("rocksdb", st.ToString());
    db_.reset(db);
  }

  void close() override {
    if (!db_) return;
    // Closed explicitly because the destructor has no way to return an error.
    if (auto st = db_->Close(); !st.ok()) die("rocksdb", st.ToString());
    db_.reset();
  }

  void put(std::string_view key, std::string_view value) override {
    auto st = db_->Put(write_, slice(key), slice(value));
    if (!st.ok()) die("rocksdb", st.ToString());
  }

  bool get(std::string_view key, std::string* value) override {
    auto st = db_->Get(rocksdb::ReadOptions(), slice(key), value);
    if (st.IsNotFound()) return false;
    if (!st.ok()) die("rocksdb", st.ToString());
    return true;
  }

  size_t seek_next(std::string_view target, size_t nexts) override {
    // The caller owns the iterator. Freeing it at the end of each call matters, because RocksDB
    // requires iterators to be gone before the database is closed.
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    size_t n = 0;
    for (it->Seek(slice(target)); it->Valid() && n <= nexts; it->Next()) touch(*it, n);
    check(*it);
    return n;
  }

  size_t scan_forward(std::string_view from, size_t count) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    size_t n = 0;
    for (it->Seek(slice(from)); it->Valid() && n < count; it->Next()) touch(*it, n);
    check(*it);
    return n;
  }

  size_t scan_backward(std::string_view from, size_t count) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    size_t n = 0;
    for (it->SeekForPrev(slice(from)); it->Valid() && n < count; it->Prev()) touch(*it, n);
    check(*it);
    return n;
  }

  void wait_flushed() override {
    // Flush without a family argument covers the default column family, which is the one put
    // writes to.
    rocksdb::FlushOptions f;
    f.wait = true;
    if (auto st = db_->Flush(f); !st.ok()) die("rocksdb", st.ToString());
  }

  std::string shape() override {
    std::string out;
    db_->GetProperty("rocksdb.levelstats", &out);
    std::string imm;
    db_->GetProperty("rocksdb.num-immutable-mem-table", &imm);
    return out + "immutable memtables " + imm;
  }

 private:
  // Points at the caller's bytes without copying them, so the view has to outlive the library call
  // it is passed to.
  static rocksdb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }
  static void touch(const rocksdb::Iterator& it, size_t& n) {
    n += (it.key().size() + it.value().size()) > 0 ? 1 : 0;
  }
  static void check(const rocksdb::Iterator& it) {
    if (!it.status().ok()) die("rocksdb", it.status().ToString());
  }

  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions write_;
};

// ---------------------------------------------------------------------------------------------
// LevelDB: no flush or compaction thread counts, no immutable-memtable limit (it keeps one), and a
// fixed level-1 size; the rest is matched.

class LevelEngine final : public Engine {
 public:
  void open(const std::string& dir, const EngineSettings& s) override {
    // LevelDB's options take the cache and filter as raw pointers and the database does not own
    // them, so both are created first and kept as members. With zero bloom bits filter_ stays null
    // and no filter is used.
    cache_.reset(leveldb::NewLRUCache(s.block_cache_bytes));
    if (s.bloom_bits > 0) filter_.reset(leveldb::NewBloomFilterPolicy(s.bloom_bits));
    leveldb::Options o;
    o.create_if_missing = true;
    o.compression = leveldb::kNoCompression;
    o.write_buffer_size = s.write_buffer_bytes;
    o.block_cache = cache_.get();
    o.block_size = s.block_size;
    o.filter_policy = filter_.get();
    o.max_open_files = static_cast<int>(s.open_tables);
    o.max_file_size = s.write_buffer_bytes;
    write_.sync = s.sync_writes;
    leveldb::DB* db = nullptr;
    auto st = leveldb::DB::Open(o, dir, &db);
    if (!st.ok()) die("leveldb", st.ToString());
    db_.reset(db);
  }

  void close() override {
    // The database goes first, since it still uses the cache and the filter while it shuts down.
    db_.reset();
    cache_.reset();
    filter_.reset();
  }

  void put(std::string_view key, std::string_view value) override {
    auto st = db_->Put(write_, slice(key), slice(value));
    if (!st.ok()) die("leveldb", st.ToString());
  }

  bool get(std::string_view key, std::string* value) override {
    auto st = db_->Get(leveldb::ReadOptions(), slice(key), value);
    if (st.IsNotFound()) return false;
    if (!st.ok()) die("leveldb", st.ToString());
    return true;
  }

  size_t seek_next(std::string_view target, size_t nexts) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    size_t n = 0;
    for (it->Seek(slice(target)); it->Valid() && n <= nexts; it->Next()) touch(*it, n);
    check(*it);
    return n;
  }

  size_t scan_forward(std::string_view from, size_t count) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    size_t n = 0;
    for (it->Seek(slice(from)); it->Valid() && n < count; it->Next()) touch(*it, n);
    check(*it);
    return n;
  }

  size_t scan_backward(std::string_view from, size_t count) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    // No seek-for-prev: seek, then step back when the landing key is past `from`.
    it->Seek(slice(from));
    // With keys a, c, e: from = d lands on e and steps back to c; from = c stays on c; from = z
    // runs off the end and restarts at e. A `from` below a lands on a, and the step back leaves
    // the iterator invalid, so nothing is read.
    if (!it->Valid()) {
      it->SeekToLast();
    } else if (it->key().compare(slice(from)) > 0) {
      it->Prev();
    }
    size_t n = 0;
    for (; it->Valid() && n < count; it->Prev()) touch(*it, n);
    check(*it);
    return n;
  }

  void wait_flushed() override {
    // LevelDB has no flush call; compacting an empty range (below every key) writes the memtable
    // to a table first and then finds nothing to compact.
    const leveldb::Slice none("");
    db_->CompactRange(&none, &none);
  }

  std::string shape() override {
    std::string out;
    db_->GetProperty("leveldb.stats", &out);
    return out;
  }

 private:
  static leveldb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }
  static void touch(const leveldb::Iterator& it, size_t& n) {
    n += (it.key().size() + it.value().size()) > 0 ? 1 : 0;
  }
  static void check(const leveldb::Iterator& it) {
    if (!it.status().ok()) die("leveldb", it.status().ToString());
  }

  // Members are destroyed in reverse order of declaration, so db_ has to stay below cache_ and
  // filter_: it is then destroyed before them even when close was not called.
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions write_;
};

}  // namespace

// The match is exact and case-sensitive. The engine returned holds no database until its open is
// called.
std::unique_ptr<Engine> make_engine(std::string_view name) {
  if (name == "tulmdb") return std::make_unique<TulmEngine>();
  if (name == "rocksdb") return std::make_unique<RocksEngine>();
  if (name == "leveldb") return std::make_unique<LevelEngine>();
  return nullptr;
}

}  // namespace kelvarin::bench

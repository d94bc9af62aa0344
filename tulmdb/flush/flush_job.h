// What the write path hands to the flush threads, and the context every column family of one
// database shares. Column families and the unified store both send flush jobs and both are reached
// through this context, so these types sit below both of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "tulmdb/error.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

class BlockCache;
class ColumnFamily;
class Memtable;
class SstHandle;
class TableCache;
class UnifiedStore;

// A memtable waiting for its flush, with the logs that hold its records.
struct ImmMemtable {
  std::vector<std::string> wal_paths;
  std::shared_ptr<Memtable> memtable;
  // Set (under the state lock) once its table is written. Flushes of one column family run in
  // parallel, but tables enter level 0 in rotation order: a table written before those of older
  // memtables waits here until they are in. Null with `written` set: the memtable held nothing.
  bool written = false;
  std::shared_ptr<SstHandle> table;
};

// A frozen unified memtable (composite keys) waiting for its flush.
struct UnifiedImm {
  std::vector<std::string> wal_paths;
  std::shared_ptr<Memtable> memtable;
};

// The message of the flush channel: a column family's immutable memtable, or one of the unified
// store (then `cf` and `imm` are null).
struct FlushJob {
  std::shared_ptr<ColumnFamily> cf;
  std::shared_ptr<ImmMemtable> imm;
  std::shared_ptr<UnifiedImm> unified;
};

// The wall clock as nanoseconds since the Unix epoch, 0 before it.
int64_t now_nanos();

// What every column family of one database shares.
struct CfCtx {
  common::Sender<FlushJob> flush_tx;
  common::Sender<std::shared_ptr<ColumnFamily>> compact_tx;
  std::shared_ptr<TierRegistry> tiers;
  std::shared_ptr<BlockCache> block_cache;
  std::shared_ptr<TableCache> table_cache;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<std::atomic<uint64_t>> pending_flushes;
  std::shared_ptr<Poison> poison;
  std::shared_ptr<std::atomic<uint64_t>> wal_sync_count;
  std::shared_ptr<UnifiedStore> unified;
  bool read_only = false;
  // `Options::compaction_threads`.
  uint64_t compaction_threads = 0;
  // `Options::fill_cache_on_flush`.
  bool fill_cache_on_flush = false;
  // `Options::bounded_space`.
  bool bounded_space = false;
  // Every file the engine writes goes through these.
  std::shared_ptr<FileOps> file_ops = posix_file_ops();
  // The database's clock (`Options::clock`); empty: the wall clock.
  std::function<int64_t()> clock;
  // What a memtable's table may spend of its index, from the replay of the logs on (see
  // ColumnFamily::set_table_index_budget); lowered by tests only.
  uint64_t table_index_budget = kTableIndexBudget;

  // Nanoseconds since the Unix epoch, 0 before it, whichever clock is read: a time before the
  // epoch would carry a time to live's end to 0, which means never, or below it.
  int64_t now() const {
    if (!clock) return now_nanos();
    const int64_t t = clock();
    return t < 0 ? 0 : t;
  }
};

}  // namespace kelvarin::tulmdb

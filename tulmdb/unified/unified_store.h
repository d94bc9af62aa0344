// The unified layout's shared memtable and log: every column family of the database writes into
// one memtable ordered by composite key (the column family id as 8 big-endian bytes, then the user
// key) and one log series "unified-wal-{n}.log", so a commit across any number of column families
// is one frame and one memtable batch, logged and replayed all or nothing.
//
// A full memtable is frozen into a `UnifiedImm` and sent to the flush threads, which split it by
// column family (`split_by_cf`), write each part as a level-0 table of its column family and then
// remove it here (`remove_imm`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "tulmdb/config.h"
#include "tulmdb/error.h"
#include "tulmdb/flush/flush_job.h"
#include "tulmdb/flush/write_gate.h"
#include "tulmdb/iterator/child_iter.h"
#include "tulmdb/iterator/iterator.h"
#include "tulmdb/memtable/memtable.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/wal/log_chain.h"
#include "tulmdb/wal/unified_batch.h"

namespace kelvarin::tulmdb {

struct UnifiedStoreParams {
  std::string dir;  // the database directory
  SyncMode sync_mode = SyncMode::None;
  Duration sync_interval = Duration::from_millis(128);
  uint64_t write_buffer_size = 64ull << 20;
  uint64_t max_immutable_memtables = 6;
  // A read-only database opens no log: its commits reach the memtable only.
  bool no_log = false;
  common::Sender<FlushJob> flush_tx;
  std::shared_ptr<std::atomic<uint64_t>> pending_flushes;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<Poison> poison;
  std::shared_ptr<std::atomic<uint64_t>> sync_counter;
  std::shared_ptr<FileOps> file_ops = posix_file_ops();
  // What a memtable's tables may spend of their index, from the replay of the logs on (see
  // UnifiedStore::set_table_index_budget); lowered by tests only.
  uint64_t table_index_budget = kTableIndexBudget;
};

class UnifiedStore {
 public:
  struct Opened {
    std::shared_ptr<UnifiedStore> store;
    uint64_t max_replayed_seq = 0;
  };
  // Replays the existing unified logs in numeric order into a new active memtable, then starts
  // the next log (unless `no_log`). A failure to list the directory fails the open.
  static Result<Opened> open(UnifiedStoreParams params);

  UnifiedStore(const UnifiedStore&) = delete;
  UnifiedStore& operator=(const UnifiedStore&) = delete;

  // Logs every record of every group as one frame, then inserts them into the active memtable.
  // Refused with "wal unavailable" while the store has no log (a rotation failed to open the
  // next one) unless the database is read-only.
  // Records of a commit with `seqs` carry their offset in the commit; the store takes the
  // numbers once it has admitted the commit (see SeqBlock).
  Status commit(std::span<const CfRecords> groups, SeqBlock* seqs = nullptr);

  // The version with the highest sequence at or below `read_seq` among all unified memtables
  // (ties go to the newer memtable); not found when none holds the key.
  MemLookup get(uint64_t cf_id, std::string_view key, uint64_t read_seq, int64_t now) const;
  // `get` of every key in `keys` into `out` (of the same size), under one taking of the lock.
  void get_many(uint64_t cf_id, std::span<const std::string_view> keys, uint64_t read_seq,
                int64_t now, std::span<MemLookup> out) const;

  // The unified memtables as they stand: the active one, then the immutable ones newest first.
  // A read takes these before it looks at its column family's own state: a unified flush installs
  // its tables before it removes its memtable, so a reader that no longer finds the memtable here
  // is sure to find the tables.
  std::vector<std::shared_ptr<Memtable>> memtables() const;
  // `get` over memtables taken earlier with `memtables()`.
  static MemLookup get_in(const std::vector<std::shared_ptr<Memtable>>& mems, uint64_t cf_id,
                          std::string_view key, uint64_t read_seq, int64_t now);
  // `upper`: the reading iterator's upper bound (user key), which bytewise children use to leave
  // out memtable shards a forward seek finds already past it.
  std::vector<std::unique_ptr<ChildIter>> children_in(
      const std::vector<std::shared_ptr<Memtable>>& mems, uint64_t cf_id,
      const std::shared_ptr<const Comparator>& cmp, const Bound& upper = {}) const;

  // Every version of the column family (user keys), one sorted run per memtable: the active one,
  // then the immutable ones oldest first.
  std::vector<Entry> entries_for_cf(uint64_t cf_id) const;

  // Iterator children over the column family's range of every unified memtable, newest memtable
  // first. With a bytewise comparator the range is read in place; any other order needs the
  // range re-sorted, so it is copied (that range only) into one memtable with `cmp`. No child
  // for a memtable that was never given a key of the column family; children come unpositioned.
  std::vector<std::unique_ptr<ChildIter>> children_for_cf(
      uint64_t cf_id, const std::shared_ptr<const Comparator>& cmp) const;

  void rotate(bool force);
  void remove_imm(const std::shared_ptr<UnifiedImm>& imm);
  // Closes the current log. Neither flushes nor rotates.
  void close();
  // For a database open that failed: closes the log this store's open started and removes it.
  void abandon();
  // Makes every commit logged before the call durable, whatever the sync mode.
  Status sync_log();
  // Unless the database is shutting down, opens the next rotation's log ahead (the flush thread
  // calls it after each flush).
  void prepare_next_log();
  // Closes the retired logs of `paths`, whose records are in recorded tables now, without syncing
  // them; the caller deletes them next.
  void drop_flushed_logs(const std::vector<std::string>& paths);

  size_t immutable_count() const;
  std::vector<std::shared_ptr<UnifiedImm>> immutables() const;
  std::shared_ptr<Memtable> active_memtable() const;
  std::vector<std::string> wal_paths() const;
  uint64_t wal_number() const;
  // For tests: what a memtable's tables may spend of their index (kTableIndexBudget), lowered so
  // that keys which together overflow it need no gigabytes.
  void set_table_index_budget(uint64_t bytes) {
    table_index_budget_.store(bytes, std::memory_order_relaxed);
  }

 private:
  explicit UnifiedStore(UnifiedStoreParams params);
  Status admit_writer();
  void send_flush_job(std::shared_ptr<UnifiedImm> imm);

  UnifiedStoreParams p_;
  std::shared_ptr<LogChain> log_;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<UnifiedImm>> immutables_;
  std::shared_ptr<Memtable> active_;
  std::atomic<uint64_t> table_index_budget_{kTableIndexBudget};

  WriteGate gate_;
};

// The entries of a frozen unified memtable per column family id, ascending id, each group in
// internal key order with the id prefix removed. Keys shorter than 8 bytes are dropped.
std::vector<std::pair<uint64_t, std::vector<Entry>>> split_by_cf(const UnifiedImm& imm);

// The groups of split_by_cf counted instead of copied: each column family id of a frozen unified
// memtable with its number of versions, ascending id. A flush sizes each table's filter from the
// count before it streams the group with `for_each_of_cf`.
struct CfRun {
  uint64_t id = 0;
  uint64_t versions = 0;
};
std::vector<CfRun> cf_runs(const UnifiedImm& imm);

// Hands `fn` the versions of column family `id` in a frozen unified memtable, in the order of its
// split_by_cf group, as views into the memtable with the id prefix removed; stops at the first
// false `fn` returns (then false).
bool for_each_of_cf(const UnifiedImm& imm, uint64_t id,
                    const std::function<bool(const Memtable::VersionView&)>& fn);

// A child over the versions of column family `cf_id` inside a unified memtable, read in place
// (user keys shown without the prefix). Only meaningful for bytewise column families.
// Entries above `upper` (see children_in) may be left out of its forward walks.
std::unique_ptr<ChildIter> unified_range_child(std::shared_ptr<Memtable> mem, uint64_t cf_id,
                                               const Bound& upper = {});

}  // namespace kelvarin::tulmdb

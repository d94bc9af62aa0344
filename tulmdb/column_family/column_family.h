// A column family: one named key space of the engine with its own configuration, comparator,
// memtables, write-ahead log and table levels.
//
// Writes land in the active memtable through `apply_commit` (log first, then memtable). A full
// memtable rotates: it becomes immutable, a new log starts, and a flush job goes to the flush
// threads, which write it as a level-0 table (`flush_imm`). Point reads (`get`) and the conflict
// probe (`peek_seq`) look at the unified store, the active and immutable memtables, the level-0
// tables newest first and one table per deeper level, taking the newest visible version.
//
// The state lock is held only to take references: memtables, table handles and the table readers
// already open. Nothing reads a file under it. A table's reader, once opened, is pinned in its
// handle, so a read that took the handle keeps reading the table even after a compaction has
// replaced and deleted it; a table never opened before that is deleted between the lock and its
// opening has left the levels by then, and the read starts over on the new level list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "tulmdb/cache/table_cache.h"
#include "tulmdb/comparator.h"
#include "tulmdb/config.h"
#include "tulmdb/error.h"
#include "tulmdb/flush/flush_job.h"
#include "tulmdb/flush/write_gate.h"
#include "tulmdb/iterator/child_iter.h"
#include "tulmdb/iterator/iterator.h"
#include "tulmdb/memtable/memtable.h"
#include "tulmdb/memtable/record_ref.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/sst_meta.h"
#include "tulmdb/storage.h"
#include "tulmdb/wal/log_chain.h"

namespace kelvarin::tulmdb {

class Writer;

// One table file. Building a handle opens nothing; the first `reader()` opens the table through
// the table cache and pins the reader in the handle.
class SstHandle {
 public:
  SstHandle(SstMeta meta, TableRef table, std::shared_ptr<TableCache> cache)
      : meta_(std::move(meta)), table_(std::move(table)), cache_(std::move(cache)) {}

  const SstMeta& meta() const { return meta_; }
  const TableRef& table() const { return table_; }
  uint64_t size() const { return meta_.klog_bytes + meta_.vlog_bytes; }

  // The pinned reader, or null when the table has not been opened yet. Never touches a file.
  std::shared_ptr<const Reader> pinned() const;
  // The same without a reference, for a caller pinned in the reclamation epoch (epoch.h): valid
  // until that caller unpins.
  const Reader* pinned_in_epoch() const { return raw_reader_.load(std::memory_order_acquire); }
  // The pinned reader as `pinned()` gives it, for a caller pinned in the reclamation epoch: the
  // reference is taken from the reader itself, without the handle's mutex, which an iterator
  // would otherwise take once per table it is built over.
  std::shared_ptr<const Reader> pinned_ref_in_epoch() const;
  // The pinned reader, opening the table first when needed. A table opened after close() (by a
  // read that took the handle before the table was retired) serves that read only: it is neither
  // pinned nor left in a cache, where it would hold the deleted files open.
  Result<std::shared_ptr<const Reader>> reader();
  // Drops the table's reader from the table cache and from this handle, and lets the storage
  // back-end release its open files. Holders of the reader keep using it.
  void close();
  // The same file as a table of `level`, sharing the reader already pinned here: a table that a
  // compaction moves down without rewriting it.
  std::shared_ptr<SstHandle> at_level(uint32_t level) const;
  // The same file with what a merge of it would drop counted: a table loaded at open, whose
  // entries the compaction thread counted.
  std::shared_ptr<SstHandle> with_reclaimable(const Reclaimable& counted) const;

 private:
  // A handle for the same file with `meta`, sharing the reader pinned here.
  std::shared_ptr<SstHandle> same_file(SstMeta meta) const;

  SstMeta meta_;
  TableRef table_;
  std::shared_ptr<TableCache> cache_;
  mutable std::mutex mu_;
  std::shared_ptr<const Reader> reader_;
  // Set by close(): the table has left the levels and its files are being deleted.
  bool closed_ = false;
  // The same reader for point reads pinned in the reclamation epoch, which use it without taking
  // a reference or the mutex: close() hands the handle's reference to the reclaimer instead of
  // dropping it.
  std::atomic<const Reader*> raw_reader_{nullptr};
};

using SstHandleRef = std::shared_ptr<SstHandle>;

// One partition of the bottom level, as the part mover sees it.
struct BottomPart {
  std::string name;
  std::string first_key;
  // The tier all its tables are on; none when none of them names one.
  std::optional<std::string> tier;
  // The newest creation time; none when a table lacks one.
  std::optional<uint64_t> newest;
};

// The engine FNV-1a of the name: the column family's id inside the unified store.
uint64_t column_family_id(std::string_view name);

class ColumnFamily : public std::enable_shared_from_this<ColumnFamily> {
 public:
  // A new column family in `dir` (created with its parents). Its log series is opened unless the
  // database is read-only or in the unified layout (`per_family_log` false): then it has no log
  // file at all.
  static Result<std::shared_ptr<ColumnFamily>> create(std::shared_ptr<CfCtx> ctx, std::string name,
                                                      std::string dir, ColumnFamilyConfig config,
                                                      std::shared_ptr<const Comparator> cmp,
                                                      bool per_family_log);

  struct Loaded {
    std::shared_ptr<ColumnFamily> cf;
    uint64_t max_replayed_seq = 0;
  };
  // A column family from its MANIFEST record: its tables, and its logs replayed into the active
  // memtable.
  static Result<Loaded> load(std::shared_ptr<CfCtx> ctx, std::string name, std::string dir,
                             ColumnFamilyConfig config, std::shared_ptr<const Comparator> cmp,
                             const std::vector<SstMeta>& tables, bool per_family_log);

  ~ColumnFamily();
  ColumnFamily(const ColumnFamily&) = delete;
  ColumnFamily& operator=(const ColumnFamily&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  uint64_t id() const { return id_; }
  const ColumnFamilyConfig& config() const { return config_; }
  const std::shared_ptr<const Comparator>& comparator() const { return cmp_; }
  const std::shared_ptr<CfCtx>& ctx() const { return ctx_; }
  // "ColumnFamily { name: ... }"
  std::string debug() const;

  // ---- reads
  // How a read holds its sequence. A snapshot's is kept as given. A read-committed one takes no
  // snapshot and may be moved forward, to no further than what was committed when the read
  // began: a merge that ran between the taking of the sequence and the read may have dropped the
  // versions only that older sequence needed (see merged_at).
  enum class ReadAt : uint8_t { Snapshot, Committed };

  // The value of the newest version of `key` visible at `read_seq`; NotFound when there is none,
  // or when it is a tombstone or expired.
  Result<std::string> get(std::string_view key, uint64_t read_seq,
                          ReadAt at = ReadAt::Snapshot) const;
  // Point reads of `keys` at `read_seq`, answered into `out` (resized to keys.size(), in the
  // order of `keys`): each answer, error included, is what get(key, read_seq) gives. The keys are
  // sorted once and each source is visited once for all of them; inside a table, keys that fall
  // into one data block share its lookup.
  void get_many(std::span<const std::string_view> keys, uint64_t read_seq,
                std::vector<Result<std::string>>& out, ReadAt at = ReadAt::Snapshot) const;
  // The highest sequence number of any version of `key` (live, deleted or expired); 0 for none.
  Result<uint64_t> peek_seq(std::string_view key) const;
  // An iterator at `read_seq` over this column family; `own_writes` (a transaction's buffered
  // writes, all at `read_seq`) comes first and shadows committed versions of equal sequence.
  Iterator new_iterator(uint64_t read_seq, std::shared_ptr<Memtable> own_writes, Bound lower,
                        Bound upper, ReadAt at = ReadAt::Snapshot) const;

  // ---- levels
  size_t l0_len() const;
  // (number of tables, total size) per level.
  std::vector<std::pair<uint64_t, uint64_t>> level_summary() const;
  // Every table's record, level by level.
  std::vector<SstMeta> snapshot_ssts() const;
  void replace_levels(std::vector<std::vector<SstHandleRef>> levels);
  // Replaces the level list by `edit` of it, under the exclusive state lock: nothing installed
  // meanwhile (a flush's level-0 table) can be lost between reading the list and replacing it.
  // A merge passes the oldest snapshot it merged at as `merged_at` (see ReadView::merged_at).
  void edit_levels(const std::function<std::vector<std::vector<SstHandleRef>>(
                       const std::vector<std::vector<SstHandleRef>>&)>& edit,
                   uint64_t merged_at = 0);
  // Runs `view` over the level list under the shared state lock.
  void with_levels(
      const std::function<void(const std::vector<std::vector<SstHandleRef>>&)>& view) const;
  ColumnFamilyConfig effective_config() const;
  // Where compaction output of the bottom level belongs: the live partition rules, or the
  // partition function of a derived scheme.
  Result<PartitionResolver> partition_resolver_snapshot() const;
  // Whether tables of the bottom level are cut and labelled by partition: partition rules are set
  // or a partition scheme is named.
  bool partitions_bottom() const;
  std::string klog_path_for(const SstMeta& meta) const;
  SstHandleRef handle_for(const SstMeta& meta) const;

  // ---- writes
  // Logs `ops` as one frame, then inserts them into the active memtable. With `seqs`, the
  // records carry their offset in the commit: once the commit is admitted, the sequence numbers
  // are taken from `seqs` and the first is added to every record's `seq`.
  Status apply_commit(std::span<RecordRef> ops, SeqBlock* seqs = nullptr);
  // Turns a full (or, with force, any non-empty) active memtable into an immutable one, starts a
  // new log and queues a flush job.
  void rotate_memtable(bool force);
  // Writes the immutable memtable as a level-0 table numbered `file_number`. Tables enter level 0
  // in rotation order: the table goes in, and the memtable leaves the immutable list, once every
  // older immutable memtable's table is in (the flush that completes that prefix installs the
  // waiting tables of newer ones too). Returns the log paths of every memtable this call
  // installed: those whose records are now in tables of level 0. With `keep`, handed every
  // version in internal key order, the table leaves out those it refuses (the flush thread
  // leaves out what a merge above the bottom would drop at the oldest snapshot `sieved_at`, which
  // read-committed reads then move up to, as after a merge: see ReadView::merged_at).
  using KeepVersion = std::function<bool(const Memtable::VersionView&)>;
  Result<std::vector<std::string>> flush_imm(const std::shared_ptr<ImmMemtable>& imm,
                                             uint64_t file_number, const KeepVersion& keep = {},
                                             uint64_t sieved_at = 0);
  // Unless the database is shutting down, opens the next rotation's log ahead, so that the
  // rotation does not open it under the write gate (the flush thread calls it after each flush).
  void prepare_next_log();
  // Closes the retired logs of `paths`, whose records are in recorded tables now, without syncing
  // them; the caller deletes them next.
  void drop_flushed_logs(const std::vector<std::string>& paths);
  // Writes `entries` (any order) as a level-0 table.
  Status ingest_l0(std::vector<Entry> entries, uint64_t file_number);
  // Writes entries already in internal key order as a level-0 table.
  Status write_l0(const std::vector<Entry>& entries, uint64_t file_number);
  // What ingest_l0 writes for `versions` versions that `walk` hands to its argument already in
  // internal key order (stopping when that returns false), written as they come instead of from
  // a sorted copy; the views need only last until the next one. A false from `walk` other than
  // by that stop counts as no further versions.
  using VersionWalk = std::function<bool(const std::function<bool(const Memtable::VersionView&)>&)>;
  Status ingest_l0_ordered(uint64_t versions, const VersionWalk& walk, uint64_t file_number);
  // Writes entries already in internal key order as a table of level 0 without installing it;
  // null for no entries.
  Result<SstHandleRef> build_l0(const std::vector<Entry>& entries, uint64_t file_number);
  // Removes from level 0 the tables older than `age_limit` (by their klog file's modification
  // time) and then, oldest first, as many as it takes to bring level 0 to `size_limit` bytes.
  // Zero limits are no limits. The caller deletes their files and writes the MANIFEST.
  std::vector<SstHandleRef> take_fifo_victims(uint64_t size_limit, Duration age_limit);

  // ---- bottom partitions (for the part mover)
  std::vector<BottomPart> bottom_parts() const;
  std::vector<SstHandleRef> bottom_partition_handles(std::string_view partition) const;
  // Replaces the bottom-level tables that have the same file numbers as `handles` by them.
  void swap_bottom_tables(std::vector<SstHandleRef> handles);

  // Closes the log and every table at database close.
  void close_resources();
  // The same for a database open that failed after loading this column family: the log its load
  // started is removed as well.
  void abandon_resources();

  // The immutable memtables whose table is not written yet, oldest first: once no flush is in
  // flight, those whose flush failed.
  std::vector<std::shared_ptr<ImmMemtable>> unwritten_immutables() const;

  // For tests and the flush worker.
  size_t immutable_count() const;
  std::vector<std::string> wal_paths() const;
  uint64_t wal_number() const;
  std::shared_ptr<Memtable> active_memtable() const;
  // For tests: what a memtable's table may spend of its index (kTableIndexBudget), lowered so
  // that keys which together overflow it need no gigabytes.
  void set_table_index_budget(uint64_t bytes) {
    table_index_budget_.store(bytes, std::memory_order_relaxed);
  }
  uint64_t table_index_budget() const {
    return table_index_budget_.load(std::memory_order_relaxed);
  }

 private:
  struct State {
    std::vector<std::shared_ptr<ImmMemtable>> immutables;
    std::vector<std::vector<SstHandleRef>> levels;
    std::shared_ptr<Memtable> memtable;
    uint64_t merged_at = 0;  // see ReadView
  };
  // A copy of the state for point reads, published whenever the state changes. Readers find it
  // without the state lock and without touching any shared counter: they pin the reclamation
  // epoch, and a replaced copy (with the memtables and tables only it still holds) is freed once
  // no pinned reader can see it. Many threads reading one column family would otherwise queue on
  // the lock's and the handles' shared counters.
  struct ReadView {
    // The readers of one deeper level for the iterators built on this view, made once by the
    // first iterator that finds every table of the level open: iterators then share the list
    // instead of each copying a reference per table. State 0: not made yet; 1: being made;
    // 2: made; 3: the level's tables overlap, so it never will be.
    struct LevelCache {
      std::atomic<int> state{0};
      LevelReaders readers;
    };
    std::shared_ptr<Memtable> active;
    std::vector<std::shared_ptr<ImmMemtable>> immutables;  // oldest first
    std::vector<std::vector<SstHandleRef>> levels;
    std::unique_ptr<LevelCache[]> level_cache;  // one per level
    // The highest oldest snapshot any merge into these levels was made at. A version that a newer
    // one at or below it hid may be gone, so a read below it could find an older version or none
    // at all; every commit up to it was published before that merge began, so it is here.
    uint64_t merged_at = 0;
  };
  // An exclusive hold of the state lock that publishes a new read view before it lets go.
  class StateWrite {
   public:
    explicit StateWrite(ColumnFamily& cf) : cf_(cf), lock_(cf.state_mu_) {}
    ~StateWrite() { cf_.publish_view_locked(); }
    StateWrite(const StateWrite&) = delete;
    StateWrite& operator=(const StateWrite&) = delete;

   private:
    ColumnFamily& cf_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  ColumnFamily(std::shared_ptr<CfCtx> ctx, std::string name, std::string dir,
               ColumnFamilyConfig config, std::shared_ptr<const Comparator> cmp);
  // Replaces the read view with a copy of the state; the state lock is held exclusively (or the
  // column family is not shared yet).
  void publish_view_locked();
  static void delete_view(void* p);
  // Asks the sources of a point read, newest first; `sink.offer(MemLookup&&)` sees each answer.
  // A source whose versions all have sequences of at most s is passed over once
  // `sink.settled(s)` holds: it could not change the answer. Nothing else is assumed about how
  // the sources' sequences are ordered.
  template <typename Sink>
  Status visit_sources(std::string_view key, uint64_t read_seq, ReadAt at, Sink& sink) const;
  bool still_listed(const SstHandleRef& table) const;
  // The reader of a table that a point read chose on its `attempt`-th try: the one pinned for
  // this epoch, or one opened here and kept alive by `opened_here`. Null when the table was
  // replaced and deleted before it could be opened: its replacement is in the levels by now, so
  // the read starts over.
  Result<const Reader*> reader_for_read(const SstHandleRef& table, int attempt,
                                        std::shared_ptr<const Reader>& opened_here) const;
  // The shared readers of deeper level `l` of `view` (see ReadView::LevelCache); null when the
  // level has fewer than two tables, overlapping tables or a table not opened yet. The caller is
  // pinned in the reclamation epoch, as for the view itself.
  LevelReaders level_readers(const ReadView& view, size_t l) const;
  // Whether tables[from..] hold disjoint key ranges in ascending order, so that one level child
  // can walk them.
  bool disjoint_ascending(const std::vector<SstHandleRef>& tables, size_t from) const;
  // Waits at the write gate until a commit may proceed; Poisoned when the database fails while
  // it waits.
  Status admit_writer();
  void send_flush_job(std::shared_ptr<ImmMemtable> imm);
  void close_tables();
  // Writes a memtable no longer written to as a level-0 table, straight from its nodes; null for
  // an empty one; with `keep`, only the versions it takes (see flush_imm).
  Result<SstHandleRef> build_l0_from(const Memtable& mem, uint64_t file_number,
                                     const KeepVersion& keep);
  // Writes a level-0 table of `entries` versions that `feed` adds in internal key order; null
  // when `entries` is 0.
  Result<SstHandleRef> write_l0_table(uint64_t entries, uint64_t file_number,
                                      const std::function<Status(Writer&)>& feed);

  std::shared_ptr<CfCtx> ctx_;
  std::string name_;
  std::string dir_;
  ColumnFamilyConfig config_;
  mutable std::shared_mutex rules_mu_;
  std::vector<PartitionRule> partition_rules_;
  std::shared_ptr<const Comparator> cmp_;
  // Whether a table's filter may turn a point read away (see Comparator::equal_keys_share_bytes).
  bool filters_decide_;
  uint64_t id_;
  std::shared_ptr<LogChain> log_;

  mutable std::shared_mutex state_mu_;
  State state_;
  std::atomic<const ReadView*> view_{nullptr};
  std::atomic<uint64_t> table_index_budget_{kTableIndexBudget};

  WriteGate gate_;

 public:
  // Held by a compaction of this column family for its whole run, and by a part move.
  std::mutex compaction_lock;
  // Set while a compaction runs.
  std::atomic<bool> compacting{false};
  // Compactions done (FIFO: tables dropped).
  std::atomic<uint64_t> compactions{0};
  // Under compaction_lock: the source levels whose merge failed because the versions of one key
  // that snapshots keep pass what a table holds, each with the oldest snapshot it failed at. The
  // compaction passes them over, and merges the other levels that need it, until that changes.
  std::vector<std::pair<size_t, uint64_t>> held_merges;
};

using ColumnFamilyRef = std::shared_ptr<ColumnFamily>;

}  // namespace kelvarin::tulmdb

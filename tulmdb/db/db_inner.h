// The state of one open database shared by its handle, its worker threads and every open
// transaction. Private to this folder: compaction and the part mover see it as a `JobHost`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/channel.h"
#include "common/notify.h"
#include "tulmdb/brief_mutex.h"
#include "tulmdb/column_family/column_family.h"
#include "tulmdb/compaction/job_host.h"
#include "tulmdb/config.h"
#include "tulmdb/db/db.h"
#include "tulmdb/error.h"
#include "tulmdb/manifest/manifest.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

class UnifiedStore;
class DbInner;

// The open transactions of one database, counted without a shared reference each.
//
// A transaction may outlive every handle of its database, so the state must stay alive for it.
// With a shared pointer per transaction every begin and every end wrote one counter, and with 8
// threads of point reads moving that cache line between cores took over a quarter of a miss.
// Here each thread counts the transactions it begins in a stripe of its own (a transaction ends
// by uncounting the stripe it was counted in, on whatever thread). When the last handle goes it
// leaves its reference here and marks every stripe, taking the count of each in the same atomic
// step; an end that finds its stripe marked was in that count, and the last such end lets the
// reference go. An end that finds no mark touches nothing more, so the state is never freed
// under an end still reading it.
class TxnRefs {
 public:
  // Counts a transaction begun on the calling thread; the answer is the stripe to uncount.
  uint32_t take();
  // Uncounts a transaction counted in `stripe`.
  void drop(uint32_t stripe);
  // Called once, when the last handle goes, with that handle's reference: kept until no
  // transaction is counted.
  void outlive_handles(std::shared_ptr<DbInner> self);
  // Transactions counted now.
  uint64_t live() const;

 private:
  void release();

  static constexpr uint32_t kStripes = 16;
  static constexpr uint64_t kMarked = uint64_t{1} << 63;
  // Two lines each: the adjacent-line prefetch pairs lines.
  struct alignas(128) Stripe {
    std::atomic<uint64_t> n{0};
  };
  std::array<Stripe, kStripes> stripes_;
  // Once the handles are gone: the transactions counted when the stripes were marked, less those
  // that have ended since (it may dip below zero before that count is added).
  std::atomic<int64_t> after_handles_{0};
  std::shared_ptr<DbInner> keep_;
};

class DbInner final : public JobHost {
 public:
  Options options;
  std::string path;
  std::shared_ptr<FileOps> file_ops;
  std::shared_ptr<CfCtx> ctx;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<std::atomic<uint64_t>> handle_count;
  std::shared_ptr<std::atomic<bool>> worker_stop;
  std::shared_ptr<std::atomic<uint64_t>> pending_flushes;
  // Notified when a flush job leaves no job pending (`DB::close` waits for it).
  common::Notify flushes_idle;
  // Notified whenever a unified memtable's flush job ends (a newer one may wait for an older one).
  common::Notify unified_flushed;
  std::shared_ptr<Poison> poison;
  std::shared_ptr<std::atomic<uint64_t>> wal_sync_count;
  std::shared_ptr<UnifiedStore> unified;
  // Unique per open database in this process: the key of per-thread commit floors, which must not
  // carry over to a later database that happens to reuse this object's address.
  uint64_t identity = 0;

  TxnRefs txn_refs;

  mutable std::shared_mutex cfs_mu;
  std::unordered_map<std::string, ColumnFamilyRef> cfs;
  mutable std::shared_mutex cfs_by_id_mu;
  std::unordered_map<uint64_t, ColumnFamilyRef> cfs_by_id;

  std::atomic<uint64_t> next_seq{1};
  std::atomic<uint64_t> visible_seq{0};
  std::atomic<uint64_t> next_file{1};

  std::mutex workers_mu;
  std::vector<std::thread> workers;
  // Handed to the flush threads and the compaction thread when they start.
  common::Receiver<FlushJob> flush_rx;
  common::Receiver<ColumnFamilyRef> compact_rx;

  std::mutex lock_mu;
  int lock_fd = -1;

  // Taken by a change of layout (at open only). Every transaction reads the layout when it begins,
  // so the read takes no lock: with one mutex, 8 threads of point reads spent a sixth of their
  // time queueing on it.
  std::mutex layout_mu;
  std::atomic<WalLayout> wal_layout{WalLayout::PerColumnFamily};

  // Families made but not yet in a written MANIFEST (guarded by cfs_mu): they are in `cfs`, so
  // the MANIFEST write takes them, but no caller finds them by name before that write is done.
  // A commit to a family the disk does not know yet would be acknowledged and then lost, with the
  // family, at a crash.
  std::unordered_set<std::string> unsaved_cfs;
  std::mutex manifest_mu;
  // Flushed logs whose deletion failed (guarded by manifest_mu).
  std::vector<std::string> stale_logs;
  // Logs of flushes whose MANIFEST write failed (guarded by manifest_mu): their tables are in the
  // levels, so the next MANIFEST written records them, and the logs go once it is.
  std::vector<std::string> unrecorded_logs;
  // Held by commits at isolation levels 3 and above from their conflict check to their publish.
  std::mutex commit_lock;

  bool read_only() const { return options.read_only; }
  WalLayout layout() const { return wal_layout.load(std::memory_order_acquire); }

  // Records [start, end) as finished and advances `visible_seq` over every contiguous range.
  void publish_range(uint64_t start, uint64_t end);
  uint64_t acquire_snapshot(uint64_t seq);
  // Registers a snapshot at the visible sequence, read under the registry's lock, and returns it.
  // Reading the sequence first and registering it afterwards could register a snapshot below an
  // oldest_snapshot answered in between, which a compaction may already be acting on.
  uint64_t acquire_visible_snapshot();
  void release_snapshot(uint64_t seq);
  // The smallest pinned snapshot, or `visible_seq` when none is pinned.
  uint64_t oldest_snapshot() const override;
  // Raises the sequence state so that `m` is visible and the next commit starts above it.
  void raise_seq(uint64_t m);
  // Deletes a table file; failures (a missing file included) are ignored.
  void remove_sst_file(const std::string& path) const override;
  // Writes the MANIFEST from the live state; a failure poisons the database. Logs a flush could
  // not delete (see persist_manifest_and_drop_logs) are deleted first: no MANIFEST is written
  // while one is left, and a deletion that fails again poisons the database as a failed write
  // does.
  Status persist_manifest() override;
  // For a flush whose tables hold every record of the logs `paths`: writes the MANIFEST and, if
  // that succeeded, closes the logs with `close_logs` and deletes them before any later MANIFEST
  // can be written. A later MANIFEST may no longer record what such a log holds (a compaction may
  // have merged a deletion with the versions it hides), and a log left beside it would bring
  // those versions back at the next open. A log that cannot be deleted is kept for the next
  // write of the MANIFEST to try again. When the write fails, the logs stay, and are deleted
  // once a later write, which records the flush's tables, succeeds.
  Status persist_manifest_and_drop_logs(const std::vector<std::string>& paths,
                                        const std::function<void()>& close_logs);
  ColumnFamilyRef cf_by_id(uint64_t id) const;
  // One pass of the part mover over every column family with tier rules: moves each bottom part
  // whose tier rule names another tier and whose newest table is older than the rule's age.
  // Returns the number of parts moved.
  Result<uint64_t> run_part_mover();
  // Moves every table of one bottom partition to the tier `target`: copies, records the new tier
  // in the MANIFEST, then deletes the old copies.
  Status relocate_part(const ColumnFamilyRef& cf, std::string_view partition,
                       std::string_view target);
  std::vector<ColumnFamilyRef> column_families() const override;
  const CfCtx& context() const override { return *ctx; }
  uint64_t next_file_number() override { return next_file.fetch_add(1, std::memory_order_acq_rel); }

 private:
  // Taken by every commit for a few instructions (see brief_mutex.h).
  BriefMutex publish_mu_;
  std::map<uint64_t, uint64_t> finished_;
  uint64_t next_expected_ = 1;
  mutable std::mutex snap_mu_;
  std::map<uint64_t, uint64_t> snapshots_;

  // persist_manifest with manifest_mu held.
  Status persist_manifest_locked();

  friend class DB;
};

}  // namespace kelvarin::tulmdb

// Compaction of a live column family: which level to merge, the merge itself over the column
// family's tables, and the publication of its result (new level list, MANIFEST, then the inputs'
// files deleted). FIFO column families are never merged: their oldest level-0 tables are dropped.
//
// The compaction thread is the only caller in the engine; tests call `run` directly to force a
// pass.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tulmdb/column_family/column_family.h"
#include "tulmdb/compaction/job_host.h"
#include "tulmdb/error.h"

namespace kelvarin::tulmdb::compaction {

// Compacts `cf` until no level needs it (FIFO: drops the victims of its age and size limits).
// With `settled` (the compaction thread asks for it once writes have settled) level 0 is also
// merged down once, whatever its table count, and the levels below it are also held to the
// limits `bounded_space` sets (`space_limit`), merges that are held excepted: the shape a quiet
// database keeps then holds no level-0 table over older versions of its keys, and above the
// bottom no more than about a multiplier's share of it per level, without the sooner merges
// that bound the space during a load. Holds the column family's compaction lock throughout. A
// failed MANIFEST write has poisoned the database by the time it is returned.
Status run(JobHost& db, const ColumnFamilyRef& cf, bool settled = false);

// Merges level s, every level between s and t, and the overlapping tables of level t into new
// tables of level t and publishes them. Inputs that share no user key (a sequential load's tables)
// are moved to level t as they are instead. The caller holds the compaction lock.
Status compact_into(JobHost& db, const ColumnFamilyRef& cf, size_t s, size_t t);

// Whether `cf` has a table below level 0 that a merge on its own would now rid of enough
// versions no reader needs (see `worth_reclaiming`): a snapshot let go, or versions expiring,
// can make it so without any flush that would ask for a compaction.
bool reclaim_due(JobHost& db, const ColumnFamily& cf);

// Whether `run` with `settled` would merge something in `cf` that it would not merge otherwise:
// the family is not FIFO, and level 0 holds a table or a level below it is over its space limit,
// its merge not held at the present oldest snapshot. Takes the compaction lock for a moment.
bool settle_due(JobHost& db, ColumnFamily& cf);

// Merges `table`, a table of `level` (1 or deeper), on its own into new tables of that level,
// dropping what no snapshot needs any more (at the bottom, tombstones and expired versions too),
// and publishes them; nothing when it is no longer there. The caller holds the compaction lock.
Status reclaim_table(JobHost& db, const ColumnFamilyRef& cf, size_t level,
                     const SstHandleRef& table);

// What a merge of the table on its own would drop, counted from its entries as the table writer
// counts them (values in the vlog file are not read).
Result<Reclaimable> count_reclaimable(const std::shared_ptr<const Reader>& table,
                                      const Comparator& cmp);

// Counts the tables of level 1 or deeper that have no reclaimable record (ones loaded at open,
// whose MANIFEST record has no room for it), the deepest first, and gives each the record once
// all of it is counted; tables on a storage tier, which are never merged on their own, are left.
// A table is read a slice at a time, so that the compaction thread, whose quiet moments do this,
// answers a compaction asked for meanwhile after one slice rather than after the whole table.
class LoadedCounter {
 public:
  // Blocks of a table read by one step.
  static constexpr uint64_t kSliceBlocks = 64;

  LoadedCounter();
  ~LoadedCounter();
  LoadedCounter(const LoadedCounter&) = delete;
  LoadedCounter& operator=(const LoadedCounter&) = delete;

  // Counts one slice of the table in progress, or else of the first uncounted table of the
  // first of `families` that has one; false when there was none. The compaction lock is taken
  // only to put the counted table's new handle in place.
  bool step(const std::vector<ColumnFamilyRef>& families, uint64_t slice_blocks = kSliceBlocks);
  // Whether a table is counted part way.
  bool counting() const { return progress_ != nullptr; }

 private:
  struct Progress;
  std::unique_ptr<Progress> progress_;
};

// How many key ranges a compaction of `input_bytes` is merged in at once: one per `part_bytes`
// (a part is at least one output table's worth), at most `threads`; `threads` 0 means half the
// cores, at most 4.
size_t subcompaction_parts(uint64_t input_bytes, uint64_t part_bytes, uint64_t threads = 0);

// Deletes a table's klog file and its vlog file (a missing one is normal), ignoring failures.
void remove_table_files(const JobHost& db, const ColumnFamily& cf, const SstMeta& meta);

}  // namespace kelvarin::tulmdb::compaction

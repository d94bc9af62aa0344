// Compaction's merge: input iterators in, the versions still worth keeping out, written as new
// tables of the target level.
//
// Which versions survive (`VersionSieve`), given the oldest live snapshot S:
// - every version above S survives: some reader may still need it;
// - of the versions at or below S, only the newest survives; it hides everything older from every
//   live reader, so those older versions go;
// - when the output is bottommost, that newest version at or below S goes too if it is a
//   tombstone or has expired, since nothing older is left anywhere for it to hide.
// An expired version above S is kept like any other: dropping it would let an older version of
// the key reappear at the newest read.
//
// Outputs are cut only where the user key changes, so that all versions of one key stay in one
// table of the level: a point read consults one table per level below level 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/config.h"
#include "tulmdb/error.h"
#include "tulmdb/iterator/child_iter.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/sst_meta.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb::compaction {

// The keep-or-drop decision for versions handed over in internal key order. Versions belong to
// one key when the column family's comparator calls their keys equal, as every read takes them
// (a case-insensitive family's "K" and "k" are one key); null or bytewise: equal bytes.
class VersionSieve {
 public:
  VersionSieve(uint64_t oldest_snapshot, bool bottommost, int64_t now,
               const Comparator* cmp = nullptr)
      : oldest_snapshot_(oldest_snapshot),
        bottommost_(bottommost),
        now_(now),
        cmp_(cmp != nullptr && !cmp->is_bytewise() ? cmp : nullptr) {}

  // Whether the version survives. Versions must arrive in internal key order.
  bool keep(std::string_view user_key, uint64_t seq, bool tombstone, int64_t expire_at);

 private:
  uint64_t oldest_snapshot_;
  bool bottommost_;
  int64_t now_;
  const Comparator* cmp_;
  std::string prev_key_;
  bool have_prev_ = false;
  // The current key already had its newest version at or below the oldest snapshot.
  bool settled_ = false;
};

struct MergeParams {
  std::shared_ptr<const Comparator> comparator;  // null: bytewise
  // The smallest registered snapshot, or the visible sequence when none is registered.
  uint64_t oldest_snapshot = 0;
  // True only when nothing older than the inputs can exist anywhere else: no deeper level holds a
  // table, and (the caller's duty) no memtable still waiting for its flush may hold versions of
  // these keys older than the inputs. With such memtables pending, pass false, or a dropped
  // tombstone would let their older versions reappear once they are flushed.
  bool bottommost = false;
  // Nanoseconds since the Unix epoch; expiry is judged against it.
  int64_t now = 0;
  uint32_t target_level = 1;
  // The column family directory; outputs are "{dir}/{file}.klog".
  std::string dir;
  // Codecs, filter and value-log settings, the output size (`write_buffer_size`).
  ColumnFamilyConfig config;
  // Bottommost outputs only: cut and label tables by partition.
  std::optional<PartitionResolver> partitions;
  // Creation time given to every output.
  std::optional<uint64_t> created_ns;
  // Hands out a new table file number per output.
  std::function<uint64_t()> next_file;
  // Null: the real file system.
  std::shared_ptr<FileOps> file_ops;
  // A sizing hint for the writer, e.g. the inputs' total entries; each output's filter is sized
  // from the keys it really holds when it is finished.
  uint64_t expected_keys = 0;
  // What one output may spend of its index (see table_index_charge): an output is also cut where
  // the next key's charge would pass it. Lowered only by tests.
  uint64_t table_index_budget = kTableIndexBudget;
};

// A stretch of user keys: from `begin` (included) up to `end` (excluded); an absent end is open.
struct KeyRange {
  std::optional<std::string> begin;
  std::optional<std::string> end;
};

// Merges the inputs (each positioned by this call) into finished, synced tables of the target
// level and returns their records, in key order. Only versions whose user key lies in `range`
// are merged. A read error of any input, a failed value read or a writer error ends the merge
// with that error; outputs finished before it stay on disk, unreferenced.
Result<std::vector<SstMeta>> merge_inputs(std::vector<std::unique_ptr<ChildIter>> inputs,
                                          const MergeParams& params, const KeyRange& range = {});

// Up to parts - 1 ascending user keys that cut the tables' keys into parts of about equal size,
// chosen from the tables' block index (each index key is a block's last key, so a part holds
// whole blocks' worth of data). Fewer, or none, when the tables hold too few distinct keys.
std::vector<std::string> split_keys(const std::vector<std::shared_ptr<const Reader>>& tables,
                                    const Comparator& cmp, size_t parts);

// The merge of the key ranges that `bounds` (ascending) cut, one merge per range running on its
// own thread over inputs from `make_inputs`, which each range calls once. Every version of a user
// key falls in one range, so the result keeps every version the whole merge would keep; only the
// outputs are cut at the bounds as well. The outputs in key order, or the first range's error (in
// range order); an exception of any range is rethrown once every range is done.
Result<std::vector<SstMeta>> merge_ranges(
    const std::function<std::vector<std::unique_ptr<ChildIter>>()>& make_inputs,
    const std::vector<std::string>& bounds, const MergeParams& params);

}  // namespace kelvarin::tulmdb::compaction

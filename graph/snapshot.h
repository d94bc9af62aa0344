// Shard snapshots: the complete replicated state of one shard as one compressed stream of rows.
//
// The stream carries the 27 families that are replicated state (`kDataFamilies[i].in_snapshot`),
// in index order, each with the shard's rows in key order, all from one transaction snapshot. The
// seven excluded families are node-local or derived from the others; an import empties them for
// the shard so that their owners rebuild them from the imported rows.
//
// An import is not one transaction: it deletes the shard's rows, puts the stream's rows in
// transactions of 10,000 (fewer when their bytes reach `kImportBatchBytes`) and deletes the derived rows, each step committed on its own. So that a
// crash part way never leaves a shard that looks complete, the import first writes the shard's
// install flag (`s_meta` tag 0x02) and removes it only after its last commit; the flag shares the
// store's one log with the import's writes, so any of them that survives a crash has the flag
// before it. `is_installing` tells the raft host that an import did not finish and must run again.
// A failed import likewise leaves the flag set.
//
// Imports assume that nothing else writes the shard's replicated rows meanwhile; they take no lock
// of their own. The node's readers and index upkeep do keep writing its node-local rows, which
// imports and the deletions delete: a commit that meets such a write is made again from a fresh
// snapshot, and after three such meetings without the write-write check, so that every row the
// install saw ends as the image has it whatever those writers did. A deletion clears the rows
// that one snapshot of each family shows; a row such a writer adds after it is that writer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "graph/snapshot_error.h"

namespace kelvarin::storage {
class Store;
}

namespace kelvarin::graph::snapshot {

// Rows per transaction of the importers and of the deletions they run.
inline constexpr size_t kImportBatch = 10'000;
// Bytes (keys and values) of the puts an import holds for one transaction: rows can be a mebibyte
// or more each, so a count alone would let one commit hold gigabytes. A transaction commits once
// its puts reach this many bytes, so it holds less than this plus one row.
inline constexpr size_t kImportBatchBytes = 32ull << 20;
// The `s_meta` tag of the install flag; any value, its presence is what counts.
inline constexpr uint8_t kInstallFlagTag = 0x02;

// Told the number of puts after each commit of an import's puts (tests watch the steps with it).
// Passed as `committing`, told the number of rows just before every commit of an import or a
// deletion, each try included (tests write beside them with it).
using CommitObserver = std::function<void(uint64_t puts)>;

// Writes the shard's stream to a file created (or truncated) at `path` and synced to disk;
// returns the file's size. A failure leaves the partly written file for the caller to discard.
SnapshotResult<uint64_t> spool_shard_to_file(const storage::Store& store, uint32_t shard,
                                             const std::string& path);
// The same stream in memory.
SnapshotResult<std::string> export_shard(const storage::Store& store, uint32_t shard);

// Replaces the shard's carried rows with those of the stream read from `fd` to its end (the
// descriptor is closed in every case), then empties the shard's excluded families. The node's own
// outbox drain watermark stays as it was, and the stream's is read past.
SnapshotStatus import_shard_streaming(const storage::Store& store, uint32_t shard, int fd,
                                      const CommitObserver& on_commit = {},
                                      const CommitObserver& committing = {});
// The same from a stream held in memory.
SnapshotStatus import_shard(const storage::Store& store, uint32_t shard, std::string_view stream,
                            const CommitObserver& on_commit = {},
                            const CommitObserver& committing = {});

// Deletes the shard's rows of every carried family (the install flag and the outbox drain
// watermark, this node's own `s_meta` rows, excepted), at most
// max(batch, 1) rows per transaction. Rows of other shards are never touched.
SnapshotStatus delete_shard(const storage::Store& store, uint32_t shard, size_t batch,
                            const CommitObserver& committing = {});
// The same over the seven excluded families.
SnapshotStatus delete_excluded_derived(const storage::Store& store, uint32_t shard, size_t batch,
                                       const CommitObserver& committing = {});

// Whether the shard's install flag is set: an import began and has not finished.
SnapshotResult<bool> is_installing(const storage::Store& store, uint32_t shard);

}  // namespace kelvarin::graph::snapshot

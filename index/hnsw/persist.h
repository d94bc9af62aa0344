// Node-local persistence of the vector indexes: writing an index's rows to `v_hnsw`, loading them
// back, folding the vector log written after them, and the cold build from the stored vectors.
//
// Every row of a (shard, kind) is stamped by the header's watermark, the applied raft index the
// rows reflect. A load gives the index as of that watermark; `replay` brings it forward with the
// `v_log` entries above it. Current ids read their vectors from `v_vec`, so the persisted rows
// never duplicate replicated vectors; a tombstoned current id keeps its vector in `v_hnsw`, since
// its `v_vec` row is gone once the vector was deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "index/hnsw/persist_rows.h"

namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
class WalStripePin;
}  // namespace kelvarin::tulmdb

namespace kelvarin::index::hnsw {

// Pins the calling thread's commits of a shard's `v_hnsw` rows to the stripe of the store's log
// that the shard's applied batches go to, while it lives. A persisted graph stamped with an
// applied index, or the removal of a refused one, must not outlive a power loss that takes the
// batches before it: on another stripe, synced on its own, it could. In one stripe a power loss
// keeps a prefix, so a persisted graph that survives finds every batch it reflects.
tulmdb::WalStripePin persist_commit_order(uint32_t shard);

// s_meta tag of the shard's applied raft index (u64 little-endian).
inline constexpr uint8_t kAppliedIndexTag = 0x00;

// The shard's applied index in the caller's transaction: 0 when the row is missing.
PersistResult<uint64_t> read_applied_index(tulmdb::Txn& txn, const storage::Store& store,
                                           uint32_t shard);

// Puts (or deletes) the node, vector and links rows of one dense id in the caller's transaction.
// Returns the number of rows put.
PersistResult<uint64_t> write_node_rows(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, uint8_t kind, const Hnsw& index,
                                        uint32_t id);

// Lets the caller of a persist refuse its commit, or order it against other writers of the
// shard: called right before the commit, which runs while the returned lock is held. A lock that
// owns nothing refuses the commit; the persist then writes nothing, leaves the index as it was
// and reports 0 rows.
using PersistAdmit = std::function<std::unique_lock<std::mutex>()>;

// Replaces every stored row of the kind with the whole index at `applied`. Clears the index's
// dirty set and pending full-persist flag on success; returns the rows put, header included.
PersistResult<uint64_t> persist_full(const storage::Store& store, uint32_t shard, uint8_t kind,
                                     Hnsw& index, uint64_t applied, const PersistAdmit& admit = {});
// Writes a new header and the rows of the dirty ids only (a full persist when none is stored yet
// or one is pending). Clears the dirty set on success.
PersistResult<uint64_t> persist_incremental(const storage::Store& store, uint32_t shard,
                                            uint8_t kind, Hnsw& index, uint64_t applied,
                                            const PersistAdmit& admit = {});

// The stored index and its watermark; without a stored header, the cold build at the shard's
// applied index.
PersistResult<std::pair<Hnsw, uint64_t>> load(const storage::Store& store, uint32_t shard,
                                              uint8_t kind);

// Folds the kind's `v_log` operations above `watermark` into the index, in log order.
PersistResult<void> replay(Hnsw& index, const storage::Store& store, uint32_t shard, uint8_t kind,
                           uint64_t watermark);

// A fresh index of every stored vector of the kind, inserted in key order from the generator's
// first state, so replicas with the same vectors build the same graph. Every id is dirty.
// A stored vector the index can never take (not whole floats, empty, another dimension) is left
// out with a diagnostic line and counted in `skipped`, so that one bad row cannot fail every
// rebuild and hydration of the kind.
PersistResult<Hnsw> bulk_build_from_vvec(const storage::Store& store, uint32_t shard, uint8_t kind,
                                         uint64_t* skipped = nullptr);

}  // namespace kelvarin::index::hnsw

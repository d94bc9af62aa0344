// Administrative wipes: `WipeGroup` flushes one group namespace (or every group on the shard) and
// `WipeData` one data category, optionally scoped to a group.
//
// A wipe expands on every replica into the same key-ordered bounded scans, record deletes and
// streaming prefix deletes over what the batch's transaction sees, so every replica removes the
// same rows. Raft bookkeeping (`s_meta`, `s_outbox`, `s_dedup`, `m_state`), delegations and the
// Pack inventory are never touched. A `WipeData` of a Pack cleanup batch goes to
// `pack_cleanup.h` instead.
//
// Two things beyond the bare rows: the enrichment pending row of every checkpoint a wipe removes
// goes with the checkpoint (a pending row without its checkpoint would keep a session's frontier
// pointing at nothing), and a whole-shard wipe, which sweeps `v_vec`, `v_log` and `v_hnsw` without
// logging tombstones, marks the batch so that the shard's in-memory vector index is rebuilt before
// the batch is reported applied (`ApplyContext::vectors_swept`). A wipe of a group or of vectors,
// or a Pack cleanup, that removes more vectors than the batch's log can number does the same once
// the numbers run out, dropping the shard's persisted vector graphs with the removals it could
// not log.
#pragma once

#include <cstdint>
#include <string_view>

#include "graph/apply/frame.h"
#include "graph/error.h"

namespace kelvarin::v1 {
class WipeData;
}

namespace kelvarin::graph::apply {

// Arm `wipe_group`: an empty group wipes the whole shard, any other runs `wipe_one_group`.
GraphStatus wipe_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                       std::string_view group_id, ApplyContext& ctx);
GraphStatus wipe_one_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           std::string_view group_id, ApplyContext& ctx);
// Arm `wipe_data`, with the batch's write origin in `ctx`.
GraphStatus wipe_data(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                      const v1::WipeData& wipe, ApplyContext& ctx);

}  // namespace kelvarin::graph::apply

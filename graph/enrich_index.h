// The enrichment pending index: one empty `enrich_pending` row per episode whose checkpoint is
// not yet terminal, keyed by group hash, session and seq, so that the oldest unfinished episode of
// every session (the frontier) and the number still waiting (the backlog) are found by visiting
// each session once instead of decoding every checkpoint.
//
// The apply path keeps it in step inside the transaction that writes a checkpoint; the engine
// rebuilds it from `enrichment` when it opens a store or installs a snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/store.h"
#include "types/uuid16.h"

namespace kelvarin::graph {

struct PendingFrontier {
  std::string group_id;
  std::string session_uuid;
  v1::EnrichCheckpoint checkpoint;
  types::Uuid16 episode;
  uint64_t seq = 0;
};

struct PendingBacklog {
  std::string group_id;
  std::string session_uuid;
  uint64_t count = 0;  // pending rows of the session, capped
};

namespace enrich_index {

// The 64-bit FNV-1a hash of the group id (the empty id hashes to the offset basis).
uint64_t group_hash(std::string_view group_id);
// Whether a checkpoint in this state keeps a pending row (every state but ENRICHED and FAILED).
bool is_pending(v1::EnrichState state);
// The pending row of a checkpoint.
std::string pending_key(uint32_t shard, const types::Uuid16& episode,
                        const v1::EnrichCheckpoint& checkpoint);

// Puts or deletes the checkpoint's row in the caller's (apply) transaction.
GraphStatus maintain_pending_in_txn(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const types::Uuid16& episode,
                                    const v1::EnrichCheckpoint& checkpoint);

GraphResult<std::optional<v1::EnrichCheckpoint>> read_checkpoint(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard,
                                                                 const types::Uuid16& episode);

// The oldest pending episode of every session, by group hash then session. A group filter admits
// the checkpoints of every group whose id begins with it.
GraphResult<std::vector<PendingFrontier>> pending_frontier(
    const storage::Store& store, uint32_t shard, std::optional<std::string_view> group_filter);

// One frontier step: appends the episode's entry unless its checkpoint is gone or of a group
// whose id does not begin with the filter.
GraphStatus push_frontier(std::vector<PendingFrontier>& out, tulmdb::Txn& txn,
                          const storage::Store& store, uint32_t shard, const types::Uuid16& episode,
                          uint64_t seq, std::optional<std::string_view> group_filter);

// The number of pending episodes of every session, each counted up to max(cap, 1).
GraphResult<std::vector<PendingBacklog>> pending_backlog(
    const storage::Store& store, uint32_t shard, std::optional<std::string_view> group_filter,
    uint64_t cap);

// Replaces the shard's index with one built from its checkpoints, in one commit; returns the
// number of rows written.
GraphResult<uint64_t> rebuild_pending(const storage::Store& store, uint32_t shard);

}  // namespace enrich_index

}  // namespace kelvarin::graph

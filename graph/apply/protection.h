// The protection of Pack records: an ordinary batch (write origin 0) never creates, changes or
// deletes a node or edge tagged with a Pack `AclTag`, nor what hangs on one (its vectors, tier,
// hebbian weight, an incident Pack edge that a detaching delete, merge or wipe would remove, or a
// record sharing its uuid).
//
// One walker decides, per effect, whether it touches a Pack record. It runs before proposal
// (`preflight_normal_batch`, against a fresh read transaction) and as the first step of every
// effect in the apply body (with the batch's own origin, budget and mirror depth), so a batch that
// reached the log without a preflight is refused alike on every replica. On its way it checks the
// effect's shape and the incidence rows the mutation will rely on; those failures are reported for
// every origin. Only the final verdict depends on the origin. Every read is charged to the budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "graph/apply/budget.h"
#include "graph/error.h"
#include "types/uuid16.h"

namespace kelvarin::v1 {
class EffectsBatch;
class Effect;
class EdgeRecord;
class NodeRecord;
}  // namespace kelvarin::v1
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

// A stored node row as a writer read it: the bytes of its `g_node` row at the store's
// snapshot `snapshot`.
struct KnownStoredNode {
  types::Uuid16 uuid;
  uint64_t snapshot = 0;
  std::string bytes;
};

// Stored rows the batch's writer has already read, so that the pre-flight need not read them
// again. A row is used only where the pre-flight reads at the same snapshot, where reading it
// again would give the same bytes, and is judged and charged exactly as that read would be; a row
// of another snapshot is read afresh. The engine's write path gives the rows of the nodes its
// script changed; every other proposer gives none, and the apply body reads every row itself.
struct PreflightKnown {
  // Sorted by uuid, one row per uuid; used for the batch's node puts outside any mirror.
  std::span<const KnownStoredNode> nodes;
};

// Shard, origin, the walker over every effect against committed state, the batch's interned-name
// assignments against the stored names (`SchemaRegistry::check_interned`), then what the batch
// leaves of the graph as a whole (`check_batch_graph_outcome`); writes nothing.
GraphStatus preflight_normal_batch(const storage::Store& store, uint32_t shard,
                                   const v1::EffectsBatch& batch, const PreflightKnown& known = {});

// The walker for one effect at a mirror depth (the envelopes already unwrapped by the caller).
// `stored_node`, when given and the effect is a node put outside any mirror, receives the stored
// node the walker read for it (none when absent) once the walk passes: the put that follows in
// the same transaction, with nothing written in between, would read and decode exactly that. The
// walker reads into it directly; after a refusal it holds nothing the caller may use.
GraphStatus authorize_graph_mutation_at_depth(tulmdb::Txn& txn, const storage::Store& store,
                                              uint32_t shard, const v1::Effect& effect,
                                              int32_t origin, AuthorizationBudget& budget,
                                              uint64_t depth,
                                              std::optional<v1::NodeRecord>* stored_node = nullptr);

// Whether the record's canonical encoding would exceed `kMaxRecordBytes`: the apply refuses such
// a put ("node exceeds maximum encoded size"), and a writer checks it before proposing.
bool exceeds_record_limit(const v1::NodeRecord& node);
bool exceeds_record_limit(const v1::EdgeRecord& edge);

// Record tests: absent records are not Pack.
GraphResult<bool> node_is_pack(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, AuthorizationBudget& budget);
GraphResult<bool> edge_is_pack(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, AuthorizationBudget& budget);
GraphResult<bool> uuid_is_pack(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, AuthorizationBudget& budget);
GraphResult<bool> node_is_in_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                   const types::Uuid16& uuid, std::string_view group,
                                   AuthorizationBudget& budget);

// Walkers: true when the mutation would touch a Pack record. An empty group is the whole shard.
GraphResult<bool> deleted_edge_touches_pack(tulmdb::Txn& txn, const storage::Store& store,
                                            uint32_t shard, const types::Uuid16& edge,
                                            AuthorizationBudget& budget);
GraphResult<bool> detached_node_touches_pack(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const types::Uuid16& node,
                                             AuthorizationBudget& budget);
GraphResult<bool> vector_scope_contains_pack(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, std::string_view group,
                                             AuthorizationBudget& budget);
GraphResult<bool> graph_wipe_scope_touches_pack(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard, std::string_view group,
                                                AuthorizationBudget& budget);

}  // namespace kelvarin::graph::apply

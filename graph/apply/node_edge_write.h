// The graph-record puts: `put_node` and `put_edge` (also for an edge landing from another shard),
// and the outbound mirror that parks an effect for another shard in the outbox.
//
// A put writes the record and keeps every row derived from it exact in the same transaction:
// range index, label index, BM25 postings, adjacency, edge incidence rows and endpoint summaries,
// the edge's lifecycle history, the episode reference index, Pack rows, the group's coherence
// counters, and for a cross-shard edge the inverse mirror. Re-putting an existing record replaces
// exactly the derived rows that differ between the stored and the new version.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/apply/budget.h"
#include "graph/apply/index_hooks.h"
#include "graph/error.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}
namespace kelvarin::v1 {
class NodeRecord;
class EdgeRecord;
class MirrorOut;
}  // namespace kelvarin::v1
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

// `s_meta` tag of the next outbox sequence (u64 little-endian).
inline constexpr uint8_t kOutboxSeqTag = 0x03;

// The coherence counters of the groups a batch creates nodes in, held in memory between a group's
// first and last creation in the batch: read through the transaction at the first, written at its
// first change as without them, and written again with their last value by `flush`. A commit keeps
// the last write of each key at the place of its first, so the stored rows are the same as with a
// write at every creation. Nothing else may read or write these rows through the transaction
// between a change and the next `flush`, which also forgets every group.
class HeldCoherence {
 public:
  HeldCoherence();
  ~HeldCoherence();
  HeldCoherence(const HeldCoherence&) = delete;
  HeldCoherence& operator=(const HeldCoherence&) = delete;

  GraphStatus flush(tulmdb::Txn& txn, const storage::Store& store);

  struct Groups;
  Groups& groups() { return *groups_; }

 private:
  std::unique_ptr<Groups> groups_;
};

// With held counters, a node creation changes its group's counters through them. `known_stored`,
// when given, is the node as this transaction stores it now (none when absent), already read and
// decoded by the caller; it is used instead of being read again.
GraphStatus put_node(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                     const v1::NodeRecord& node, BatchIndexes& indexes,
                     HeldCoherence* held = nullptr,
                     std::optional<v1::NodeRecord>* known_stored = nullptr);

// `landed`: the edge arrived inside a mirror addressed to this shard; only its destination side is
// stored here and its source is not looked up. An endpoint that must exist here and does not
// fails the batch with `MissingEndpoint`.
GraphStatus put_edge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                     const v1::EdgeRecord& edge, BatchIndexes& indexes, bool landed,
                     AuthorizationBudget& budget);

// Deletes the keys only in `old_keys` from `x_range`, then puts the keys only in `new_keys`.
GraphStatus apply_range_diff(tulmdb::Txn& txn, const storage::Store& store,
                             const BatchIndexes& indexes, const std::vector<std::string>& old_keys,
                             const std::vector<std::string>& new_keys);

// Brings the edge's `ref_index` rows from its old to its new episode list, in ascending episode
// order. Old entries of the wrong width are Malformed, new ones InvalidBatch.
GraphStatus maintain_ref_index(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               std::string_view edge_uuid,
                               const google::protobuf::RepeatedPtrField<std::string>* old_episodes,
                               const google::protobuf::RepeatedPtrField<std::string>* new_episodes);

GraphStatus coherence_on_node_create(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const v1::NodeRecord& node, HeldCoherence* held = nullptr);
// `memo`, when given, keeps what the batch learns of which endpoints hold adjacency rows.
GraphStatus coherence_on_edge_create(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const v1::EdgeRecord& edge, bool landed,
                                     EndpointIncidenceMemo* memo = nullptr);

// Appends the envelope to the shard's outbox under the next outbox sequence.
GraphStatus mirror_out(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                       const v1::MirrorOut& mirror);

// The envelope that lands the destination side of a cross-shard edge on `target_shard`: the edge
// without its group, `dst_shard` and `routing_epoch`, with the edge type's name for re-interning.
v1::MirrorOut inverse_edge_mirror(uint32_t target_shard, const v1::EdgeRecord& edge,
                                  std::string_view etype_name);

// Whether the inverse mirror of `edge`, delivered to its destination shard as the one effect of a
// batch, decodes there: it holds the edge two sub-messages deeper than the batch that put it, so
// attributes nested close to the decoder's limit fit the one and not the other.
bool inverse_mirror_decodes_at_destination(const v1::EdgeRecord& edge);

}  // namespace kelvarin::graph::apply

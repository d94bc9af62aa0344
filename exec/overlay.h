// `Overlay`: the pending writes of a write script — whole records to put, records to delete and
// vectors to set — in the order each element was first touched. Every load of the script sees it
// before the snapshot (a staged put is always visible to the statement that staged it, a staged
// delete hides the stored record), and at the end it becomes the effects of one batch.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "exec/error.h"
#include "graph/apply/protection.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "types/uuid16.h"

namespace kelvarin::exec {

class Overlay {
 public:
  struct DeletedNode {
    bool detach = false;
  };
  struct DeletedEdge {};
  using NodeState = std::variant<v1::NodeRecord, DeletedNode>;
  using EdgeState = std::variant<v1::EdgeRecord, DeletedEdge>;

  // Each records the element's latest state; an element keeps the position of its first touch.
  // A record given up moves straight into its place; one held by the caller is copied there.
  void put_node(const types::Uuid16& uuid, v1::NodeRecord&& record);
  void put_node(const types::Uuid16& uuid, const v1::NodeRecord& record);
  void delete_node(const types::Uuid16& uuid, bool detach);
  void put_edge(const types::Uuid16& uuid, v1::EdgeRecord&& record);
  void put_edge(const types::Uuid16& uuid, const v1::EdgeRecord& record);
  void delete_edge(const types::Uuid16& uuid);
  void push_vector(v1::SetVector vector);
  // Forgets the pending vectors of an element the script deletes: written after the delete, they
  // would outlive it in the vector index.
  void drop_vectors(const types::Uuid16& uuid);

  // Changes made where the overlay holds an element's pending put, for many changes to one record
  // in one statement: each recounts the bytes held by the size of what it changes alone, where
  // putting the whole changed record again costs its whole size every time. The element must be
  // held as a put; the record ends as the same change made to a copy and put again leaves it.
  //
  // Adds a label the node does not hold yet, after its others; whether it added it.
  bool add_staged_label(const types::Uuid16& node, uint32_t id);
  // Runs `change` over the pending record, which it may change only in the fields other than the
  // labels and attributes (and a relationship's episodes), and in the attribute `key` when one is
  // named. Returns what `change` returns; the bytes held follow the record either way.
  ExecResult<void> change_staged_node(
      const types::Uuid16& node, std::optional<std::string_view> key,
      const std::function<ExecResult<void>(v1::NodeRecord&)>& change);
  ExecResult<void> change_staged_edge(
      const types::Uuid16& edge, std::optional<std::string_view> key,
      const std::function<ExecResult<void>(v1::EdgeRecord&)>& change);
  // Replaces everything of the pending node but its labels with `fields`, a record that holds
  // no labels (SET n = map): the bytes held recounted by the size of `fields`.
  void replace_staged_node_fields(const types::Uuid16& node, v1::NodeRecord&& fields);

  // The pending state of an element, or null when the overlay has not touched it.
  const NodeState* node(const types::Uuid16& uuid) const;
  const EdgeState* edge(const types::Uuid16& uuid) const;

  const std::vector<types::Uuid16>& node_order() const { return node_order_; }
  const std::vector<types::Uuid16>& edge_order() const { return edge_order_; }
  const std::vector<v1::SetVector>& vectors() const { return vectors_; }
  // What the batch makes of the element's stored vector of the kind: the last vector this
  // overlay set for it; `cleared` when its batch removes the stored one and sets none (the
  // element was deleted and put again); null with `cleared` false when it leaves it alone.
  const v1::SetVector* pending_vector(uint32_t kind, const types::Uuid16& uuid,
                                      bool& cleared) const;

  // The number of effects `into_effects` would give.
  size_t effect_count() const {
    return nodes_.size() + edges_.size() + vectors_.size() + cleared_vector_count();
  }
  bool empty() const { return effect_count() == 0; }
  // The bytes the batch `into_effects` would give takes: each record and vector at its encoded
  // size, and `kEffectFrameBytes` for every effect. Kept as states change, so asking is cheap.
  uint64_t staged_bytes() const { return payload_bytes_ + effect_count() * kEffectFrameBytes; }
  // How many of the records held now encode past the record bound by the size staging counted
  // for `staged_bytes` (the size the apply's own test of a record starts from): with none,
  // no record of the batch can be past the bound.
  size_t records_past_bound() const { return records_past_bound_; }
  // What an effect adds to its payload in a batch: its field tag and length, and for a deletion
  // the uuid it names.
  static constexpr uint64_t kEffectFrameBytes = 24;

  // The overlay a chunk of CALL { ... } IN TRANSACTIONS runs over: empty, so the script's pending
  // changes are invisible to the chunk and everything it commits is chosen from committed state;
  // it also remembers the elements whose vectors it dropped (see `absorb_chunk`).
  static Overlay for_chunk();
  // The chunk's snapshot as `chunk_base` reads it: the stored record of an element, none when
  // the snapshot holds none, or the error of a read that failed (a record that could not be read
  // is not an absent one).
  struct Snapshot {
    std::function<ExecResult<std::optional<v1::NodeRecord>>(const types::Uuid16&)> node;
    std::function<ExecResult<std::optional<v1::EdgeRecord>>(const types::Uuid16&)> edge;
  };
  // What a chunk found at its snapshot of the records it put that this overlay (the script's)
  // holds pending records of too: the stored record, or none.
  struct ChunkBase {
    std::unordered_map<types::Uuid16, std::optional<v1::NodeRecord>> nodes;
    std::unordered_map<types::Uuid16, std::optional<v1::EdgeRecord>> edges;
  };
  // Every snapshot read `absorb_chunk` needs, made before the chunk commits: a read that fails
  // then fails the chunk with nothing of it committed, and this overlay is as it was.
  ExecResult<ChunkBase> chunk_base(const Overlay& chunk, const Snapshot& snapshot) const;
  // Refuses a chunk's plain DELETE of a node that one of this overlay's pending relationships
  // would still start or end at once the chunk is absorbed: the chunk does not see the script's
  // pending changes, so its own check passes, and committed, the node's deletion would leave the
  // script's final batch a relationship without its end.
  ExecResult<void> check_chunk_deletes(const Overlay& chunk, const ChunkBase& base) const;
  // This overlay (the script's, set aside while the chunk ran) takes over what a chunk's applied
  // batch changed, so that the script's batch does not write an older state back over it:
  //   - a record the chunk changed that the script had changed before becomes the script's
  //     record with the chunk's changes to the stored one (the fields, attributes and labels the
  //     chunk left otherwise than it found them), the chunk's winning where both changed one;
  //   - a record the chunk created where the snapshot held none replaces the script's pending
  //     one whole, as a CREATE of an existing uuid replaces its record;
  //   - an element the chunk deleted is gone from this overlay, its pending vectors too, and so
  //     are the script's pending relationships of a node the chunk deleted with DETACH;
  //   - a node or relationship the script deleted stays deleted: the deletion is the script's
  //     own, committed after the chunk;
  //   - a vector the chunk set replaces the script's pending one of the same element and kind.
  // `base` is what `chunk_base` read for this chunk.
  void absorb_chunk(const Overlay& chunk, const ChunkBase& base);

  // The stored rows of nodes the script read before changing them, for the batch's pre-flight
  // (`graph::apply::PreflightKnown`): kept as given, taken sorted by uuid with one row per uuid
  // (the last given). Rows of a snapshot other than the pre-flight's are read afresh there, so a
  // row kept before a chunk committed is harmless.
  using StoredRows = absl::InlinedVector<graph::apply::KnownStoredNode, 1>;
  void keep_stored_row(graph::apply::KnownStoredNode row) {
    stored_rows_.push_back(std::move(row));
  }
  StoredRows take_stored_rows();

  // Node effects in first-touch order, then edge effects, then the removal of the stored vectors
  // of every element deleted and put again, then vectors in push order.
  std::vector<v1::Effect> into_effects() &&;
  // The same effects appended to `batch`, each built in place there.
  void into_batch(v1::EffectsBatch& batch) &&;

 private:
  std::vector<types::Uuid16> node_order_;
  std::vector<types::Uuid16> edge_order_;
  std::vector<v1::SetVector> vectors_;
  // Looked up by uuid only (the order is kept above); node-based, so the states callers hold stay
  // where they are while others are added.
  std::unordered_map<types::Uuid16, NodeState> nodes_;
  std::unordered_map<types::Uuid16, EdgeState> edges_;
  // In a chunk's overlay: the elements whose vectors it dropped. The script's pending vectors of
  // them, which the chunk's overlay does not hold, are dropped when the chunk commits.
  bool chunk_ = false;
  std::unordered_set<types::Uuid16> dropped_vectors_;
  StoredRows stored_rows_;
  // The encoded sizes of the records and vectors held now.
  uint64_t payload_bytes_ = 0;
  // The records among them whose encoded size is past the record bound.
  size_t records_past_bound_ = 0;
  // The encoded size of the pending records changed in place, with a node's label ids (the bytes
  // they take and the set of them), taken from the record at its first change in place. A record
  // put, deleted or replaced otherwise drops its entry.
  struct NodeSizes {
    uint64_t bytes = 0;
    uint64_t label_bytes = 0;
    std::unordered_set<uint32_t> labels;
  };
  std::unordered_map<types::Uuid16, NodeSizes> node_sizes_;
  std::unordered_map<types::Uuid16, uint64_t> edge_sizes_;
  NodeSizes& node_sizes(const types::Uuid16& uuid, const v1::NodeRecord& record);
  uint64_t& edge_bytes(const types::Uuid16& uuid, const v1::EdgeRecord& record);
  // Elements put again after this overlay deleted them, in that order, each with the vector kinds
  // (bit 0: kind 0, bit 1: kind 1) whose stored rows still go: the put takes the place of the
  // delete, whose application would have removed them, and a new element under the old uuid
  // must not answer similarity searches with the deleted one's vectors. A vector set after the
  // put is written after the removal.
  std::vector<std::pair<types::Uuid16, uint8_t>> cleared_vectors_;
  static constexpr uint8_t kAllVectorKinds = 0b11;
  void put_over_deleted(const types::Uuid16& uuid);
  void forget_cleared(const types::Uuid16& uuid);
  // Whether the element's latest state here is a put.
  bool holds_put(const types::Uuid16& uuid) const;
  size_t cleared_vector_count() const;

  // Fills the effect `next()` gives for each pending state in effect order, then empties.
  template <typename Next>
  void drain(Next&& next);
  // Forgets the pending states of the elements, keeping the order of the others.
  void forget_nodes(const std::unordered_set<types::Uuid16>& uuids);
  void forget_edges(const std::unordered_set<types::Uuid16>& uuids);
};

}  // namespace kelvarin::exec

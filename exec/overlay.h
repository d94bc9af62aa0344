// `Overlay`: the pending writes of a write script — whole records to put, records to delete and
// vectors to set — in the order each element was first touched. Every load of the script sees it
// before the snapshot (a staged put is always visible to the statement that staged it, a staged
// delete hides the stored record), and at the end it becomes the effects of one batch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "exec/error.h"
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

  // In a chunk's overlay: the script's pending record of a stored edge that something the chunk
  // commits stands on (a node it deletes, which the edge no longer touches there), to be committed
  // whole with the chunk. Elsewhere nothing: the record is in the script's batch already.
  void carry_edge(const types::Uuid16& uuid);

  // The pending state of an element, or null when the overlay has not touched it.
  const NodeState* node(const types::Uuid16& uuid) const;
  const EdgeState* edge(const types::Uuid16& uuid) const;

  const std::vector<types::Uuid16>& node_order() const { return node_order_; }
  const std::vector<types::Uuid16>& edge_order() const { return edge_order_; }
  const std::vector<v1::SetVector>& vectors() const { return vectors_; }

  // The number of effects `into_effects` would give.
  size_t effect_count() const {
    return nodes_.size() + edges_.size() + vectors_.size() + cleared_vector_count();
  }
  // The effects the statements running over this overlay staged themselves: a chunk's overlay
  // also holds the script's earlier states, which its batch does not carry unless they are needed.
  size_t staged_count() const {
    return tracking_
               ? own_nodes_.size() + own_edges_.size() + vectors_.size() + cleared_vector_count()
               : effect_count();
  }
  bool empty() const { return effect_count() == 0; }

  // The overlay a chunk of CALL { ... } IN TRANSACTIONS runs over: every pending state of this
  // one, so the chunk reads what the script's earlier statements wrote, but none of its vectors
  // (they stay with this overlay). What the chunk stages from then on is its own.
  Overlay for_chunk() const;
  // The chunk's snapshot as `take_own` reads it: the stored record of an element, none when the
  // snapshot holds none, or the error of a read that failed (a record that could not be read is
  // not an absent one).
  struct Snapshot {
    std::function<ExecResult<std::optional<v1::NodeRecord>>(const types::Uuid16&)> node;
    std::function<ExecResult<std::optional<v1::EdgeRecord>>(const types::Uuid16&)> edge;
  };
  // What a chunk running over this overlay's `for_chunk` copy commits, in first-touch order, with
  // its vectors; `script` (this overlay, untouched while the chunk ran) then takes over the
  // chunk's latest states. The chunk's overlay is spent.
  //
  // A chunk commits its own changes and nothing of the script's: a record the chunk changed that
  // the script had changed before is committed as the snapshot's record with the chunk's changes
  // to it (the fields, attributes and labels the chunk left otherwise than it found them), and a
  // record only the script has created stays with the script's batch. What the chunk's edges and
  // vectors stand on goes with them when the snapshot does not hold it: a script's pending
  // endpoint the chunk's new edge needs is committed whole with it.
  //
  // Every snapshot read is made before `script` changes: when one fails, the error is returned
  // and `script` is as it was.
  ExecResult<Overlay> take_own(Overlay* script, const Snapshot& snapshot) &&;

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
  // In a chunk's overlay over pending states of the script: the elements the chunk touched.
  bool tracking_ = false;
  std::unordered_set<types::Uuid16> own_nodes_;
  std::unordered_set<types::Uuid16> own_edges_;
  // Of those, the edges `carry_edge` named.
  std::unordered_set<types::Uuid16> carried_edges_;
  // The elements whose vectors the chunk dropped: the script's pending vectors of them, which the
  // chunk's overlay does not hold, are dropped when the chunk commits.
  std::unordered_set<types::Uuid16> dropped_vectors_;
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
  // Takes over the latest state of every element the chunk touched that this overlay holds too,
  // so the script's final batch does not write back an older state over the chunk's; drops the
  // pending vectors of the elements the chunk deleted, the stored relationships its detaching
  // deletes took along included, and those of the elements and kinds the chunk set a vector of.
  void absorb_own(const Overlay& chunk);
};

}  // namespace kelvarin::exec

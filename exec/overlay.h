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
#include <variant>
#include <vector>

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

  // The pending state of an element, or null when the overlay has not touched it.
  const NodeState* node(const types::Uuid16& uuid) const;
  const EdgeState* edge(const types::Uuid16& uuid) const;

  const std::vector<types::Uuid16>& node_order() const { return node_order_; }
  const std::vector<types::Uuid16>& edge_order() const { return edge_order_; }
  const std::vector<v1::SetVector>& vectors() const { return vectors_; }

  // The number of effects `into_effects` would give.
  size_t effect_count() const { return nodes_.size() + edges_.size() + vectors_.size(); }
  // The effects the statements running over this overlay staged themselves: a chunk's overlay
  // also holds the script's earlier states, which its batch does not carry unless they are needed.
  size_t staged_count() const {
    return tracking_ ? own_nodes_.size() + own_edges_.size() + vectors_.size() : effect_count();
  }
  bool empty() const { return effect_count() == 0; }

  // The overlay a chunk of CALL { ... } IN TRANSACTIONS runs over: every pending state of this
  // one, so the chunk reads what the script's earlier statements wrote, but none of its vectors
  // (they stay with this overlay). What the chunk stages from then on is its own.
  Overlay for_chunk() const;
  // The states a chunk staged itself, in first-touch order, with its vectors: what the chunk
  // commits. A script's pending record the chunk's edges or vectors stand on goes with them
  // unless `stored(uuid, is_edge)` says the chunk's snapshot holds the element already: the
  // script's own change to it waits for the script's batch, and is lost with the script. The
  // overlay is spent.
  Overlay take_own(const std::function<bool(const types::Uuid16&, bool)>& stored) &&;
  // Takes over the latest state of every element a committed chunk staged that this overlay holds
  // too, so the script's final batch does not write back an older state over the chunk's; drops
  // the pending vectors of the elements the chunk deleted, the stored relationships its detaching
  // deletes took along included, and those of the elements and kinds the chunk set a vector of.
  void absorb(const Overlay& committed);

  // Node effects in first-touch order, then edge effects, then vectors in push order.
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
  // The elements whose vectors the chunk dropped: the script's pending vectors of them, which the
  // chunk's overlay does not hold, are dropped when the chunk commits.
  std::unordered_set<types::Uuid16> dropped_vectors_;

  // Fills the effect `next()` gives for each pending state in effect order, then empties.
  template <typename Next>
  void drain(Next&& next);
};

}  // namespace kelvarin::exec

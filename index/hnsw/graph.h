// The in-memory navigable small-world graph over single-precision vectors compared by cosine.
//
// The graph knows dense ids only (0, 1, 2, … in insertion order): uuids, tombstones and storage
// belong to the index that owns it. Every comparison uses d(a, b) = 1 − cosine similarity in
// single precision, and every sort or heap orders distances by IEEE totalOrder, so a NaN vector is
// ordered (after +∞) instead of breaking a comparison. The one exception is the greedy descent of
// a query search (search_filtered) through the upper layers, which is steered by 8-bit copies of
// the vectors: it only picks where layer 0 starts, and the layer-0 search that decides what is
// found compares exactly, as insertion does, so neither the graph nor a result depends on the
// copies.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/hnsw/arena.h"

namespace kelvarin::index::hnsw {

struct HnswParams {
  uint32_t m = 16;                 // most neighbours per node on each layer above 0
  uint32_t m_max0 = 32;            // most neighbours per node on layer 0
  uint32_t ef_construction = 200;  // candidate list width while inserting
  friend bool operator==(const HnswParams&, const HnswParams&) = default;
};

// A distance and the dense id it belongs to.
struct DistId {
  float dist = 0;
  uint32_t id = 0;
  friend bool operator==(const DistId&, const DistId&) = default;
};

// Key whose unsigned order is the IEEE totalOrder of the float:
// −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
inline uint32_t total_order_key(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  return (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// A non-owning reference to a callable bool(Arg); the callable must outlive the call it is
// passed to.
template <typename Arg>
class PredicateRef {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PredicateRef>)
      PredicateRef(const F& f)  // NOLINT: implicit on purpose, callers pass lambdas
      : obj_(&f), call_([](const void* o, Arg a) { return (*static_cast<const F*>(o))(a); }) {}
  bool operator()(Arg a) const { return call_(obj_, a); }

 private:
  const void* obj_;
  bool (*call_)(const void*, Arg);
};

using IdPredicate = PredicateRef<uint32_t>;

class Graph {
 public:
  using Layers = std::vector<std::vector<uint32_t>>;  // neighbour ids per layer, layer 0 first

  Graph(uint32_t dim, HnswParams params);

  // A graph holding exactly these parts, in id order. Nothing is checked except that every
  // vector has `dim` components (the graph stores them packed).
  static Graph from_parts(uint32_t dim, HnswParams params, std::optional<uint32_t> entry,
                          uint32_t top_level,
                          std::vector<std::pair<std::vector<float>, Layers>> parts);

  // Inserts `vector` under `id`, which must equal size(), on layers 0..level. Returns the ids whose
  // stored state changed (the new id and every node that received a link), ascending.
  std::vector<uint32_t> insert(uint32_t id, std::span<const float> vector, uint32_t level);

  uint32_t greedy_nearest(std::span<const float> query, uint32_t start, uint32_t layer) const;
  // Up to `ef` pairs, ascending by distance.
  std::vector<DistId> search_layer(std::span<const float> query, std::span<const uint32_t> entries,
                                   size_t ef, uint32_t layer) const;
  // As search_layer, but only ids the predicate admits enter the results; rejected nodes are still
  // walked through. The predicate is consulted for the entries and for every visited node close
  // enough to enter the results, at most once per node.
  std::vector<DistId> search_layer_filtered(std::span<const float> query,
                                            std::span<const uint32_t> entries, size_t ef,
                                            uint32_t layer, IdPredicate admit) const;
  // The neighbour-selection heuristic: candidates ascending by distance to a base element; up to
  // `limit` ids in selection order, filled up with skipped candidates when too few pass.
  std::vector<uint32_t> select_neighbors(std::span<const DistId> candidates, size_t limit) const;
  // Greedy descent through the upper layers (steered by the coarse copies of the vectors), then a
  // filtered layer-0 search by exact distances.
  std::vector<DistId> search_filtered(std::span<const float> query, size_t ef,
                                      IdPredicate admit) const;

  // What a search computes once about its query: dot(query, query) and its inverse square root.
  struct QueryNorm {
    float sq;
    double inv;
  };
  QueryNorm query_norm(std::span<const float> query) const;
  // d(query, id): 1 − cosine similarity in single precision.
  float distance_to(std::span<const float> query, QueryNorm qn, uint32_t id) const;
  // d between two stored vectors.
  float distance(uint32_t a, uint32_t b) const;

  uint32_t dim() const { return dim_; }
  const HnswParams& params() const { return params_; }
  size_t size() const { return levels_.size(); }
  std::optional<uint32_t> entry() const { return entry_; }
  uint32_t max_level() const { return max_level_; }
  std::span<const float> vector(uint32_t id) const;
  // The node's neighbour list on one layer (aborts when the node has no such layer).
  std::span<const uint32_t> neighbors(uint32_t id, uint32_t layer) const;
  // All of the node's lists, layer 0 first (a copy).
  Layers links(uint32_t id) const;
  // The node's coarse copy (its vector rounded by quantize_coarse) and that copy's factor. Only
  // nodes with a layer above 0 have one (only the descent through those layers reads them): the
  // copy of a node on layer 0 alone is empty, its factor 0.
  std::span<const int8_t> coarse_vector(uint32_t id) const;
  float coarse_factor(uint32_t id) const;
  // Whether the graph holds the coarse copies. Only a query's descent reads them: a graph that is
  // kept up but not searched for a while lets them go and makes them again, from its vectors,
  // before it is searched (the same bits as when they were made with each node).
  bool has_coarse() const { return coarse_held_; }
  void drop_coarse();
  void restore_coarse();
  // The node's level: its number of layers minus one.
  uint32_t level(uint32_t id) const { return levels_.at(id); }

 private:
  // What a node's block holds right after its vector.
  struct NodeHeader {
    float norm_sq;    // dot(v, v) in the kernels' summation order
    uint32_t len0;    // length of the layer-0 list
    double inv_norm;  // its inverse square root
  };
  void set_stride(size_t stride);
  void add_block(std::span<const float> vector, uint32_t level);
  // Appends the coarse block of node id (whose vector and header are written) when its level
  // calls for one.
  void add_coarse(uint32_t id, uint32_t level);
  unsigned char* block(uint32_t id) { return arena_.data()[size_t{id} * block_lines_].bytes; }
  const unsigned char* block(uint32_t id) const {
    return arena_.data()[size_t{id} * block_lines_].bytes;
  }
  NodeHeader& header(uint32_t id) {
    return *reinterpret_cast<NodeHeader*>(block(id) + header_offset_);
  }
  const NodeHeader& header(uint32_t id) const {
    return *reinterpret_cast<const NodeHeader*>(block(id) + header_offset_);
  }
  uint32_t* links0(uint32_t id) { return reinterpret_cast<uint32_t*>(&header(id) + 1); }
  const uint32_t* links0(uint32_t id) const {
    return reinterpret_cast<const uint32_t*>(&header(id) + 1);
  }
  // d(id, x) for the recorded part of the layer-0 list (see record0_), slot by slot.
  float* dists0(uint32_t id) { return reinterpret_cast<float*>(links0(id) + stride_); }
  const float* dists0(uint32_t id) const {
    return reinterpret_cast<const float*>(links0(id) + stride_);
  }
  const float* vec(uint32_t id) const { return reinterpret_cast<const float*>(block(id)); }
  float* vec(uint32_t id) { return reinterpret_cast<float*>(block(id)); }
  // (d(s, x), x) for every x of ids, in order.
  std::vector<DistId> distances_from(uint32_t s, std::span<const uint32_t> ids) const;
  // select_neighbors, also telling how many of the ids the heuristic accepted (the rest fill up).
  // With `dists`, also the distance of each id to the base element.
  std::vector<uint32_t> select_counted(std::span<const DistId> candidates, size_t limit,
                                       size_t* accepted, std::vector<float>* dists = nullptr) const;
  // Writes a layer-0 list chosen by the heuristic, with the record of its decisions.
  void set_selected0(uint32_t id, const std::vector<uint32_t>& ids, const std::vector<float>& dists,
                     size_t accepted);
  // Whether candidate c (at distance dc from the base) keeps the heuristic's test against every
  // selected node: d(c, s) ≥ dc for each (a NaN comparison fails).
  bool keeps_distance(uint32_t c, float dc, std::span<const uint32_t> selected,
                      std::span<const float* const> selected_vecs) const;
  // Brings an overfull layer-0 list back to `limit` by the selection heuristic.
  void prune0(uint32_t s, size_t limit);
  void check_id(uint32_t id) const;
  void prefetch_vector(uint32_t id) const;
  void prefetch_links(uint32_t id) const;
  void append_link(uint32_t id, uint32_t layer, uint32_t x);
  void set_list(uint32_t id, uint32_t layer, const std::vector<uint32_t>& list);
  // What a walk measures with: exact distances, or the cheap ones of the coarse copies.
  struct ExactDistance;
  struct CoarseDistance;
  template <bool kFiltered, class Dist>
  std::vector<DistId> search_layer_impl(const Dist& dist, std::span<const uint32_t> entries,
                                        size_t ef, uint32_t layer, const IdPredicate* admit) const;
  template <class Dist>
  uint32_t greedy_impl(const Dist& dist, uint32_t start, uint32_t layer) const;
  // The node's coarse block; a node without one is a broken invariant (the descent reaches only
  // nodes of the upper layers) and aborts rather than reading past the arena.
  const Line* coarse_block(uint32_t id) const;
  const int8_t* coarse(uint32_t id) const {
    return reinterpret_cast<const int8_t*>(coarse_block(id)->bytes);
  }
  int8_t* coarse(uint32_t id) {
    return reinterpret_cast<int8_t*>(const_cast<Line*>(coarse_block(id))->bytes);
  }
  const float* coarse_factor_ptr(uint32_t id) const {
    return reinterpret_cast<const float*>(coarse(id) + coarse_factor_offset_);
  }

  uint32_t dim_;
  HnswParams params_;
  // Every node owns one block of whole cache lines in one arena, in id order: its vector (on a
  // line boundary), then its header (the cached squared norm and inverse norm, which give the same
  // bits as the three-sum kernel at a third of the work, and the layer-0 list length), then its
  // layer-0 list slots (room for one link beyond the limit, which insertion prunes at once), then
  // as many slots for the distances of the recorded links (only insertion reads those). A
  // distance thus reads one contiguous run of lines (vector and norms), and expanding a node reads
  // the few lines after it (length and links).
  size_t stride_ = 0;         // layer-0 slots per node
  size_t header_offset_ = 0;  // bytes from a block's start to its header
  size_t block_lines_ = 0;    // lines per node
  LineArena arena_;
  // A second, smaller block per node of the upper layers, which only steers the descent of
  // searches through those layers: the vector rounded to 8-bit integers (a quarter of the lines a
  // distance reads otherwise) and its factor after it. Nodes on layer 0 alone (about 15 in 16 of
  // them) have none, since the descent never reaches them.
  static constexpr uint32_t kNoCoarse = UINT32_MAX;
  size_t coarse_factor_offset_ = 0;  // bytes from a coarse block's start to its factor
  size_t coarse_lines_ = 0;          // lines per coarse block
  LineArena coarse_;
  std::vector<uint32_t> coarse_slot_;  // per node: its coarse block's place, or kNoCoarse
  bool coarse_held_ = true;
  std::vector<uint32_t> levels_;
  // What the last selection that wrote a node's layer-0 list decided, so that pruning after one
  // more reverse link need not redo it. While `length` is set, the list's first `length` ids are
  // the ids the heuristic accepted (`accepted` of them) followed by the ones that filled up, each
  // run ascending by distance to the node, and the block holds their distances (dists0); a list
  // written any other way (read from its parts) has no record.
  struct SelectionRecord {
    static constexpr uint8_t kNone = 0xFF;
    uint8_t accepted = kNone;
    uint8_t length = kNone;
  };
  std::vector<SelectionRecord> record0_;
  std::vector<Layers> upper_;  // upper_[id][l − 1]: the list on layer l ≥ 1
  std::optional<uint32_t> entry_;
  uint32_t max_level_ = 0;
};

}  // namespace kelvarin::index::hnsw

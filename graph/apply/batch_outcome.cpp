#include "graph/apply/batch_outcome.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "graph/apply/bounded_read.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/node_edge_write.h"
#include "graph/apply/scan.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;
using E = v1::Effect;
using types::Uuid16;

std::unexpected<GraphError> invalid(std::string_view text) {
  return graph_fail(GraphError::invalid_batch(std::string(text)));
}

// The endpoints an edge hangs on at this shard: the sides it stores here.
struct LocalSides {
  std::optional<Uuid16> source;
  std::optional<Uuid16> destination;
  bool on(const Uuid16& node) const { return source == node || destination == node; }
};

// Nodes and edges as the batch leaves them so far: what it touched, over committed state read
// once per record.
class BatchGraph {
 public:
  BatchGraph(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
             AuthorizationBudget& budget, size_t nodes, size_t edges)
      : txn_(txn), store_(store), shard_(shard), budget_(budget) {
    nodes_.reserve(nodes);
    edges_.reserve(edges);
  }

  GraphResult<bool> node_present(const Uuid16& node) {
    if (auto it = nodes_.find(node); it != nodes_.end()) return it->second;
    auto stored = committed(Cf::g_node, keys::node_key(shard_, node));
    // Kept: a bulk write puts many relationships onto the same few nodes.
    if (stored) nodes_.emplace(node, *stored);
    return stored;
  }

  GraphResult<bool> edge_present(const Uuid16& edge) {
    if (auto it = edges_.find(edge); it != edges_.end()) return it->second.has_value();
    return committed(Cf::g_edge, keys::edge_key(shard_, edge));
  }

  void put_node(const Uuid16& node) { nodes_[node] = true; }

  GraphStatus delete_node(const Uuid16& node, bool detach) {
    // Deleting an absent node writes nothing, its detach included.
    auto present = node_present(node);
    if (!present) return graph_fail(present.error());
    if (!*present) return {};
    if (detach) {
      auto incident = edges_on(node);
      if (!incident) return graph_fail(incident.error());
      for (const Uuid16& edge : *incident) edges_[edge] = std::nullopt;
    } else {
      plain_deleted_.push_back(node);
    }
    nodes_[node] = false;
    return {};
  }

  // MissingEndpoint, in the apply's words, when a side the edge stores here names no node at
  // this point of the batch.
  GraphStatus put_edge(const v1::EdgeRecord& edge, bool landed) {
    const bool remote_destination = edge.has_dst_shard() && edge.dst_shard() != shard_;
    LocalSides sides;
    if (!landed) sides.source = uuid_of(edge.src());
    if (landed || !remote_destination) sides.destination = uuid_of(edge.dst());
    for (const auto& [role, side, bytes] :
         {std::tuple{"src", sides.source, &edge.src()}, {"dst", sides.destination, &edge.dst()}}) {
      if (!side) continue;
      auto present = node_present(*side);
      if (!present) return graph_fail(present.error());
      if (!*present) {
        return graph_fail(GraphError::missing_endpoint(
            fmt::format("{} node {} of edge {}", role, hex_of(*bytes), hex_of(edge.edge_uuid()))));
      }
    }
    const Uuid16 uuid = uuid_of(edge.edge_uuid());
    if (sides.source) put_on_[*sides.source].push_back(uuid);
    if (sides.destination && sides.destination != sides.source) {
      put_on_[*sides.destination].push_back(uuid);
    }
    edges_[uuid] = sides;
    return {};
  }

  void delete_edge(const Uuid16& edge) { edges_[edge] = std::nullopt; }

  // The first node deleted without detach that the batch leaves gone with an edge on it.
  GraphResult<std::optional<Uuid16>> plain_delete_left_edges() {
    for (const Uuid16& node : plain_deleted_) {
      auto present = node_present(node);
      if (!present) return graph_fail(present.error());
      if (*present) continue;
      auto incident = edges_on(node);
      if (!incident) return graph_fail(incident.error());
      if (!incident->empty()) return std::optional<Uuid16>(node);
    }
    return std::optional<Uuid16>{};
  }

 private:
  GraphResult<bool> committed(Cf family, const std::string& key) {
    auto row = get_opt_budgeted(txn_, store_, family, key, budget_);
    if (!row) return graph_fail(row.error());
    return row->has_value();
  }

  // The edges hanging on the node now: its committed endpoint incidence rows whose edge the batch
  // left alone, and the edges the batch put onto it.
  GraphResult<std::vector<Uuid16>> edges_on(const Uuid16& node) {
    auto stored = committed_incident(node);
    if (!stored) return graph_fail(stored.error());
    std::vector<Uuid16> out;
    for (const Uuid16& edge : **stored) {
      if (!edges_.contains(edge)) out.push_back(edge);
    }
    // The edges the batch put onto the node, as long as their latest state still hangs there
    // (an edge put onto it twice is listed twice, and kept once).
    if (auto it = put_on_.find(node); it != put_on_.end()) {
      const size_t stored_count = out.size();
      for (const Uuid16& edge : it->second) {
        const auto& sides = edges_.at(edge);
        if (sides && sides->on(node)) out.push_back(edge);
      }
      const auto put = out.begin() + static_cast<std::ptrdiff_t>(stored_count);
      std::sort(put, out.end());
      out.erase(std::unique(put, out.end()), out.end());
    }
    return out;
  }

  GraphResult<const std::vector<Uuid16>*> committed_incident(const Uuid16& node) {
    if (auto it = incident_.find(node); it != incident_.end()) return &it->second;
    std::vector<Uuid16> edges;
    auto scanned = scan_prefix_bounded(
        txn_, store_.cf(Cf::g_edge_incidence), keys::endpoint_incidence_prefix(shard_, node),
        budget_, [&](std::string_view key, std::string_view) -> GraphStatus {
          auto parsed = keys::parse_endpoint_incidence_key(key);
          if (!parsed) return graph_fail(GraphError::malformed("endpoint incidence key"));
          edges.push_back(parsed->edge);
          return {};
        });
    if (!scanned) return graph_fail(scanned.error());
    return &incident_.emplace(node, std::move(edges)).first->second;
  }

  tulmdb::Txn& txn_;
  const storage::Store& store_;
  uint32_t shard_;
  AuthorizationBudget& budget_;
  // Touched records: a node present or not (also one only read); an edge with its local sides,
  // or deleted.
  absl::flat_hash_map<Uuid16, bool> nodes_;
  absl::flat_hash_map<Uuid16, std::optional<LocalSides>> edges_;
  absl::flat_hash_map<Uuid16, std::vector<Uuid16>> incident_;
  // The edges the batch put onto each node, whatever became of them later.
  absl::flat_hash_map<Uuid16, std::vector<Uuid16>> put_on_;
  std::vector<Uuid16> plain_deleted_;
};

// Envelopes landing here apply their effect here; one bound elsewhere parks it.
const E* landing(const E& top, uint32_t shard, bool& landed) {
  const E* effect = &top;
  landed = false;
  while (effect->op_case() == E::kMirror && effect->mirror().target_shard() == shard) {
    effect = &effect->mirror().effect();
    landed = true;
  }
  return effect;
}

// Whether the batch holds anything its outcome decides (a relationship, an embedding or a plain
// delete; a bulk create of nodes holds none and is not followed at all), and how many node and
// edge effects the following will record.
struct Following {
  bool needed = false;
  size_t nodes = 0;
  size_t edges = 0;
};

Following following_of(const v1::EffectsBatch& batch, uint32_t shard) {
  Following f;
  for (const E& top : batch.effects()) {
    bool landed = false;
    const E* effect = landing(top, shard, landed);
    switch (effect->op_case()) {
      case E::kSetVector:
        f.needed = true;
        break;
      case E::kPutNode:
        ++f.nodes;
        break;
      case E::kDeleteNode:
        ++f.nodes;
        f.needed = f.needed || !effect->delete_node().detach();
        break;
      case E::kPutEdge:
        ++f.edges;
        f.needed = true;
        break;
      case E::kDeleteEdge:
        ++f.edges;
        break;
      default:
        break;
    }
  }
  return f;
}

}  // namespace

GraphStatus check_batch_graph_outcome(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                      const v1::EffectsBatch& batch, AuthorizationBudget& budget) {
  // An edge to another shard whose mirror would not decode there: this shard would store its
  // source side and the destination shard refuse every delivery of the other.
  for (const E& top : batch.effects()) {
    bool landed = false;
    const E* effect = landing(top, shard, landed);
    if (landed || effect->op_case() != E::kPutEdge) continue;
    const v1::EdgeRecord& edge = effect->put_edge();
    if (edge.has_dst_shard() && edge.dst_shard() != shard &&
        !inverse_mirror_decodes_at_destination(edge)) {
      return invalid("edge nests too deep for its mirror to reach the destination shard");
    }
  }
  const Following following = following_of(batch, shard);
  if (!following.needed) return {};
  BatchGraph graph(txn, store, shard, budget, following.nodes, following.edges);
  for (const E& top : batch.effects()) {
    bool landed = false;
    const E* effect = landing(top, shard, landed);
    switch (effect->op_case()) {
      case E::kPutNode:
        graph.put_node(uuid_of(effect->put_node().uuid()));
        break;
      case E::kDeleteNode:
        if (auto s = graph.delete_node(uuid_of(effect->delete_node().uuid()),
                                       effect->delete_node().detach());
            !s) {
          return s;
        }
        break;
      case E::kPutEdge:
        if (auto s = graph.put_edge(effect->put_edge(), landed); !s) return s;
        break;
      case E::kDeleteEdge:
        graph.delete_edge(uuid_of(effect->delete_edge().edge_uuid()));
        break;
      case E::kSetVector: {
        const Uuid16 element = uuid_of(effect->set_vector().uuid());
        auto node = graph.node_present(element);
        if (!node) return graph_fail(node.error());
        if (*node) break;
        auto edge = graph.edge_present(element);
        if (!edge) return graph_fail(edge.error());
        if (!*edge) return invalid("set_vector element not found");
        break;
      }
      case E::kWipeData:
        if (effect->wipe_data().category() != v1::WIPE_CATEGORY_GRAPH) break;
        return {};
      case E::kWipeGroup:
      case E::kMergeEntities:
        return {};
      default:
        break;
    }
  }
  auto left = graph.plain_delete_left_edges();
  if (!left) return graph_fail(left.error());
  if (*left) return invalid("node deleted without detach keeps relationships");
  return {};
}

}  // namespace kelvarin::graph::apply

#include "exec/overlay.h"

#include <string>
#include <type_traits>
#include <utility>

#include "exec/ops.h"

namespace kelvarin::exec {

namespace {

std::string bytes_of(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize};
}

// The state is built where the map keeps it: a record moved through a temporary state first
// would be moved once more, and a bulk create stages one record per row.
template <typename Map, typename State>
void record(Map& map, std::vector<types::Uuid16>& order, const types::Uuid16& uuid, State&& state) {
  using T = std::decay_t<State>;
  auto [it, inserted] = map.try_emplace(uuid, std::in_place_type<T>, std::forward<State>(state));
  if (inserted) {
    order.push_back(uuid);
  } else {
    it->second.template emplace<T>(std::forward<State>(state));
  }
}

}  // namespace

void Overlay::put_node(const types::Uuid16& uuid, v1::NodeRecord&& r) {
  if (tracking_) own_nodes_.insert(uuid);
  record(nodes_, node_order_, uuid, std::move(r));
}
void Overlay::put_node(const types::Uuid16& uuid, const v1::NodeRecord& r) {
  put_node(uuid, v1::NodeRecord(r));
}
void Overlay::delete_node(const types::Uuid16& uuid, bool detach) {
  if (tracking_) own_nodes_.insert(uuid);
  record(nodes_, node_order_, uuid, DeletedNode{detach});
}
void Overlay::put_edge(const types::Uuid16& uuid, v1::EdgeRecord&& r) {
  if (tracking_) own_edges_.insert(uuid);
  record(edges_, edge_order_, uuid, std::move(r));
}
void Overlay::put_edge(const types::Uuid16& uuid, const v1::EdgeRecord& r) {
  put_edge(uuid, v1::EdgeRecord(r));
}
void Overlay::delete_edge(const types::Uuid16& uuid) {
  if (tracking_) own_edges_.insert(uuid);
  record(edges_, edge_order_, uuid, DeletedEdge{});
}

Overlay Overlay::for_chunk() const {
  Overlay out;
  if (empty()) return out;
  out.node_order_ = node_order_;
  out.edge_order_ = edge_order_;
  out.nodes_ = nodes_;
  out.edges_ = edges_;
  out.tracking_ = true;
  return out;
}

Overlay Overlay::take_own(const std::function<bool(const types::Uuid16&, bool)>& stored) && {
  if (!tracking_) return std::move(*this);
  // What the chunk's own states stand on goes with them: the endpoints of its edges and the
  // elements of its vectors, when only the script's earlier statements staged them.
  const auto need_node = [&](const std::string& bytes) {
    const auto u = uuid_from_bytes(bytes);
    if (!u || own_nodes_.contains(*u)) return;
    auto it = nodes_.find(*u);
    if (it != nodes_.end() && std::holds_alternative<v1::NodeRecord>(it->second) &&
        !stored(*u, false)) {
      own_nodes_.insert(*u);
    }
  };
  const auto need_edge = [&](const types::Uuid16& u) {
    auto it = edges_.find(u);
    if (it == edges_.end()) return;
    if (const auto* put = std::get_if<v1::EdgeRecord>(&it->second)) {
      if (!own_edges_.contains(u)) {
        if (stored(u, true)) return;
        own_edges_.insert(u);
      }
      need_node(put->src());
      need_node(put->dst());
    }
  };
  for (const auto& v : vectors_) {
    need_node(v.uuid());
    if (const auto u = uuid_from_bytes(v.uuid())) need_edge(*u);
  }
  for (const auto& u : edge_order_) {
    if (own_edges_.contains(u)) need_edge(u);
  }
  Overlay out;
  for (const auto& u : node_order_) {
    if (!own_nodes_.contains(u)) continue;
    out.nodes_.emplace(u, std::move(nodes_.at(u)));
    out.node_order_.push_back(u);
  }
  for (const auto& u : edge_order_) {
    if (!own_edges_.contains(u)) continue;
    out.edges_.emplace(u, std::move(edges_.at(u)));
    out.edge_order_.push_back(u);
  }
  out.vectors_ = std::move(vectors_);
  out.dropped_vectors_ = std::move(dropped_vectors_);
  return out;
}

void Overlay::absorb(const Overlay& committed) {
  if (empty()) return;
  for (const auto& u : committed.node_order_) {
    const NodeState& state = committed.nodes_.at(u);
    if (auto it = nodes_.find(u); it != nodes_.end()) it->second = state;
    if (std::holds_alternative<DeletedNode>(state)) drop_vectors(u);
  }
  for (const auto& u : committed.edge_order_) {
    const EdgeState& state = committed.edges_.at(u);
    if (auto it = edges_.find(u); it != edges_.end()) it->second = state;
    if (std::holds_alternative<DeletedEdge>(state)) drop_vectors(u);
  }
  for (const auto& u : committed.dropped_vectors_) drop_vectors(u);
  // A vector the chunk set is newer than the script's pending one of the same element and kind,
  // which the script's batch would otherwise write over it.
  for (const auto& set : committed.vectors_) {
    std::erase_if(vectors_, [&](const v1::SetVector& pending) {
      return pending.uuid() == set.uuid() && pending.vkind() == set.vkind();
    });
  }
}

void Overlay::push_vector(v1::SetVector vector) { vectors_.push_back(std::move(vector)); }
void Overlay::drop_vectors(const types::Uuid16& uuid) {
  if (tracking_) dropped_vectors_.insert(uuid);
  const std::string b = bytes_of(uuid);
  std::erase_if(vectors_, [&](const v1::SetVector& v) { return v.uuid() == b; });
}

const Overlay::NodeState* Overlay::node(const types::Uuid16& uuid) const {
  auto it = nodes_.find(uuid);
  return it == nodes_.end() ? nullptr : &it->second;
}
const Overlay::EdgeState* Overlay::edge(const types::Uuid16& uuid) const {
  auto it = edges_.find(uuid);
  return it == edges_.end() ? nullptr : &it->second;
}

template <typename Next>
void Overlay::drain(Next&& next) {
  for (const auto& u : node_order_) {
    v1::Effect& e = next();
    auto& state = nodes_.at(u);
    if (auto* put = std::get_if<v1::NodeRecord>(&state)) {
      *e.mutable_put_node() = std::move(*put);
    } else {
      e.mutable_delete_node()->set_uuid(bytes_of(u));
      e.mutable_delete_node()->set_detach(std::get<DeletedNode>(state).detach);
    }
  }
  for (const auto& u : edge_order_) {
    v1::Effect& e = next();
    auto& state = edges_.at(u);
    if (auto* put = std::get_if<v1::EdgeRecord>(&state)) {
      *e.mutable_put_edge() = std::move(*put);
    } else {
      e.mutable_delete_edge()->set_edge_uuid(bytes_of(u));
    }
  }
  for (auto& v : vectors_) *next().mutable_set_vector() = std::move(v);
  nodes_.clear();
  edges_.clear();
  node_order_.clear();
  edge_order_.clear();
  vectors_.clear();
}

std::vector<v1::Effect> Overlay::into_effects() && {
  std::vector<v1::Effect> out;
  out.reserve(effect_count());
  drain([&]() -> v1::Effect& { return out.emplace_back(); });
  return out;
}

void Overlay::into_batch(v1::EffectsBatch& batch) && {
  auto* effects = batch.mutable_effects();
  effects->Reserve(effects->size() + static_cast<int>(effect_count()));
  drain([&]() -> v1::Effect& { return *effects->Add(); });
}

}  // namespace kelvarin::exec

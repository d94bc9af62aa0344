#include "exec/overlay.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "exec/ops.h"
#include "proto/canonical.h"

namespace kelvarin::exec {

namespace {

std::string bytes_of(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize};
}

// The state is built where the map keeps it: a record moved through a temporary state first
// would be moved once more, and a bulk create stages one record per row.
// Whether the state replaced was a deletion (of type `Deleted`).
template <typename Deleted, typename Map, typename State>
bool record(Map& map, std::vector<types::Uuid16>& order, const types::Uuid16& uuid, State&& state) {
  using T = std::decay_t<State>;
  auto [it, inserted] = map.try_emplace(uuid, std::in_place_type<T>, std::forward<State>(state));
  if (inserted) {
    order.push_back(uuid);
    return false;
  }
  const bool was_deleted = std::holds_alternative<Deleted>(it->second);
  it->second.template emplace<T>(std::forward<State>(state));
  return was_deleted;
}

}  // namespace

void Overlay::put_node(const types::Uuid16& uuid, v1::NodeRecord&& r) {
  if (tracking_) own_nodes_.insert(uuid);
  if (record<DeletedNode>(nodes_, node_order_, uuid, std::move(r))) put_over_deleted(uuid);
}
void Overlay::put_node(const types::Uuid16& uuid, const v1::NodeRecord& r) {
  put_node(uuid, v1::NodeRecord(r));
}
void Overlay::delete_node(const types::Uuid16& uuid, bool detach) {
  if (tracking_) own_nodes_.insert(uuid);
  forget_cleared(uuid);
  record<DeletedNode>(nodes_, node_order_, uuid, DeletedNode{detach});
}
void Overlay::put_edge(const types::Uuid16& uuid, v1::EdgeRecord&& r) {
  if (tracking_) own_edges_.insert(uuid);
  if (record<DeletedEdge>(edges_, edge_order_, uuid, std::move(r))) put_over_deleted(uuid);
}
void Overlay::put_edge(const types::Uuid16& uuid, const v1::EdgeRecord& r) {
  put_edge(uuid, v1::EdgeRecord(r));
}
void Overlay::delete_edge(const types::Uuid16& uuid) {
  if (tracking_) own_edges_.insert(uuid);
  forget_cleared(uuid);
  record<DeletedEdge>(edges_, edge_order_, uuid, DeletedEdge{});
}

// The deletion effect removes every stored vector of the element itself; a put that replaces it
// has to say so.
void Overlay::put_over_deleted(const types::Uuid16& uuid) {
  forget_cleared(uuid);
  cleared_vectors_.emplace_back(uuid, kAllVectorKinds);
}
void Overlay::forget_cleared(const types::Uuid16& uuid) {
  if (cleared_vectors_.empty()) return;
  std::erase_if(cleared_vectors_, [&](const auto& c) { return c.first == uuid; });
}
bool Overlay::holds_put(const types::Uuid16& uuid) const {
  const NodeState* n = node(uuid);
  if (n != nullptr && std::holds_alternative<v1::NodeRecord>(*n)) return true;
  const EdgeState* e = edge(uuid);
  return e != nullptr && std::holds_alternative<v1::EdgeRecord>(*e);
}
size_t Overlay::cleared_vector_count() const {
  size_t n = 0;
  for (const auto& [uuid, kinds] : cleared_vectors_) {
    if (holds_put(uuid)) n += static_cast<size_t>(std::popcount(kinds));
  }
  return n;
}

void Overlay::carry_edge(const types::Uuid16& uuid) {
  if (!tracking_ || !edges_.contains(uuid)) return;
  own_edges_.insert(uuid);
  carried_edges_.insert(uuid);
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

namespace {

// Scalars compared as stored (a float by its bits, as the store keeps them); lists and maps by
// their canonical bytes.
bool same_value(const v1::PValue& a, const v1::PValue& b) {
  if (a.kind_case() != b.kind_case()) return false;
  switch (a.kind_case()) {
    case v1::PValue::KIND_NOT_SET:
    case v1::PValue::kNullValue:
      return true;
    case v1::PValue::kBoolValue:
      return a.bool_value() == b.bool_value();
    case v1::PValue::kIntValue:
      return a.int_value() == b.int_value();
    case v1::PValue::kFloatValue:
      return std::bit_cast<uint64_t>(a.float_value()) == std::bit_cast<uint64_t>(b.float_value());
    case v1::PValue::kStringValue:
      return a.string_value() == b.string_value();
    case v1::PValue::kTimestampUs:
      return a.timestamp_us() == b.timestamp_us();
    default:
      return proto::encode_canonical(a) == proto::encode_canonical(b);
  }
}

// The attributes the chunk removed from or set otherwise in what it found, applied to `out`.
void take_changed_attributes(google::protobuf::Map<std::string, v1::PValue>& out,
                             const google::protobuf::Map<std::string, v1::PValue>& found,
                             const google::protobuf::Map<std::string, v1::PValue>& left) {
  for (const auto& [key, value] : found) {
    if (!left.contains(key)) out.erase(key);
  }
  for (const auto& [key, value] : left) {
    auto it = found.find(key);
    if (it == found.end() || !same_value(it->second, value)) out[key] = value;
  }
}

template <typename Ids>
bool has_id(const Ids& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A field the chunk changed, copied from what it left; the record's other fields stay as `out`
// has them.
#define KV_TAKE_CHANGED(field) \
  if (found.field() != left.field()) out.set_##field(left.field())
#define KV_TAKE_CHANGED_OPTIONAL(field)                                             \
  if (found.has_##field() != left.has_##field() || found.field() != left.field()) { \
    if (left.has_##field()) {                                                       \
      out.set_##field(left.field());                                                \
    } else {                                                                        \
      out.clear_##field();                                                          \
    }                                                                               \
  }

// The stored record with the changes a chunk made to the record it `found` (the script's pending
// one) to leave `left`.
v1::NodeRecord rebased(v1::NodeRecord out, const v1::NodeRecord& found,
                       const v1::NodeRecord& left) {
  KV_TAKE_CHANGED(name);
  KV_TAKE_CHANGED(group_id);
  KV_TAKE_CHANGED(acl_tag);
  KV_TAKE_CHANGED(created_at_us);
  KV_TAKE_CHANGED(summary);
  if (!std::equal(found.labels().begin(), found.labels().end(), left.labels().begin(),
                  left.labels().end())) {
    // Labels the chunk found and dropped leave; those it added join, in its order.
    std::vector<uint32_t> labels;
    for (uint32_t id : out.labels()) {
      if (!has_id(found.labels(), id) || has_id(left.labels(), id)) labels.push_back(id);
    }
    for (uint32_t id : left.labels()) {
      if (!has_id(found.labels(), id) && !has_id(labels, id)) labels.push_back(id);
    }
    out.mutable_labels()->Assign(labels.begin(), labels.end());
  }
  take_changed_attributes(*out.mutable_attributes(), found.attributes(), left.attributes());
  return out;
}

v1::EdgeRecord rebased(v1::EdgeRecord out, const v1::EdgeRecord& found,
                       const v1::EdgeRecord& left) {
  KV_TAKE_CHANGED(etype);
  KV_TAKE_CHANGED(src);
  KV_TAKE_CHANGED(dst);
  KV_TAKE_CHANGED(name);
  KV_TAKE_CHANGED(fact);
  KV_TAKE_CHANGED(group_id);
  KV_TAKE_CHANGED(acl_tag);
  KV_TAKE_CHANGED(t_created_us);
  KV_TAKE_CHANGED_OPTIONAL(t_expired_us);
  KV_TAKE_CHANGED_OPTIONAL(t_valid_us);
  KV_TAKE_CHANGED_OPTIONAL(t_invalid_us);
  KV_TAKE_CHANGED_OPTIONAL(dst_shard);
  KV_TAKE_CHANGED_OPTIONAL(routing_epoch);
  if (!std::equal(found.episodes().begin(), found.episodes().end(), left.episodes().begin(),
                  left.episodes().end())) {
    *out.mutable_episodes() = left.episodes();
  }
  take_changed_attributes(*out.mutable_attributes(), found.attributes(), left.attributes());
  return out;
}

#undef KV_TAKE_CHANGED
#undef KV_TAKE_CHANGED_OPTIONAL

// The script's pending record of an element, or null.
template <typename Record, typename State>
const Record* pending_put(const State* state) {
  return state != nullptr ? std::get_if<Record>(state) : nullptr;
}

}  // namespace

ExecResult<Overlay> Overlay::take_own(Overlay* script, const Snapshot& snapshot) && {
  if (!tracking_) return std::move(*this);
  // The snapshot's records, each read once. A read that fails is kept as the answer of the whole
  // call: every decision taken after it is dropped, before anything is changed, and the record
  // it could not read is never taken for an absent one.
  std::optional<ExecError> failed;
  const std::optional<v1::NodeRecord> no_node;
  const std::optional<v1::EdgeRecord> no_edge;
  std::unordered_map<types::Uuid16, std::optional<v1::NodeRecord>> stored_nodes;
  std::unordered_map<types::Uuid16, std::optional<v1::EdgeRecord>> stored_edges;
  const auto stored_node = [&](const types::Uuid16& u) -> const std::optional<v1::NodeRecord>& {
    auto it = stored_nodes.find(u);
    if (it == stored_nodes.end()) {
      if (failed) return no_node;
      auto r = snapshot.node(u);
      if (!r) {
        failed.emplace(std::move(r.error()));
        return no_node;
      }
      it = stored_nodes.emplace(u, std::move(*r)).first;
    }
    return it->second;
  };
  const auto stored_edge = [&](const types::Uuid16& u) -> const std::optional<v1::EdgeRecord>& {
    auto it = stored_edges.find(u);
    if (it == stored_edges.end()) {
      if (failed) return no_edge;
      auto r = snapshot.edge(u);
      if (!r) {
        failed.emplace(std::move(r.error()));
        return no_edge;
      }
      it = stored_edges.emplace(u, std::move(*r)).first;
    }
    return it->second;
  };
  // What the chunk found of the elements it touched: the script's pending records, kept before
  // the script takes over the chunk's latest states (whatever the chunk commits of them).
  std::unordered_map<types::Uuid16, v1::NodeRecord> found_nodes;
  std::unordered_map<types::Uuid16, v1::EdgeRecord> found_edges;
  for (const auto& u : own_nodes_) {
    if (const auto* put = pending_put<v1::NodeRecord>(script->node(u)))
      found_nodes.emplace(u, *put);
  }
  for (const auto& u : own_edges_) {
    if (const auto* put = pending_put<v1::EdgeRecord>(script->edge(u)))
      found_edges.emplace(u, *put);
  }
  // Deletions of stored relationships the chunk staged because the script had deleted an end of
  // them with DETACH (the chunk created that node again): they are the script's detach, and wait
  // for its batch, unless the chunk deletes the other end without DETACH.
  std::vector<types::Uuid16> script_detached;
  std::unordered_set<types::Uuid16> left_to_script;
  const bool script_detaches =
      std::any_of(script->nodes_.begin(), script->nodes_.end(), [](const auto& n) {
        const auto* d = std::get_if<DeletedNode>(&n.second);
        return d != nullptr && d->detach;
      });
  if (script_detaches) {
    for (const auto& u : own_edges_) {
      if (!std::holds_alternative<DeletedEdge>(edges_.at(u)) || script->edge(u) != nullptr)
        continue;
      const auto& stored = stored_edge(u);
      if (!stored) continue;
      bool detached = false;
      bool plain = false;
      for (const std::string* end : {&stored->src(), &stored->dst()}) {
        const auto n = uuid_from_bytes(*end);
        if (!n) continue;
        const auto* before = script->node(*n);
        const auto* d = before != nullptr ? std::get_if<DeletedNode>(before) : nullptr;
        detached = detached || (d != nullptr && d->detach);
        auto now = nodes_.find(*n);
        const auto* mine = now != nodes_.end() && own_nodes_.contains(*n)
                               ? std::get_if<DeletedNode>(&now->second)
                               : nullptr;
        plain = plain || (mine != nullptr && !mine->detach);
      }
      if (detached && !plain) {
        script_detached.push_back(u);
        left_to_script.insert(u);
      }
    }
  }
  // The chunk's own edges, those deletions left to the script's batch aside.
  const auto own_edge = [&](const types::Uuid16& u) {
    return own_edges_.contains(u) && !left_to_script.contains(u);
  };

  // What the chunk commits. An element it has not touched itself holds the script's state here:
  // a script's pending record that the snapshot does not hold goes with the chunk's vectors and
  // relationships standing on it. A chunk's change of a record only the script has created waits
  // for the script's batch, unless something the chunk commits stands on it.
  std::unordered_set<types::Uuid16> vector_owners;
  for (const auto& v : vectors_) {
    if (const auto u = uuid_from_bytes(v.uuid())) vector_owners.insert(*u);
  }
  std::unordered_set<types::Uuid16> commit_edges;
  for (const auto& u : edge_order_) {
    const bool put = std::holds_alternative<v1::EdgeRecord>(edges_.at(u));
    const bool named = vector_owners.contains(u);
    if (own_edge(u)) {
      if (!(put && !named && found_edges.contains(u) && !stored_edge(u))) commit_edges.insert(u);
    } else if (named && put && !stored_edge(u)) {
      commit_edges.insert(u);
    }
  }
  std::unordered_set<types::Uuid16> needed = std::move(vector_owners);
  for (const auto& u : commit_edges) {
    if (const auto* put = std::get_if<v1::EdgeRecord>(&edges_.at(u))) {
      if (const auto src = uuid_from_bytes(put->src())) needed.insert(*src);
      if (const auto dst = uuid_from_bytes(put->dst())) needed.insert(*dst);
    }
  }
  std::unordered_set<types::Uuid16> commit_nodes;
  for (const auto& u : node_order_) {
    const bool put = std::holds_alternative<v1::NodeRecord>(nodes_.at(u));
    const bool stands_under = needed.contains(u);
    if (own_nodes_.contains(u)) {
      if (!(put && !stands_under && found_nodes.contains(u) && !stored_node(u))) {
        commit_nodes.insert(u);
      }
    } else if (stands_under && put && !stored_node(u)) {
      commit_nodes.insert(u);
    }
  }

  // The stored records the chunk's committed changes are rebased onto: those of the records it
  // found pending in the script (few or none: a bulk create finds nothing there).
  for (const auto& [u, found] : found_nodes) {
    if (commit_nodes.contains(u) && std::holds_alternative<v1::NodeRecord>(nodes_.at(u))) {
      (void)stored_node(u);
    }
  }
  for (const auto& [u, found] : found_edges) {
    if (commit_edges.contains(u) && own_edge(u) && !carried_edges_.contains(u) &&
        std::holds_alternative<v1::EdgeRecord>(edges_.at(u))) {
      (void)stored_edge(u);
    }
  }
  if (failed) return exec_fail(std::move(*failed));

  script->absorb_own(*this);
  for (const auto& u : script_detached) {
    own_edges_.erase(u);
    script->delete_edge(u);
  }

  Overlay out;
  for (const auto& u : node_order_) {
    if (!commit_nodes.contains(u)) continue;
    NodeState state = std::move(nodes_.at(u));
    if (auto* left = std::get_if<v1::NodeRecord>(&state);
        left != nullptr && own_nodes_.contains(u)) {
      auto found = found_nodes.find(u);
      if (found != found_nodes.end() && stored_node(u)) {
        *left = rebased(*stored_node(u), found->second, *left);
      }
    }
    out.nodes_.emplace(u, std::move(state));
    out.node_order_.push_back(u);
  }
  for (const auto& u : edge_order_) {
    if (!commit_edges.contains(u)) continue;
    EdgeState state = std::move(edges_.at(u));
    if (auto* left = std::get_if<v1::EdgeRecord>(&state);
        left != nullptr && own_edges_.contains(u) && !carried_edges_.contains(u)) {
      auto found = found_edges.find(u);
      if (found != found_edges.end() && stored_edge(u)) {
        *left = rebased(*stored_edge(u), found->second, *left);
      }
    }
    out.edges_.emplace(u, std::move(state));
    out.edge_order_.push_back(u);
  }
  out.vectors_ = std::move(vectors_);
  // The chunk's elements deleted and put again: their stored vectors go with the batch that puts
  // them, this one or, for a record only the script has created, the script's.
  for (const auto& [u, kinds] : cleared_vectors_) {
    if (out.holds_put(u)) {
      out.cleared_vectors_.emplace_back(u, kinds);
    } else if (script->holds_put(u)) {
      script->forget_cleared(u);
      script->cleared_vectors_.emplace_back(u, kinds);
    }
  }
  return out;
}

void Overlay::absorb_own(const Overlay& chunk) {
  for (const auto& u : chunk.own_nodes_) {
    const NodeState& state = chunk.nodes_.at(u);
    if (auto it = nodes_.find(u); it != nodes_.end()) it->second = state;
    if (std::holds_alternative<DeletedNode>(state)) drop_vectors(u);
  }
  for (const auto& u : chunk.own_edges_) {
    const EdgeState& state = chunk.edges_.at(u);
    if (auto it = edges_.find(u); it != edges_.end()) it->second = state;
    if (std::holds_alternative<DeletedEdge>(state)) drop_vectors(u);
  }
  for (const auto& u : chunk.dropped_vectors_) drop_vectors(u);
  // A vector the chunk set is newer than the script's pending one of the same element and kind,
  // which the script's batch would otherwise write over it.
  for (const auto& set : chunk.vectors_) {
    std::erase_if(vectors_, [&](const v1::SetVector& pending) {
      return pending.uuid() == set.uuid() && pending.vkind() == set.vkind();
    });
    // The same for a stored vector this overlay still removes: the chunk wrote a newer one.
    const auto u = uuid_from_bytes(set.uuid());
    if (!u || set.vkind() > 1) continue;
    for (auto& [uuid, kinds] : cleared_vectors_) {
      if (uuid == *u) kinds = static_cast<uint8_t>(kinds & ~(1u << set.vkind()));
    }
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
  for (const auto& [uuid, kinds] : cleared_vectors_) {
    if (!holds_put(uuid)) continue;
    for (uint32_t kind = 0; kind < 2; ++kind) {
      if ((kinds & (1u << kind)) == 0) continue;
      v1::DeleteVector* del = next().mutable_delete_vector();
      del->set_vkind(kind);
      del->set_uuid(bytes_of(uuid));
    }
  }
  for (auto& v : vectors_) *next().mutable_set_vector() = std::move(v);
  cleared_vectors_.clear();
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

#include "exec/overlay.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "exec/ops.h"
#include "graph/stored_records.h"
#include "proto/canonical.h"

namespace kelvarin::exec {

namespace {

std::string bytes_of(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize};
}

// The encoded size of a pending state: a deletion's is all in its effect's frame.
template <typename State>
uint64_t payload_of(const State& state) {
  return std::visit(
      [](const auto& s) -> uint64_t {
        if constexpr (std::is_base_of_v<google::protobuf::MessageLite, std::decay_t<decltype(s)>>) {
          return s.ByteSizeLong();
        } else {
          return 0;
        }
      },
      state);
}

// Follows a record's encoded size from `before` to `after` (0: none) in the bytes held and the
// count of records past the record bound.
void recount(uint64_t& bytes, size_t& past_bound, uint64_t before, uint64_t after) {
  bytes = bytes - before + after;
  if (before > graph::apply::kMaxRecordBytes) --past_bound;
  if (after > graph::apply::kMaxRecordBytes) ++past_bound;
}

// The state is built where the map keeps it: a record moved through a temporary state first
// would be moved once more, and a bulk create stages one record per row. `bytes` and `past_bound`
// follow the payload of the state replaced and the one recorded.
// Whether the state replaced was a deletion (of type `Deleted`).
template <typename Deleted, typename Map, typename State>
bool record(Map& map, std::vector<types::Uuid16>& order, uint64_t& bytes, size_t& past_bound,
            const types::Uuid16& uuid, State&& state) {
  using T = std::decay_t<State>;
  auto [it, inserted] = map.try_emplace(uuid, std::in_place_type<T>, std::forward<State>(state));
  if (inserted) {
    order.push_back(uuid);
    recount(bytes, past_bound, 0, payload_of(it->second));
    return false;
  }
  const bool was_deleted = std::holds_alternative<Deleted>(it->second);
  const uint64_t before = payload_of(it->second);
  it->second.template emplace<T>(std::forward<State>(state));
  recount(bytes, past_bound, before, payload_of(it->second));
  return was_deleted;
}

// Drops the states of `uuids` from the map and from the staging order, and their payload from
// `bytes` and `past_bound`.
template <typename Map>
void forget_states(Map& map, std::vector<types::Uuid16>& order, uint64_t& bytes, size_t& past_bound,
                   const std::unordered_set<types::Uuid16>& uuids) {
  std::erase_if(order, [&](const types::Uuid16& u) { return uuids.contains(u); });
  for (const auto& u : uuids) {
    if (auto it = map.find(u); it != map.end()) {
      recount(bytes, past_bound, payload_of(it->second), 0);
      map.erase(it);
    }
  }
}

}  // namespace

void Overlay::put_node(const types::Uuid16& uuid, v1::NodeRecord&& r) {
  node_sizes_.erase(uuid);
  if (record<DeletedNode>(nodes_, node_order_, payload_bytes_, records_past_bound_, uuid,
                          std::move(r)))
    put_over_deleted(uuid);
}
void Overlay::put_node(const types::Uuid16& uuid, const v1::NodeRecord& r) {
  put_node(uuid, v1::NodeRecord(r));
}
void Overlay::delete_node(const types::Uuid16& uuid, bool detach) {
  node_sizes_.erase(uuid);
  forget_cleared(uuid);
  record<DeletedNode>(nodes_, node_order_, payload_bytes_, records_past_bound_, uuid,
                      DeletedNode{detach});
}
void Overlay::put_edge(const types::Uuid16& uuid, v1::EdgeRecord&& r) {
  edge_sizes_.erase(uuid);
  if (record<DeletedEdge>(edges_, edge_order_, payload_bytes_, records_past_bound_, uuid,
                          std::move(r)))
    put_over_deleted(uuid);
}
void Overlay::put_edge(const types::Uuid16& uuid, const v1::EdgeRecord& r) {
  put_edge(uuid, v1::EdgeRecord(r));
}
void Overlay::delete_edge(const types::Uuid16& uuid) {
  edge_sizes_.erase(uuid);
  forget_cleared(uuid);
  record<DeletedEdge>(edges_, edge_order_, payload_bytes_, records_past_bound_, uuid,
                      DeletedEdge{});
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

Overlay Overlay::for_chunk() {
  Overlay out;
  out.chunk_ = true;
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

// `out` (the script's pending record) with the changes a chunk made to the stored record it
// `found` to leave `left`.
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

ExecResult<Overlay::ChunkBase> Overlay::chunk_base(const Overlay& chunk,
                                                   const Snapshot& snapshot) const {
  ChunkBase base;
  for (const auto& u : chunk.node_order_) {
    if (!std::holds_alternative<v1::NodeRecord>(chunk.nodes_.at(u))) continue;
    if (pending_put<v1::NodeRecord>(node(u)) == nullptr) continue;
    auto r = snapshot.node(u);
    if (!r) return exec_fail(std::move(r.error()));
    base.nodes.emplace(u, std::move(*r));
  }
  for (const auto& u : chunk.edge_order_) {
    if (!std::holds_alternative<v1::EdgeRecord>(chunk.edges_.at(u))) continue;
    if (pending_put<v1::EdgeRecord>(edge(u)) == nullptr) continue;
    auto r = snapshot.edge(u);
    if (!r) return exec_fail(std::move(r.error()));
    base.edges.emplace(u, std::move(*r));
  }
  return base;
}

ExecResult<void> Overlay::check_chunk_deletes(const Overlay& chunk, const ChunkBase& base) const {
  std::unordered_set<std::string> deleted;
  for (const auto& u : chunk.node_order_) {
    const auto* d = std::get_if<DeletedNode>(&chunk.nodes_.at(u));
    if (d != nullptr && !d->detach) deleted.insert(bytes_of(u));
  }
  if (deleted.empty()) return {};
  for (const auto& u : edge_order_) {
    const auto* put = std::get_if<v1::EdgeRecord>(&edges_.at(u));
    if (put == nullptr) continue;
    // The relationship's ends as `absorb_chunk` leaves them.
    const std::string* src = &put->src();
    const std::string* dst = &put->dst();
    if (const EdgeState* state = chunk.edge(u)) {
      const auto* left = std::get_if<v1::EdgeRecord>(state);
      if (left == nullptr) continue;  // the chunk deleted it
      const auto& found = base.edges.at(u);
      if (!found || found->src() != left->src()) src = &left->src();
      if (!found || found->dst() != left->dst()) dst = &left->dst();
    }
    if (deleted.contains(*src) || deleted.contains(*dst)) {
      return exec_fail(ExecError::delete_with_relationships());
    }
  }
  return {};
}

void Overlay::absorb_chunk(const Overlay& chunk, const ChunkBase& base) {
  const auto& found_nodes = base.nodes;
  const auto& found_edges = base.edges;
  std::unordered_set<types::Uuid16> gone_nodes;
  std::unordered_set<types::Uuid16> gone_edges;
  std::unordered_set<std::string> detached;
  for (const auto& u : chunk.node_order_) {
    const NodeState& state = chunk.nodes_.at(u);
    auto it = nodes_.find(u);
    if (const auto* deleted = std::get_if<DeletedNode>(&state)) {
      // Deleted in the store by the chunk's batch: nothing of the script's is left to write.
      drop_vectors(u);
      if (it != nodes_.end()) gone_nodes.insert(u);
      if (deleted->detach) detached.insert(bytes_of(u));
      continue;
    }
    if (it == nodes_.end()) continue;
    auto* pending = std::get_if<v1::NodeRecord>(&it->second);
    if (pending == nullptr) continue;
    const auto& left = std::get<v1::NodeRecord>(state);
    const auto& found = found_nodes.at(u);
    node_sizes_.erase(u);
    const uint64_t before = pending->ByteSizeLong();
    *pending = found ? rebased(std::move(*pending), *found, left) : left;
    recount(payload_bytes_, records_past_bound_, before, pending->ByteSizeLong());
  }
  for (const auto& u : chunk.edge_order_) {
    const EdgeState& state = chunk.edges_.at(u);
    auto it = edges_.find(u);
    if (std::holds_alternative<DeletedEdge>(state)) {
      drop_vectors(u);
      if (it != edges_.end()) gone_edges.insert(u);
      continue;
    }
    if (it == edges_.end()) continue;
    auto* pending = std::get_if<v1::EdgeRecord>(&it->second);
    if (pending == nullptr) continue;
    const auto& left = std::get<v1::EdgeRecord>(state);
    const auto& found = found_edges.at(u);
    edge_sizes_.erase(u);
    const uint64_t before = pending->ByteSizeLong();
    *pending = found ? rebased(std::move(*pending), *found, left) : left;
    recount(payload_bytes_, records_past_bound_, before, pending->ByteSizeLong());
  }
  // The script's relationships of a node the chunk deleted with DETACH go with it, as they would
  // have had the chunk seen them; written afterwards, they would hang on a node that is gone.
  if (!detached.empty()) {
    for (const auto& [u, state] : edges_) {
      const auto* put = std::get_if<v1::EdgeRecord>(&state);
      if (put != nullptr && (detached.contains(put->src()) || detached.contains(put->dst()))) {
        gone_edges.insert(u);
      }
    }
    for (const auto& u : gone_edges) drop_vectors(u);
  }
  for (const auto& u : chunk.dropped_vectors_) drop_vectors(u);
  // A vector the chunk set is newer than the script's pending one of the same element and kind,
  // which the script's batch would otherwise write over it.
  for (const auto& set : chunk.vectors_) {
    std::erase_if(vectors_, [&](const v1::SetVector& pending) {
      if (pending.uuid() != set.uuid() || pending.vkind() != set.vkind()) return false;
      payload_bytes_ -= pending.ByteSizeLong();
      return true;
    });
    // The same for a stored vector this overlay still removes: the chunk wrote a newer one.
    const auto u = uuid_from_bytes(set.uuid());
    if (!u || set.vkind() > 1) continue;
    for (auto& [uuid, kinds] : cleared_vectors_) {
      if (uuid == *u) kinds = static_cast<uint8_t>(kinds & ~(1u << set.vkind()));
    }
  }
  forget_nodes(gone_nodes);
  forget_edges(gone_edges);
}

void Overlay::forget_nodes(const std::unordered_set<types::Uuid16>& uuids) {
  if (uuids.empty()) return;
  forget_states(nodes_, node_order_, payload_bytes_, records_past_bound_, uuids);
  for (const auto& u : uuids) {
    forget_cleared(u);
    node_sizes_.erase(u);
  }
}

void Overlay::forget_edges(const std::unordered_set<types::Uuid16>& uuids) {
  if (uuids.empty()) return;
  forget_states(edges_, edge_order_, payload_bytes_, records_past_bound_, uuids);
  for (const auto& u : uuids) {
    forget_cleared(u);
    edge_sizes_.erase(u);
  }
}

const v1::SetVector* Overlay::pending_vector(uint32_t kind, const types::Uuid16& uuid,
                                             bool& cleared) const {
  cleared = false;
  if (vectors_.empty() && cleared_vectors_.empty()) return nullptr;
  const std::string b = bytes_of(uuid);
  for (auto it = vectors_.rbegin(); it != vectors_.rend(); ++it) {
    if (it->vkind() == kind && it->uuid() == b) return &*it;
  }
  if (kind < 2 && holds_put(uuid)) {
    for (const auto& [u, kinds] : cleared_vectors_) {
      if (u == uuid && (kinds & (1u << kind)) != 0) cleared = true;
    }
  }
  return nullptr;
}

void Overlay::push_vector(v1::SetVector vector) {
  payload_bytes_ += vector.ByteSizeLong();
  vectors_.push_back(std::move(vector));
}
void Overlay::drop_vectors(const types::Uuid16& uuid) {
  if (chunk_) dropped_vectors_.insert(uuid);
  const std::string b = bytes_of(uuid);
  std::erase_if(vectors_, [&](const v1::SetVector& v) {
    if (v.uuid() != b) return false;
    payload_bytes_ -= v.ByteSizeLong();
    return true;
  });
}

namespace {

uint64_t varint_bytes(uint64_t v) {
  uint64_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A packed label list whose ids take `ids` bytes: its key and length, then the ids; nothing for
// an empty list.
uint64_t label_field_bytes(uint64_t ids) { return ids == 0 ? 0 : 1 + varint_bytes(ids) + ids; }

// The encoded size of the record's fields other than its labels, attributes and episodes: those
// are set aside (their storage swapped out, not copied) while the rest is sized, so the cost does
// not grow with them.
uint64_t fields_bytes(v1::NodeRecord& r) {
  google::protobuf::RepeatedField<uint32_t> labels;
  google::protobuf::Map<std::string, v1::PValue> attributes;
  labels.Swap(r.mutable_labels());
  attributes.swap(*r.mutable_attributes());
  const uint64_t n = r.ByteSizeLong();
  labels.Swap(r.mutable_labels());
  attributes.swap(*r.mutable_attributes());
  return n;
}

uint64_t fields_bytes(v1::EdgeRecord& r) {
  google::protobuf::RepeatedPtrField<std::string> episodes;
  google::protobuf::Map<std::string, v1::PValue> attributes;
  episodes.Swap(r.mutable_episodes());
  attributes.swap(*r.mutable_attributes());
  const uint64_t n = r.ByteSizeLong();
  episodes.Swap(r.mutable_episodes());
  attributes.swap(*r.mutable_attributes());
  return n;
}

// What the attribute `key` adds to the record's encoded size (nothing when it has none): the size
// of a record holding that entry alone, the value moved there and back.
template <typename Record>
uint64_t attribute_bytes(Record& r, std::string_view key) {
  auto* attributes = r.mutable_attributes();
  auto it = attributes->find(std::string(key));
  if (it == attributes->end()) return 0;
  Record one;
  v1::PValue& slot = (*one.mutable_attributes())[it->first];
  slot.Swap(&it->second);
  const uint64_t n = one.ByteSizeLong();
  slot.Swap(&it->second);
  return n;
}

template <typename Record>
uint64_t changeable_bytes(Record& r, std::optional<std::string_view> key) {
  return fields_bytes(r) + (key ? attribute_bytes(r, *key) : 0);
}

}  // namespace

Overlay::NodeSizes& Overlay::node_sizes(const types::Uuid16& uuid, const v1::NodeRecord& r) {
  auto [it, inserted] = node_sizes_.try_emplace(uuid);
  if (inserted) {
    it->second.bytes = r.ByteSizeLong();
    for (uint32_t id : r.labels()) it->second.label_bytes += varint_bytes(id);
    it->second.labels.insert(r.labels().begin(), r.labels().end());
  }
  return it->second;
}

uint64_t& Overlay::edge_bytes(const types::Uuid16& uuid, const v1::EdgeRecord& r) {
  auto [it, inserted] = edge_sizes_.try_emplace(uuid);
  if (inserted) it->second = r.ByteSizeLong();
  return it->second;
}

bool Overlay::add_staged_label(const types::Uuid16& node, uint32_t id) {
  auto& r = std::get<v1::NodeRecord>(nodes_.at(node));
  NodeSizes& sizes = node_sizes(node, r);
  if (!sizes.labels.insert(id).second) return false;
  r.add_labels(id);
  const uint64_t before = label_field_bytes(sizes.label_bytes);
  sizes.label_bytes += varint_bytes(id);
  const uint64_t after = sizes.bytes - before + label_field_bytes(sizes.label_bytes);
  recount(payload_bytes_, records_past_bound_, sizes.bytes, after);
  sizes.bytes = after;
  return true;
}

ExecResult<void> Overlay::change_staged_node(
    const types::Uuid16& node, std::optional<std::string_view> key,
    const std::function<ExecResult<void>(v1::NodeRecord&)>& change) {
  auto& r = std::get<v1::NodeRecord>(nodes_.at(node));
  NodeSizes& sizes = node_sizes(node, r);
  const uint64_t before = changeable_bytes(r, key);
  auto changed = change(r);
  const uint64_t after = sizes.bytes - before + changeable_bytes(r, key);
  recount(payload_bytes_, records_past_bound_, sizes.bytes, after);
  sizes.bytes = after;
  return changed;
}

void Overlay::replace_staged_node_fields(const types::Uuid16& node, v1::NodeRecord&& fields) {
  auto& r = std::get<v1::NodeRecord>(nodes_.at(node));
  NodeSizes& sizes = node_sizes(node, r);
  fields.clear_labels();
  const uint64_t after = fields.ByteSizeLong() + label_field_bytes(sizes.label_bytes);
  fields.mutable_labels()->Swap(r.mutable_labels());
  r = std::move(fields);
  recount(payload_bytes_, records_past_bound_, sizes.bytes, after);
  sizes.bytes = after;
}

ExecResult<void> Overlay::change_staged_edge(
    const types::Uuid16& edge, std::optional<std::string_view> key,
    const std::function<ExecResult<void>(v1::EdgeRecord&)>& change) {
  auto& r = std::get<v1::EdgeRecord>(edges_.at(edge));
  uint64_t& bytes = edge_bytes(edge, r);
  const uint64_t before = changeable_bytes(r, key);
  auto changed = change(r);
  const uint64_t after = bytes - before + changeable_bytes(r, key);
  recount(payload_bytes_, records_past_bound_, bytes, after);
  bytes = after;
  return changed;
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
  payload_bytes_ = 0;
  records_past_bound_ = 0;
  nodes_.clear();
  edges_.clear();
  node_sizes_.clear();
  edge_sizes_.clear();
  node_order_.clear();
  edge_order_.clear();
  vectors_.clear();
}

Overlay::StoredRows Overlay::take_stored_rows() {
  StoredRows rows = std::move(stored_rows_);
  stored_rows_.clear();
  if (rows.size() > 1) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
    // The last of equal uuids, the latest given, stays.
    size_t out = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + 1 < rows.size() && rows[i + 1].uuid == rows[i].uuid) continue;
      if (out != i) rows[out] = std::move(rows[i]);
      ++out;
    }
    rows.resize(out);
  }
  return rows;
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

#include "exec/context.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/coding.h"
#include "exec/overlay.h"
#include "graph/expand_cache.h"
#include "graph/read.h"
#include "storage/keys.h"

namespace kelvarin::exec {

bool AclScope::admits_restricted(std::string_view acl_tag_bytes) const {
  switch (kind) {
    case Kind::All:
      return true;
    case Kind::Tags:
      return graph::read::acl_admits_tag(std::span<const types::AclTag>(tags), acl_tag_bytes);
    case Kind::NonPack: {
      if (acl_tag_bytes.size() != types::AclTag::kEncodedSize) return false;
      auto tag = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
          reinterpret_cast<const uint8_t*>(acl_tag_bytes.data()), types::AclTag::kEncodedSize));
      return tag && tag->kind() != types::AclTag::Kind::Pack;
    }
  }
  return false;
}

ExecResult<std::optional<v1::NodeRecord>> ExecContext::load_node(const types::Uuid16& uuid) {
  if (overlay_ != nullptr) {
    if (const auto* state = overlay_->node(uuid)) {
      if (const auto* put = std::get_if<v1::NodeRecord>(state)) {
        return std::optional<v1::NodeRecord>(*put);
      }
      return std::optional<v1::NodeRecord>();
    }
  }
  auto r = graph::read::get_node(*txn_, store_, shard_, uuid);
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  if (!r->has_value() || !scope_.admits((*r)->acl_tag())) return std::optional<v1::NodeRecord>();
  return std::move(*r);
}

ExecResult<std::shared_ptr<const v1::NodeRecord>> ExecContext::load_node_shared(
    const types::Uuid16& uuid) {
  if (overlay_ == nullptr) {
    auto r = graph::ExpandCache::shared().node(*txn_, store_, shard_, uuid);
    if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
    if (*r == nullptr || !scope_.admits((*r)->acl_tag())) return nullptr;
    return std::move(*r);
  }
  auto r = load_node(uuid);
  if (!r) return exec_fail(std::move(r.error()));
  if (!*r) return nullptr;
  return std::make_shared<const v1::NodeRecord>(std::move(**r));
}

std::vector<std::optional<std::shared_ptr<const v1::NodeRecord>>> ExecContext::held_nodes_shared(
    std::span<const types::Uuid16> uuids) {
  std::vector<std::optional<std::shared_ptr<const v1::NodeRecord>>> out(uuids.size());
  if (overlay_ != nullptr) return out;
  auto held = graph::ExpandCache::shared().held_nodes(*txn_, store_, shard_, uuids);
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held[i]) continue;
    auto& rec = *held[i];
    if (rec != nullptr && !scope_.admits(rec->acl_tag())) rec = nullptr;
    out[i] = std::move(rec);
  }
  return out;
}

ExecResult<std::shared_ptr<const v1::NodeRecord>> ExecContext::peek_node_shared(
    const types::Uuid16& uuid) {
  if (overlay_ != nullptr) return load_node_shared(uuid);
  auto r = graph::ExpandCache::shared().node_if_free(*txn_, store_, shard_, uuid);
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  if (*r == nullptr || !scope_.admits((*r)->acl_tag())) return nullptr;
  return std::move(*r);
}

namespace {
// The kept answers' key of an index's head: the index id in a node id's place.
constexpr uint8_t kIndexHeadKind = 'h';
types::Uuid16 index_head_id(uint16_t index_id) {
  types::Uuid16::Bytes b{};
  b[0] = static_cast<uint8_t>(index_id >> 8);
  b[1] = static_cast<uint8_t>(index_id & 0xFF);
  return types::Uuid16(b);
}
}  // namespace

std::shared_ptr<const IndexHead> ExecContext::held_index_head(uint16_t index_id) {
  if (overlay_ != nullptr) return nullptr;
  return std::static_pointer_cast<const IndexHead>(graph::ExpandCache::shared().held_other(
      *txn_, store_, kIndexHeadKind, shard_, index_head_id(index_id)));
}

void ExecContext::keep_index_head(uint16_t index_id, std::shared_ptr<const IndexHead> head) {
  if (overlay_ != nullptr) return;
  const size_t cost = sizeof(IndexHead) + head->entries.size() * sizeof(IndexHead::Entry);
  graph::ExpandCache::shared().keep_other(*txn_, store_, kIndexHeadKind, shard_,
                                          index_head_id(index_id), std::move(head), cost);
}

ExecResult<std::optional<v1::EdgeRecord>> ExecContext::load_edge(const types::Uuid16& uuid) {
  if (overlay_ != nullptr) {
    if (const auto* state = overlay_->edge(uuid)) {
      if (const auto* put = std::get_if<v1::EdgeRecord>(state)) {
        return std::optional<v1::EdgeRecord>(*put);
      }
      return std::optional<v1::EdgeRecord>();
    }
  }
  auto r = graph::read::get_edge(*txn_, store_, shard_, uuid);
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  if (!r->has_value() || !scope_.admits((*r)->acl_tag())) return std::optional<v1::EdgeRecord>();
  if (overlay_ != nullptr) {
    // A stored edge goes with an endpoint the script deleted (a detaching delete removes it when
    // applied; a plain one was refused while the edge stood).
    for (const std::string* end : {&(*r)->src(), &(*r)->dst()}) {
      if (end->size() != types::Uuid16::kSize) continue;
      types::Uuid16::Bytes b;
      std::copy(end->begin(), end->end(), b.begin());
      const auto* state = overlay_->node(types::Uuid16(b));
      if (state != nullptr && std::holds_alternative<Overlay::DeletedNode>(*state)) {
        return std::optional<v1::EdgeRecord>();
      }
    }
  }
  return std::move(*r);
}

ExecResult<std::optional<std::vector<float>>> ExecContext::load_vector(uint32_t vector_kind,
                                                                       const types::Uuid16& uuid) {
  auto raw = graph::read::get_optional(
      *txn_, store_.cf(storage::Cf::v_vec),
      storage::keys::vec_key(shard_, static_cast<uint8_t>(vector_kind), uuid));
  if (!raw) return exec_fail(ExecError::graph(std::move(raw.error())));
  if (!raw->has_value()) return std::optional<std::vector<float>>();
  const std::string& bytes = **raw;
  if (bytes.size() % 4 != 0) {
    return exec_fail(
        ExecError::graph(graph::GraphError::malformed("v_vec embedding is not a whole f32 blob")));
  }
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = common::get_le32(bytes.data() + 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

}  // namespace kelvarin::exec

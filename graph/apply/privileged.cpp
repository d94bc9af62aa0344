#include "graph/apply/privileged.h"

#include <map>
#include <set>

#include "common/blake3.h"
#include "common/cid.h"
#include "common/coding.h"
#include "graph/apply/budget.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/frame.h"
#include "graph/apply/pack_artifacts.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;
using E = v1::Effect;
using Effects = google::protobuf::RepeatedPtrField<v1::Effect>;

constexpr std::string_view kPackGroupPrefix = "pack:";

std::unexpected<GraphError> invalid(std::string_view text) {
  return graph_fail(GraphError::invalid_batch(std::string(text)));
}

std::unexpected<GraphError> malformed(std::string_view text) {
  return graph_fail(GraphError::malformed(std::string(text)));
}

// The ids of a name map in name order (protobuf maps iterate in no defined order).
std::map<std::string, uint32_t> sorted(const google::protobuf::Map<std::string, uint32_t>& m) {
  return std::map<std::string, uint32_t>(m.begin(), m.end());
}

// Every assigned id must be one the batch uses, and no id may be assigned twice.
GraphStatus check_assignments(const google::protobuf::Map<std::string, uint32_t>& assigned,
                              const std::set<uint32_t>& used, std::string_view text) {
  std::set<uint32_t> seen;
  for (const auto& [name, id] : sorted(assigned)) {
    if (!used.contains(id) || !seen.insert(id).second) return invalid(text);
  }
  return {};
}

GraphStatus cleanup_shape(const v1::EffectsBatch& batch) {
  if (!batch.interned().empty() || !batch.interned_etypes().empty()) {
    return invalid("Pack cleanup cannot carry schema assignments");
  }
  if (batch.effects_size() != 1) return invalid("Pack cleanup requires exactly one graph wipe");
  const E& effect = batch.effects(0);
  if (effect.op_case() != E::kWipeData) return invalid("Pack cleanup requires WipeData(Graph)");
  const v1::WipeData& wipe = effect.wipe_data();
  if (wipe.category() != v1::WIPE_CATEGORY_GRAPH) {
    return invalid("Pack cleanup requires graph wipe category");
  }
  if (wipe.pack_scope_id() == 0) return invalid("Pack cleanup requires an exact Pack scope");
  return validate_canonical_pack_group(wipe.group_id());
}

GraphStatus artifact_shape(const v1::EffectsBatch& batch) {
  if (!batch.interned().empty() || !batch.interned_etypes().empty()) {
    return invalid("Pack artifact batch cannot carry schema assignments");
  }
  if (batch.effects_size() > kMaxArtifactChunksPerBatch) {
    return invalid("Pack artifact batch exceeds command-size limit");
  }
  const v1::PutPackArtifactChunk& first = batch.effects(0).put_pack_artifact_chunk();
  std::set<uint32_t> ordinals;
  for (const E& effect : batch.effects()) {
    if (effect.op_case() != E::kPutPackArtifactChunk) {
      return invalid("Pack artifact batch cannot mix graph effects");
    }
    const v1::PutPackArtifactChunk& chunk = effect.put_pack_artifact_chunk();
    if (auto s = validate_pack_artifact_chunk_shape(chunk); !s) return s;
    if (!ordinals.insert(chunk.ordinal()).second) {
      return invalid("Pack artifact batch contains duplicate ordinal");
    }
    if (!same_pack_artifact_identity(first, chunk)) {
      return invalid("Pack artifact batch mixes artifact identities");
    }
  }
  return {};
}

GraphStatus install_shape(const v1::EffectsBatch& batch) {
  std::set<std::string> nodes;
  std::set<std::string> edges;
  std::set<uint32_t> used_labels;
  std::set<uint32_t> used_etypes;
  std::optional<std::pair<std::string, uint64_t>> first;
  for (const E& effect : batch.effects()) {
    const std::string* group = nullptr;
    const std::string* tag_bytes = nullptr;
    switch (effect.op_case()) {
      case E::OP_NOT_SET:
        return graph_fail(GraphError::empty_effect());
      case E::kPutNode: {
        const v1::NodeRecord& node = effect.put_node();
        if (!is_uuid(node.uuid())) return invalid("uuid is not 16 bytes");
        if (!nodes.insert(node.uuid()).second) {
          return invalid("Pack install contains duplicate node UUID");
        }
        if (edges.contains(node.uuid())) return invalid("Pack install UUID aliases node and edge");
        used_labels.insert(node.labels().begin(), node.labels().end());
        group = &node.group_id();
        tag_bytes = &node.acl_tag();
        break;
      }
      case E::kPutEdge: {
        const v1::EdgeRecord& edge = effect.put_edge();
        if (!is_uuid(edge.edge_uuid())) return invalid("uuid is not 16 bytes");
        if (!edges.insert(edge.edge_uuid()).second) {
          return invalid("Pack install contains duplicate edge UUID");
        }
        if (nodes.contains(edge.edge_uuid())) {
          return invalid("Pack install UUID aliases node and edge");
        }
        used_etypes.insert(edge.etype());
        group = &edge.group_id();
        tag_bytes = &edge.acl_tag();
        break;
      }
      default:
        return invalid("Pack install accepts only PutNode/PutEdge");
    }
    if (auto s = validate_canonical_pack_group(*group); !s) return s;
    auto tag = parse_new_acl_tag(*tag_bytes);
    if (!tag) return graph_fail(tag.error());
    if (tag->kind() != types::AclTag::Kind::Pack) return invalid("Pack install requires Pack ACL");
    if (!first) {
      first.emplace(*group, tag->id());
    } else if (first->first != *group || first->second != tag->id()) {
      return invalid("Pack install batch mixes Pack groups or scopes");
    }
  }
  if (auto s = check_assignments(batch.interned(), used_labels,
                                 "Pack install carries unused or duplicate label assignment");
      !s) {
    return s;
  }
  return check_assignments(batch.interned_etypes(), used_etypes,
                           "Pack install carries unused or duplicate etype assignment");
}

// --- state rules ---

GraphResult<bool> row_exists(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                             std::string_view key) {
  auto row = read::get_optional(txn, cf, key);
  if (!row) return graph_fail(row.error());
  return row->has_value();
}

GraphStatus install_state(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const Effects& effects) {
  // Nodes placed earlier in this batch, by uuid; edges may use them as endpoints.
  std::map<std::string, const v1::NodeRecord*> batch_nodes;
  for (const E& effect : effects) {
    if (effect.op_case() == E::kPutNode) {
      const v1::NodeRecord& node = effect.put_node();
      const types::Uuid16 id = uuid_of(node.uuid());
      const std::string key = keys::node_key(shard, id);
      auto row = read::get_optional(txn, store.cf(Cf::g_node), key);
      if (!row) return graph_fail(row.error());
      if (*row) {
        auto stored = decode_stored_node_at(key, **row, shard);
        if (!stored) return graph_fail(stored.error());
        if (proto::encode_canonical(*stored) != proto::encode_canonical(node)) {
          return invalid("Pack install cannot overwrite a nonidentical node");
        }
      }
      auto alias = row_exists(txn, store.cf(Cf::g_edge), keys::edge_key(shard, id));
      if (!alias) return graph_fail(alias.error());
      if (*alias) return invalid("Pack install node UUID aliases an edge");
      batch_nodes[node.uuid()] = &node;
      continue;
    }
    if (effect.op_case() != E::kPutEdge) {
      KV_FATAL("Pack graph install arm outside PutNode/PutEdge passed the shape rules");
    }
    const v1::EdgeRecord& edge = effect.put_edge();
    const types::Uuid16 id = uuid_of(edge.edge_uuid());
    const std::string key = keys::edge_key(shard, id);
    auto row = read::get_optional(txn, store.cf(Cf::g_edge), key);
    if (!row) return graph_fail(row.error());
    if (*row) {
      auto stored = decode_stored_edge_at(key, **row, shard);
      if (!stored) return graph_fail(stored.error());
      if (proto::encode_canonical(*stored) != proto::encode_canonical(edge)) {
        return invalid("Pack install cannot overwrite a nonidentical edge");
      }
    }
    auto alias = row_exists(txn, store.cf(Cf::g_node), keys::node_key(shard, id));
    if (!alias) return graph_fail(alias.error());
    if (*alias) return invalid("Pack install edge UUID aliases a node");
    // Both ends of a Pack edge are nodes of its scope here. One that says its destination lives
    // on another shard would be stored with its source side only and copied to that shard through
    // the outbox: a Pack record there that no ordinary batch may write and no cleanup of this
    // scope removes.
    if (edge.has_dst_shard() && edge.dst_shard() != shard) {
      return invalid("Pack edge destination is on another shard");
    }
    auto edge_tag = parse_new_acl_tag(edge.acl_tag());
    if (!edge_tag) return graph_fail(edge_tag.error());
    const uint64_t scope = edge_tag->id();
    for (const std::string* endpoint : {&edge.src(), &edge.dst()}) {
      if (!is_uuid(*endpoint)) return invalid("uuid is not 16 bytes");
      std::string group;
      std::string tag_bytes;
      if (auto it = batch_nodes.find(*endpoint); it != batch_nodes.end()) {
        group = it->second->group_id();
        tag_bytes = it->second->acl_tag();
      } else {
        const std::string node_key = keys::node_key(shard, uuid_of(*endpoint));
        auto node_row = read::get_optional(txn, store.cf(Cf::g_node), node_key);
        if (!node_row) return graph_fail(node_row.error());
        if (!*node_row) return graph_fail(GraphError::missing_endpoint("Pack edge endpoint"));
        auto node = decode_stored_node_at(node_key, **node_row, shard);
        if (!node) return graph_fail(node.error());
        group = node->group_id();
        tag_bytes = node->acl_tag();
      }
      auto tag = parse_stored_acl_tag(tag_bytes);
      if (!tag) return graph_fail(tag.error());
      if (group != edge.group_id() || tag->kind() != types::AclTag::Kind::Pack ||
          tag->id() != scope) {
        return invalid("Pack edge endpoint is outside its Pack scope");
      }
    }
  }
  return {};
}

GraphStatus artifact_state(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           const Effects& effects) {
  const v1::PutPackArtifactChunk& first = effects.Get(0).put_pack_artifact_chunk();
  auto committed = read_pack_artifact_chunk_in_txn(txn, store, shard, first.pack_scope_id(), 0);
  if (!committed) return graph_fail(committed.error());
  v1::PutPackArtifactChunk reference;
  if (*committed) {
    if (auto s = validate_stored_pack_artifact_chunk(**committed, 0); !s) return s;
    reference = **committed;
  } else {
    bool found = false;
    for (const E& effect : effects) {
      if (effect.put_pack_artifact_chunk().ordinal() == 0) {
        reference = effect.put_pack_artifact_chunk();
        found = true;
        break;
      }
    }
    if (!found) return invalid("first Pack artifact batch must include ordinal zero");
  }
  for (const E& effect : effects) {
    if (!same_pack_artifact_identity(reference, effect.put_pack_artifact_chunk())) {
      return invalid("Pack artifact conflicts with committed identity");
    }
  }
  for (const E& effect : effects) {
    const v1::PutPackArtifactChunk& chunk = effect.put_pack_artifact_chunk();
    auto stored =
        read_pack_artifact_chunk_in_txn(txn, store, shard, chunk.pack_scope_id(), chunk.ordinal());
    if (!stored) return graph_fail(stored.error());
    if (!*stored) continue;
    if (auto s = validate_stored_pack_artifact_chunk(**stored, chunk.ordinal()); !s) return s;
    if (proto::encode_canonical(**stored) != proto::encode_canonical(chunk)) {
      return invalid("Pack artifact chunk conflicts with committed bytes");
    }
  }
  return {};
}

GraphStatus cleanup_state(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::WipeData& wipe) {
  const uint64_t scope = wipe.pack_scope_id();
  auto counts = read_pack_scope_counts(txn, store, shard, scope);
  if (!counts) return graph_fail(counts.error());
  // This check has a budget of its own, separate from the batch's.
  AuthorizationBudget budget;
  uint64_t nodes = 0;
  uint64_t edges = 0;
  auto action = [&](std::string_view key, std::string_view value) -> GraphStatus {
    if (!value.empty()) return malformed("Pack inventory value");
    auto parsed = keys::parse_pack_record_key(key);
    if (!parsed) return malformed("Pack inventory key");
    if (parsed->shard != shard || parsed->scope != scope) {
      return malformed("Pack inventory scope mismatch");
    }
    const bool is_node = parsed->kind == kPackKindNode;
    const std::string record_key =
        is_node ? keys::node_key(shard, parsed->element) : keys::edge_key(shard, parsed->element);
    auto row = read::get_optional(txn, store.cf(is_node ? Cf::g_node : Cf::g_edge), record_key);
    if (!row) return graph_fail(row.error());
    if (!*row)
      return malformed(is_node ? "Pack inventory node missing" : "Pack inventory edge missing");
    std::string group;
    std::string tag_bytes;
    if (is_node) {
      auto node = decode_stored_node_at(record_key, **row, shard);
      if (!node) return graph_fail(node.error());
      group = node->group_id();
      tag_bytes = node->acl_tag();
    } else {
      auto edge = decode_stored_edge_at(record_key, **row, shard);
      if (!edge) return graph_fail(edge.error());
      group = edge->group_id();
      tag_bytes = edge->acl_tag();
    }
    auto tag = parse_stored_acl_tag(tag_bytes);
    if (!tag) return graph_fail(tag.error());
    if (group != wipe.group_id() || tag->kind() != types::AclTag::Kind::Pack ||
        tag->id() != scope) {
      return invalid(is_node ? "Pack inventory node is outside cleanup authority"
                             : "Pack inventory edge is outside cleanup authority");
    }
    uint64_t& count = is_node ? nodes : edges;
    if (count == std::numeric_limits<uint64_t>::max()) {
      return invalid(is_node ? "Pack inventory node count overflow"
                             : "Pack inventory edge count overflow");
    }
    ++count;
    return {};
  };
  if (auto s = scan_prefix_bounded(txn, store.cf(Cf::pack_index),
                                   keys::pack_record_prefix(shard, scope), budget, action);
      !s) {
    return s;
  }
  if (nodes != counts->nodes || edges != counts->edges) {
    return malformed("Pack inventory/count mismatch");
  }
  return {};
}

bool is_cleanup(const v1::EffectsBatch& batch) {
  return static_cast<int32_t>(batch.write_origin()) == kOriginPackCleanup;
}

}  // namespace

GraphStatus validate_canonical_pack_group(std::string_view group_id) {
  if (group_id.size() <= kPackGroupPrefix.size() || !group_id.starts_with(kPackGroupPrefix)) {
    return invalid("Pack group must use nonempty pack:<CID>");
  }
  const std::string_view rest = group_id.substr(kPackGroupPrefix.size());
  auto cid = common::parse_cid_text(rest);
  if (!cid) return invalid("Pack group contains invalid CID");
  if (cid->to_text() != rest) return invalid("Pack group CID is not canonical");
  return {};
}

GraphStatus validate_privileged_batch_shape(const v1::EffectsBatch& batch) {
  const int32_t origin = static_cast<int32_t>(batch.write_origin());
  if (origin < kOriginNormal || origin > kOriginPackCleanup) {
    return graph_fail(GraphError::unknown_write_origin(origin));
  }
  if (batch.request_id().size() != 16) {
    return invalid("privileged Pack request_id must be 16 bytes");
  }
  if (batch.effects().empty()) return invalid("privileged Pack batch must contain an effect");
  if (origin == kOriginNormal)
    return invalid("privileged Pack boundary requires privileged origin");
  if (origin == kOriginPackCleanup) return cleanup_shape(batch);
  if (batch.effects(0).op_case() == E::kPutPackArtifactChunk) return artifact_shape(batch);
  return install_shape(batch);
}

GraphStatus validate_privileged_batch_state(tulmdb::Txn& txn, const storage::Store& store,
                                            uint32_t shard, const Effects& effects,
                                            int32_t origin) {
  if (origin == kOriginPackCleanup) {
    if (effects.size() != 1 || effects.Get(0).op_case() != E::kWipeData) {
      KV_FATAL("Pack cleanup without its single WipeData passed the shape rules");
    }
    return cleanup_state(txn, store, shard, effects.Get(0).wipe_data());
  }
  if (origin != kOriginPackInstall) KV_FATAL("privileged state rules for a normal origin");
  if (!effects.empty() && effects.Get(0).op_case() == E::kPutPackArtifactChunk) {
    return artifact_state(txn, store, shard, effects);
  }
  return install_state(txn, store, shard, effects);
}

GraphStatus preflight_pack_batch(const storage::Store& store, uint32_t shard,
                                 const v1::EffectsBatch& batch, int32_t expected_origin) {
  if (batch.shard_id() != shard) {
    return graph_fail(GraphError::shard_mismatch(shard, batch.shard_id()));
  }
  const int32_t origin = static_cast<int32_t>(batch.write_origin());
  if (origin < kOriginNormal || origin > kOriginPackCleanup) {
    return graph_fail(GraphError::unknown_write_origin(origin));
  }
  if (origin != expected_origin) return graph_fail(GraphError::privileged_write_origin(origin));
  if (auto s = validate_privileged_batch_shape(batch); !s) return s;
  // Read only: this transaction is dropped, never committed.
  tulmdb::Txn txn = store.begin();
  if (is_cleanup(batch)) {
    auto receipt = read_pack_cleanup_receipt(txn, store, shard, batch);
    if (!receipt) return graph_fail(receipt.error());
    if (*receipt) return {};
  }
  return validate_privileged_batch_state(txn, store, shard, batch.effects(), origin);
}

GraphStatus preflight_pack_install_batch(const storage::Store& store, uint32_t shard,
                                         const v1::EffectsBatch& batch) {
  return preflight_pack_batch(store, shard, batch, kOriginPackInstall);
}

GraphStatus preflight_pack_cleanup_batch(const storage::Store& store, uint32_t shard,
                                         const v1::EffectsBatch& batch) {
  return preflight_pack_batch(store, shard, batch, kOriginPackCleanup);
}

std::string pack_cleanup_receipt_key(uint32_t shard, const v1::EffectsBatch& batch) {
  std::string key = keys::meta_key(shard, kPackCleanupReceiptTag);
  const common::Blake3Digest d = common::blake3(proto::encode_canonical(batch));
  key.append(reinterpret_cast<const char*>(d.data()), d.size());
  return key;
}

GraphResult<std::optional<ApplyReply>> read_pack_cleanup_receipt(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard,
                                                                 const v1::EffectsBatch& batch) {
  auto row = read::get_optional(txn, store.cf(Cf::s_meta), pack_cleanup_receipt_key(shard, batch));
  if (!row) return graph_fail(row.error());
  if (!*row) return std::optional<ApplyReply>{};
  if ((*row)->size() != 12) {
    return graph_fail(GraphError::malformed("Pack cleanup receipt is not 12 bytes"));
  }
  return std::optional<ApplyReply>{
      ApplyReply{common::get_be64(**row, 0), common::get_be32(**row, 8)}};
}

GraphStatus record_pack_cleanup_receipt(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const v1::EffectsBatch& batch,
                                        uint64_t applied_index, uint32_t effects_applied) {
  std::string value;
  common::put_be64(value, applied_index);
  common::put_be32(value, effects_applied);
  return txn_put(txn, store.cf(Cf::s_meta), pack_cleanup_receipt_key(shard, batch), value);
}

}  // namespace kelvarin::graph::apply

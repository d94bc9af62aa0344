#include "graph/apply/pack_guard.h"

#include <span>

#include "graph/apply/bounded_read.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/frame.h"
#include "graph/apply/stored_records.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "types/acl_tag.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;

bool is_pack_tag(std::string_view bytes) {
  if (bytes.size() != types::AclTag::kEncodedSize) return false;
  auto tag = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
      reinterpret_cast<const uint8_t*>(bytes.data()), types::AclTag::kEncodedSize));
  return tag && tag->kind() == types::AclTag::Kind::Pack;
}

// Whether the stored node (or edge) of the uuid carries a Pack tag. Shapes the handlers refuse
// (a short uuid) are left to them.
GraphResult<bool> stored_is_pack(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 std::string_view uuid_bytes, bool edge,
                                 AuthorizationBudget& budget) {
  if (!is_uuid(uuid_bytes)) return false;
  const types::Uuid16 uuid = uuid_of(uuid_bytes);
  const std::string key = edge ? keys::edge_key(shard, uuid) : keys::node_key(shard, uuid);
  auto row = get_opt_budgeted(txn, store, edge ? Cf::g_edge : Cf::g_node, key, budget);
  if (!row) return graph_fail(row.error());
  if (!*row) return false;
  if (edge) {
    auto e = decode_stored_edge_at(key, **row, shard);
    if (!e) return graph_fail(e.error());
    return is_pack_tag(e->acl_tag());
  }
  auto n = decode_stored_node_at(key, **row, shard);
  if (!n) return graph_fail(n.error());
  return is_pack_tag(n->acl_tag());
}

}  // namespace

GraphStatus refuse_pack_record_mutation(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const v1::Effect& effect, int32_t origin,
                                        AuthorizationBudget& budget) {
  if (origin != kOriginNormal) return {};
  const v1::Effect* e = &effect;
  while (e->op_case() == v1::Effect::kMirror) {
    const v1::MirrorOut& mirror = e->mirror();
    // A parked envelope changes nothing here; an empty one is the dispatch's to refuse.
    if (mirror.target_shard() != shard || !mirror.has_effect()) return {};
    e = &mirror.effect();
  }
  GraphResult<bool> touches = false;
  switch (e->op_case()) {
    case v1::Effect::kPutNode:
      touches = is_pack_tag(e->put_node().acl_tag())
                    ? GraphResult<bool>(true)
                    : stored_is_pack(txn, store, shard, e->put_node().uuid(), false, budget);
      break;
    case v1::Effect::kPutEdge:
      touches = is_pack_tag(e->put_edge().acl_tag())
                    ? GraphResult<bool>(true)
                    : stored_is_pack(txn, store, shard, e->put_edge().edge_uuid(), true, budget);
      break;
    case v1::Effect::kDeleteNode:
      touches = stored_is_pack(txn, store, shard, e->delete_node().uuid(), false, budget);
      break;
    case v1::Effect::kDeleteEdge:
      touches = stored_is_pack(txn, store, shard, e->delete_edge().edge_uuid(), true, budget);
      break;
    default:
      break;
  }
  if (!touches) return graph_fail(touches.error());
  if (*touches) return graph_fail(GraphError::immutable_pack_record());
  return {};
}

}  // namespace kelvarin::graph::apply

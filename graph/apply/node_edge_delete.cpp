/*
 * Removes a node or an edge, together with the rows derived from it, through one transaction owned
 * by the caller. The stored record is decoded first, because the keys of its range, label,
 * adjacency and pack rows are computed from its contents; the record row itself goes last. A
 * detaching node delete walks the node's incidence rows and passes each edge id to the single-edge
 * removal before clearing the node's own rows. An error returns at once and leaves earlier deletes
 * pending in the transaction, so a failed call must be followed by dropping it. The read budget
 * and the vector log sequence in the context are shared across one call's removals.
 */
#include "graph/apply/node_edge_delete.h"

#include "graph/apply/bounded_read.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/incidence.h"
#include "graph/apply/node_edge_write.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "graph/apply/vectors.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;
// Ids are narrowed to 16 bits when keys are built, so they are checked against this first: a
// stored 65536 would otherwise wrap to 0 and address the row of another id.
constexpr uint32_t kMaxId = 65'535;

}  // namespace

GraphStatus delete_range_entries(tulmdb::Txn& txn, const storage::Store& store,
                                 const std::vector<std::string>& entries) {
  for (const std::string& key : entries) {
    if (auto s = txn_del(txn, store.cf(Cf::x_range), key); !s) return s;
  }
  return {};
}

GraphResult<bool> delete_edge_by_uuid(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                      const types::Uuid16& uuid, ApplyContext& ctx,
                                      bool keep_vectors) {
  const std::string key = keys::edge_key(shard, uuid);
  auto row = read::get_optional(txn, store.cf(Cf::g_edge), key);
  if (!row) return graph_fail(row.error());
  if (!*row) {
    // Ordinary runs get here too: a repeated delete in one batch, or the second incidence row of a
    // self-loop during a detach.
    if (auto s = validate_missing_edge_for_delete(txn, store, shard, uuid, ctx.budget); !s) {
      return graph_fail(s.error());
    }
    return false;
  }
  auto edge = decode_stored_edge_at(key, **row, shard);
  if (!edge) return graph_fail(edge.error());
  // The mask says which sides of the edge this shard holds. It is settled before the first delete,
  // decides which adjacency rows go, and is stored again in the history row.
  auto ownership = validate_edge_incidence_exact(txn, store, shard, *edge, ctx.budget);
  if (!ownership) return graph_fail(ownership.error());
  if (!is_uuid(edge->src()) || !is_uuid(edge->dst())) {
    return graph_fail(GraphError::malformed("stored uuid is not 16 bytes"));
  }
  if (edge->etype() > kMaxId) {
    return graph_fail(GraphError::malformed("stored label/etype id exceeds u16"));
  }
  const EdgeTuple tuple = edge_tuple_of(*edge);

  const auto adj = keys::out_in_keys(shard, tuple.source, tuple.etype, tuple.destination, uuid);
  EndpointIncidenceMemo* memo = ctx.budget.endpoints;
  // An edge with both ends on this shard loses its `g_out` and `g_in` rows; a copy landed from
  // another shard has only the destination bit and loses just `g_in`. The optional memo is told of
  // a removal only once the delete has succeeded.
  if (*ownership & kOwnSource) {
    if (auto s = txn_del(txn, store.cf(Cf::g_out), adj.out); !s) return graph_fail(s.error());
    if (memo != nullptr) memo->adjacency_deleted(tuple.source);
  }
  if (*ownership & kOwnDestination) {
    if (auto s = txn_del(txn, store.cf(Cf::g_in), adj.in); !s) return graph_fail(s.error());
    if (memo != nullptr) memo->adjacency_deleted(tuple.destination);
  }
  if (auto s = delete_edge_incidence_rows(txn, store, shard, uuid, tuple, *ownership,
                                          ctx.budget.endpoints);
      !s) {
    return graph_fail(s.error());
  }
  // This row outlives the edge. It keeps the endpoints, type and side mask, and a later put of the
  // same uuid turns it live again.
  if (auto s = put_edge_history(txn, store, shard, uuid, kHistoryTombstoned, *ownership, tuple);
      !s) {
    return graph_fail(s.error());
  }
  if (auto s = delete_range_entries(txn, store, ctx.indexes.edge_range_entries(shard, *edge)); !s) {
    return graph_fail(s.error());
  }
  // The old record goes in with no new one, so the upkeep ends in pure removal; the null episode
  // list and the empty pack tag below work the same way.
  if (auto s =
          ctx.indexes.maintain_postings(txn, store, shard, uuid, RecordRef(&*edge), std::nullopt);
      !s) {
    return graph_fail(s.error());
  }
  if (!keep_vectors) {
    if (auto s = delete_all_vectors(txn, store, shard, uuid, ctx.applied_index, ctx.vec_seq); !s) {
      return graph_fail(s.error());
    }
  }
  if (auto s = maintain_ref_index(txn, store, shard, edge->edge_uuid(), &edge->episodes(), nullptr);
      !s) {
    return graph_fail(s.error());
  }
  auto tag = parse_stored_acl_tag(edge->acl_tag());
  if (!tag) return graph_fail(tag.error());
  // The last two arguments are the node and edge deltas: an edge delete passes 0 and -1, a node
  // delete -1 and 0.
  if (auto s = update_pack_scope_counts(txn, store, shard, *tag, 0, -1); !s) {
    return graph_fail(s.error());
  }
  if (auto s = maintain_pack_record_index(txn, store, shard, uuid, kPackKindEdge, edge->acl_tag(),
                                          std::nullopt);
      !s) {
    return graph_fail(s.error());
  }
  // From here on, a second call for this uuid in the same transaction takes the missing-edge
  // branch.
  if (auto s = txn_del(txn, store.cf(Cf::g_edge), key); !s) return graph_fail(s.error());
  return true;
}

GraphStatus delete_edge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        std::string_view edge_uuid, ApplyContext& ctx) {
  auto uuid = effect_uuid(edge_uuid);
  if (!uuid) return graph_fail(uuid.error());
  auto removed = delete_edge_by_uuid(txn, store, shard, *uuid, ctx, false);
  if (!removed) return graph_fail(removed.error());
  return {};
}

GraphStatus delete_node(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        const v1::DeleteNode& del, ApplyContext& ctx) {
  auto uuid = effect_uuid(del.uuid());
  if (!uuid) return graph_fail(uuid.error());
  const std::string key = keys::node_key(shard, *uuid);
  auto row = read::get_optional(txn, store.cf(Cf::g_node), key);
  if (!row) return graph_fail(row.error());
  // An absent node is a success that writes nothing, whether or not detach was asked for.
  if (!*row) return {};
  auto node = decode_stored_node_at(key, **row, shard);
  if (!node) return graph_fail(node.error());

  if (del.detach()) {
    if (auto s = validate_endpoint_incidence_summary(txn, store, shard, *uuid, ctx.budget); !s) {
      return s;
    }
    // Pages are read whole before any of their rows is acted on, so deleting edges never
    // disturbs the iterator that found them.
    auto scanned = scan_prefix_bounded(
        txn, store.cf(Cf::g_edge_incidence), keys::endpoint_incidence_prefix(shard, *uuid),
        ctx.budget, [&](std::string_view k, std::string_view v) -> GraphStatus {
          if (!v.empty()) {
            return graph_fail(GraphError::malformed("endpoint incidence value is not empty"));
          }
          auto parsed = keys::parse_endpoint_incidence_key(k);
          if (!parsed) return graph_fail(GraphError::malformed("endpoint incidence key"));
          if (parsed->shard != shard || parsed->endpoint != *uuid) {
            return graph_fail(GraphError::malformed("endpoint incidence key mismatch"));
          }
          // A false result is accepted, since a self-loop has two rows under this endpoint and the
          // second finds its edge already gone. The edge's own reads are charged to the same
          // budget as this scan.
          auto removed = delete_edge_by_uuid(txn, store, shard, parsed->edge, ctx, false);
          if (!removed) return graph_fail(removed.error());
          return {};
        });
    if (!scanned) return scanned;
  }

  if (auto s = delete_range_entries(txn, store, ctx.indexes.node_range_entries(shard, *node)); !s) {
    return s;
  }
  for (uint32_t id : node->labels()) {
    if (id > kMaxId) return graph_fail(GraphError::malformed("stored label/etype id exceeds u16"));
    if (auto s = txn_del(txn, store.cf(Cf::x_label),
                         keys::label_key(shard, static_cast<uint16_t>(id), *uuid));
        !s) {
      return s;
    }
  }
  if (auto s =
          ctx.indexes.maintain_postings(txn, store, shard, *uuid, RecordRef(&*node), std::nullopt);
      !s) {
    return s;
  }
  // The sequence has already numbered the tombstones of any detached edges, so the node's log
  // entries continue after theirs.
  if (auto s = delete_all_vectors(txn, store, shard, *uuid, ctx.applied_index, ctx.vec_seq); !s) {
    return s;
  }
  auto tag = parse_stored_acl_tag(node->acl_tag());
  if (!tag) return graph_fail(tag.error());
  if (auto s = update_pack_scope_counts(txn, store, shard, *tag, -1, 0); !s) return s;
  if (auto s = maintain_pack_record_index(txn, store, shard, *uuid, kPackKindNode, node->acl_tag(),
                                          std::nullopt);
      !s) {
    return s;
  }
  return txn_del(txn, store.cf(Cf::g_node), key);
}

}  // namespace kelvarin::graph::apply

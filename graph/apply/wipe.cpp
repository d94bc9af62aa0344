#include "graph/apply/wipe.h"

#include "graph/apply/bounded_read.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/node_edge_delete.h"
#include "graph/apply/pack_cleanup.h"
#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "graph/apply/vectors.h"
#include "graph/counters.h"
#include "graph/enrich_index.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;
namespace keys = storage::keys;

constexpr size_t kVecKeyLen = 21;
constexpr size_t kDreamJobKeyLen = 20;
constexpr size_t kUuidKeyLen = 20;

GraphStatus stored_uuid_error() {
  return graph_fail(GraphError::malformed("stored uuid is not 16 bytes"));
}

template <typename M>
GraphResult<M> decode_value(std::string_view value) {
  M m;
  if (auto d = proto::decode_canonical(value, &m); !d) {
    return graph_fail(GraphError::decode(d.error()));
  }
  return m;
}

// The families a whole-shard wipe empties by prefix, in order, after the edges have gone one by
// one. `enrich_pending` follows `enrichment`: every checkpoint goes, so every pending row does.
constexpr Cf kShardSweep[] = {
    Cf::g_node,
    Cf::g_edge,
    Cf::g_out,
    Cf::g_in,
    Cf::x_label,
    Cf::x_range,
    Cf::t_post,
    Cf::t_stat,
    Cf::enrichment,
    Cf::enrich_pending,
    Cf::session_buffer,
    Cf::challenges,
    Cf::d_docid,
    Cf::stats,
    Cf::ref_index,
    Cf::dream_jobs,
    Cf::coherence,
    Cf::p_trans,
    Cf::context_manifest,
    Cf::p_trans_m,
    Cf::p_coact,
    Cf::fusion_w,
    Cf::trig_subs,
    Cf::ord_tree,
    Cf::v_vec,
    Cf::v_log,
};

// Families whose rows differ between replicas: written by each node on its own, or left out of
// the snapshots a replica may have installed. Their sweeps charge nothing, so a wipe's verdict
// against the batch budget is the same on every replica.
bool rows_differ_between_replicas(Cf family) {
  switch (family) {
    case Cf::stats:
    case Cf::p_trans:
    case Cf::p_coact:
    case Cf::v_log:
    case Cf::v_hnsw:
      return true;
    default:
      return false;
  }
}

GraphStatus sweep_family(tulmdb::Txn& txn, const storage::Store& store, Cf family,
                         std::string_view prefix, AuthorizationBudget& budget) {
  if (rows_differ_between_replicas(family)) {
    return delete_prefix_uncharged(txn, store, family, prefix);
  }
  return delete_prefix_streaming(txn, store, family, prefix, budget);
}

// Removes the shard's persisted vector graphs, as the last of a sweep's deletions. A graph this
// node persisted after the batch's snapshot was taken is not among the rows the scan finds: the
// header of every kind is deleted by key as well, so that such a commit conflicts with the batch,
// which is tried again and then sees it, or, committed without the check, goes after it and
// leaves its rows without a header, which no load reads.
GraphStatus delete_vector_graphs(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 AuthorizationBudget& budget) {
  if (auto d = sweep_family(txn, store, Cf::v_hnsw, keys::shard_prefix(shard), budget); !d) {
    return d;
  }
  constexpr uint8_t kHeaderRow = 0;
  for (int kind = 0; kind <= 0xFF; ++kind) {
    if (auto s = txn_del(txn, store.cf(Cf::v_hnsw),
                         keys::vhnsw_key(shard, static_cast<uint8_t>(kind), kHeaderRow, {}));
        !s) {
      return s;
    }
  }
  return {};
}

GraphStatus wipe_whole_shard(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             ApplyContext& ctx) {
  const std::string prefix = keys::shard_prefix(shard);
  // Edges one by one, so each leaves its tombstoned history; their vectors go with the sweeps.
  auto edges =
      scan_prefix_bounded(txn, store.cf(Cf::g_edge), prefix, ctx.budget,
                          [&](std::string_view key, std::string_view value) -> GraphStatus {
                            auto edge = decode_stored_edge_at(key, value, shard);
                            if (!edge) return graph_fail(edge.error());
                            if (!is_uuid(edge->edge_uuid())) return stored_uuid_error();
                            auto removed = delete_edge_by_uuid(
                                txn, store, shard, uuid_of(edge->edge_uuid()), ctx, true);
                            if (!removed) return graph_fail(removed.error());
                            return {};
                          });
  if (!edges) return edges;
  // The rows go without the edge writes that keep what the batch knows of its endpoints.
  if (ctx.budget.endpoints != nullptr) ctx.budget.endpoints->clear();
  for (const std::string& p : keys::active_edge_incidence_prefixes(shard)) {
    if (auto s = delete_prefix_streaming(txn, store, Cf::g_edge_incidence, p, ctx.budget); !s) {
      return s;
    }
  }
  for (Cf family : kShardSweep) {
    if (auto s = sweep_family(txn, store, family, prefix, ctx.budget); !s) return s;
  }
  if (auto s = delete_vector_graphs(txn, store, shard, ctx.budget); !s) return s;
  // No tombstone reached the vector log: the in-memory index must be rebuilt from `v_vec`.
  ctx.vectors_swept = true;
  return {};
}

// Removes a checkpoint row of `enrichment` with its pending row.
GraphStatus delete_checkpoint(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                              std::string_view key, const v1::EnrichCheckpoint& checkpoint) {
  if (auto s = txn_del(txn, store.cf(Cf::enrichment), key); !s) return s;
  if (key.size() != kUuidKeyLen) return {};
  const types::Uuid16 episode = uuid_of(key.substr(4));
  return txn_del(txn, store.cf(Cf::enrich_pending),
                 enrich_index::pending_key(shard, episode, checkpoint));
}

GraphStatus wipe_checkpoints_of_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                      std::string_view group_id, AuthorizationBudget& budget,
                                      bool with_sessions) {
  return scan_prefix_bounded(
      txn, store.cf(Cf::enrichment), keys::enrichment_prefix(shard), budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        auto checkpoint = decode_value<v1::EnrichCheckpoint>(value);
        if (!checkpoint) return graph_fail(checkpoint.error());
        if (checkpoint->group_id() != group_id) return {};
        if (auto s = delete_checkpoint(txn, store, shard, key, *checkpoint); !s) return s;
        if (!with_sessions) return {};
        if (!is_uuid(checkpoint->session_uuid())) return stored_uuid_error();
        const types::Uuid16 session = uuid_of(checkpoint->session_uuid());
        if (auto s = delete_prefix_streaming(txn, store, Cf::session_buffer,
                                             keys::session_prefix(shard, session), budget);
            !s) {
          return s;
        }
        return txn_del(txn, store.cf(Cf::context_manifest),
                       keys::context_manifest_key(shard, session));
      });
}

GraphStatus wipe_dream_jobs_of_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     std::string_view group_id, AuthorizationBudget& budget) {
  return scan_prefix_bounded(txn, store.cf(Cf::dream_jobs), keys::dream_jobs_prefix(shard), budget,
                             [&](std::string_view key, std::string_view value) -> GraphStatus {
                               // The 21-byte rows are the groups' coefficient rows.
                               if (key.size() != kDreamJobKeyLen) return {};
                               auto job = decode_value<v1::DreamJob>(value);
                               if (!job) return graph_fail(job.error());
                               if (!job->has_scope() ||
                                   job->scope().target_case() != v1::DreamScope::kGroupId ||
                                   job->scope().group_id() != group_id) {
                                 return {};
                               }
                               return txn_del(txn, store.cf(Cf::dream_jobs), key);
                             });
}

GraphStatus wipe_vectors(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                         std::string_view group_id, ApplyContext& ctx) {
  return scan_prefix_bounded(
      txn, store.cf(Cf::v_vec), keys::shard_prefix(shard), ctx.budget,
      [&](std::string_view key, std::string_view) -> GraphStatus {
        if (key.size() != kVecKeyLen) return graph_fail(GraphError::malformed("v_vec key length"));
        const uint8_t kind = static_cast<uint8_t>(key[4]);
        const types::Uuid16 uuid = uuid_of(key.substr(5));
        bool remove = group_id.empty();
        if (!remove) {
          const std::string node_key = keys::node_key(shard, uuid);
          auto node = get_opt_budgeted(txn, store, Cf::g_node, node_key, ctx.budget);
          if (!node) return graph_fail(node.error());
          const std::string edge_key = keys::edge_key(shard, uuid);
          auto edge = get_opt_budgeted(txn, store, Cf::g_edge, edge_key, ctx.budget);
          if (!edge) return graph_fail(edge.error());
          if (*node) {
            auto n = decode_stored_node_at(node_key, **node, shard);
            if (!n) return graph_fail(n.error());
            remove = n->group_id() == group_id;
          }
          if (*edge) {
            auto e = decode_stored_edge_at(edge_key, **edge, shard);
            if (!e) return graph_fail(e.error());
            remove = remove || e->group_id() == group_id;
          }
        }
        if (!remove) return {};
        return delete_one_vector(txn, store, shard, uuid, kind, ctx.applied_index, ctx.vec_seq);
      });
}

// The rows of one group, its nodes and edges first.
GraphStatus wipe_group_rows(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                            std::string_view group_id, ApplyContext& ctx);

// Runs a wipe of part of the shard whose vector removals may outnumber the batch's log numbers.
// Those past the last number go without a tombstone; the shard's persisted vector graphs then go
// too, since a restart would load one and replay a log that misses the removals, and the batch is
// marked so that the in-memory index is rebuilt from `v_vec` once it commits.
template <typename Wipe>
GraphStatus sweeping_when_full(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               ApplyContext& ctx, const Wipe& wipe) {
  const bool outer = ctx.vec_seq.sweeps_when_full();
  ctx.vec_seq.set_sweeps_when_full(true);
  GraphStatus s = wipe();
  ctx.vec_seq.set_sweeps_when_full(outer);
  if (!s || !ctx.vec_seq.swept() || ctx.vectors_swept) return s;
  if (auto d = delete_vector_graphs(txn, store, shard, ctx.budget); !d) return d;
  ctx.vectors_swept = true;
  return {};
}

}  // namespace

GraphStatus wipe_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                       std::string_view group_id, ApplyContext& ctx) {
  if (group_id.empty()) return wipe_whole_shard(txn, store, shard, ctx);
  return wipe_one_group(txn, store, shard, group_id, ctx);
}

GraphStatus wipe_one_group(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           std::string_view group_id, ApplyContext& ctx) {
  return sweeping_when_full(txn, store, shard, ctx,
                            [&] { return wipe_group_rows(txn, store, shard, group_id, ctx); });
}

namespace {

GraphStatus wipe_group_rows(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                            std::string_view group_id, ApplyContext& ctx) {
  // 1. Nodes of the group, detached from every edge, with their docid and stats rows.
  auto nodes =
      scan_prefix_bounded(txn, store.cf(Cf::g_node), keys::node_prefix(shard), ctx.budget,
                          [&](std::string_view key, std::string_view value) -> GraphStatus {
                            auto node = decode_stored_node_at(key, value, shard);
                            if (!node) return graph_fail(node.error());
                            if (node->group_id() != group_id) return {};
                            if (!is_uuid(node->uuid())) return stored_uuid_error();
                            const types::Uuid16 uuid = uuid_of(node->uuid());
                            v1::DeleteNode del;
                            del.set_uuid(node->uuid());
                            del.set_detach(true);
                            if (auto s = delete_node(txn, store, shard, del, ctx); !s) return s;
                            if (auto s = delete_docid_row(txn, store, shard, uuid); !s) return s;
                            return txn_del(txn, store.cf(Cf::stats), keys::stats_key(shard, uuid));
                          });
  if (!nodes) return nodes;
  // 2. Edges of the group that no node delete took with it.
  auto edges =
      scan_prefix_bounded(txn, store.cf(Cf::g_edge), keys::shard_prefix(shard), ctx.budget,
                          [&](std::string_view key, std::string_view value) -> GraphStatus {
                            auto edge = decode_stored_edge_at(key, value, shard);
                            if (!edge) return graph_fail(edge.error());
                            if (edge->group_id() != group_id) return {};
                            if (!is_uuid(edge->edge_uuid())) return stored_uuid_error();
                            auto removed = delete_edge_by_uuid(
                                txn, store, shard, uuid_of(edge->edge_uuid()), ctx, false);
                            if (!removed) return graph_fail(removed.error());
                            return {};
                          });
  if (!edges) return edges;
  // 3. Checkpoints, with the session rows they name and their pending rows.
  if (auto s = wipe_checkpoints_of_group(txn, store, shard, group_id, ctx.budget, true); !s) {
    return s;
  }
  // 4. The group's rows keyed by its hash.
  const storage::GroupHash16 hash = group_hash16(group_id);
  if (auto s = txn_del(txn, store.cf(Cf::coherence), keys::coherence_key(shard, hash)); !s) {
    return s;
  }
  if (auto s = txn_del(txn, store.cf(Cf::fusion_w), keys::fusion_w_key(shard, hash)); !s) {
    return s;
  }
  if (auto s = txn_del(txn, store.cf(Cf::dream_jobs), keys::dream_coeffs_key(shard, hash)); !s) {
    return s;
  }
  // 5. Entity uniqueness rows.
  if (auto s = delete_prefix_streaming(txn, store, Cf::x_range,
                                       keys::unique_entity_prefix(shard, group_id), ctx.budget);
      !s) {
    return s;
  }
  // 6. Trigger subscriptions.
  auto subs =
      scan_prefix_bounded(txn, store.cf(Cf::trig_subs), keys::trig_subs_prefix(shard), ctx.budget,
                          [&](std::string_view key, std::string_view value) -> GraphStatus {
                            auto sub = decode_value<v1::TriggerSub>(value);
                            if (!sub) return graph_fail(sub.error());
                            if (sub->group_id() != group_id) return {};
                            return txn_del(txn, store.cf(Cf::trig_subs), key);
                          });
  if (!subs) return subs;
  // 7. Dream jobs scoped to the group.
  return wipe_dream_jobs_of_group(txn, store, shard, group_id, ctx.budget);
}

}  // namespace

GraphStatus wipe_data(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                      const v1::WipeData& wipe, ApplyContext& ctx) {
  if (ctx.origin == kOriginPackCleanup) {
    // A scope may hold more vectors than the batch can log tombstones for, like a group.
    return sweeping_when_full(txn, store, shard, ctx,
                              [&] { return pack_cleanup_wipe(txn, store, shard, wipe, ctx); });
  }
  if (wipe.pack_scope_id() != 0) {
    return graph_fail(
        GraphError::invalid_batch("ordinary WipeData cannot carry Pack scope authority"));
  }
  const std::string& group_id = wipe.group_id();
  switch (static_cast<int>(wipe.category())) {
    case v1::WIPE_CATEGORY_GRAPH:
      return wipe_group(txn, store, shard, std::string(group_id), ctx);
    case v1::WIPE_CATEGORY_ENRICHMENT:
      if (group_id.empty()) {
        // Every checkpoint goes, so every pending row goes too.
        if (auto s = delete_prefix_streaming(txn, store, Cf::enrichment,
                                             keys::enrichment_prefix(shard), ctx.budget);
            !s) {
          return s;
        }
        return delete_prefix_streaming(txn, store, Cf::enrich_pending,
                                       keys::enrich_pending_prefix(shard), ctx.budget);
      }
      return wipe_checkpoints_of_group(txn, store, shard, group_id, ctx.budget, false);
    case v1::WIPE_CATEGORY_DREAMS:
      if (group_id.empty()) {
        return delete_prefix_streaming(txn, store, Cf::dream_jobs, keys::dream_jobs_prefix(shard),
                                       ctx.budget);
      }
      if (auto s = wipe_dream_jobs_of_group(txn, store, shard, group_id, ctx.budget); !s) return s;
      return txn_del(txn, store.cf(Cf::dream_jobs),
                     keys::dream_coeffs_key(shard, group_hash16(group_id)));
    case v1::WIPE_CATEGORY_VECTORS:
      return sweeping_when_full(txn, store, shard, ctx,
                                [&] { return wipe_vectors(txn, store, shard, group_id, ctx); });
    case v1::WIPE_CATEGORY_POSTINGS:
      if (auto s = delete_prefix_streaming(txn, store, Cf::t_post, keys::shard_prefix(shard),
                                           ctx.budget);
          !s) {
        return s;
      }
      return delete_prefix_streaming(txn, store, Cf::t_stat, keys::shard_prefix(shard), ctx.budget);
    default:
      // Unspecified and unknown categories touch nothing.
      return {};
  }
}

}  // namespace kelvarin::graph::apply

#include "graph/apply/frame.h"

#include <cmath>
#include <limits>

#include "graph/apply/dedup.h"
#include "graph/apply/incidence.h"
#include "graph/apply/merge.h"
#include "graph/apply/node_edge_delete.h"
#include "graph/apply/node_edge_write.h"
#include "graph/apply/pack_artifacts.h"
#include "graph/apply/prepare.h"
#include "graph/apply/privileged.h"
#include "graph/apply/protection.h"
#include "graph/apply/record_effects.h"
#include "graph/apply/vectors.h"
#include "graph/apply/wipe.h"
#include "graph/schema.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/value_convert.h"
#include "storage/store.h"
#include "storage/store_seq.h"

namespace kelvarin::graph::apply {

namespace {

// The body and the marker in a new transaction, what the body tells held in `told` (and moved
// into the prepared batch when the body succeeds).
GraphResult<PreparedBatch> prepare_held(const storage::Store& store, uint32_t shard,
                                        const AppliedMarker& marker, const v1::EffectsBatch& batch,
                                        const IndexMaintenance& indexes,
                                        tulmdb::Isolation isolation, HeldDiagnostics& told) {
  PreparedBatch p{store.database().begin_with_isolation(isolation), {}, false, false, {}};
  {
    const HoldDiagnostics hold(told);
    auto reply = apply_batch_in_txn(p.txn, store, shard, batch, marker.applied_index, indexes,
                                    &p.vectors_swept, &p.vectors_logged);
    if (!reply) return graph_fail(reply.error());
    p.reply = *reply;
  }
  if (auto s = write_applied_marker(p.txn, store, shard, marker); !s) return graph_fail(s.error());
  p.diagnostics = std::move(told);
  return p;
}

NameIds name_ids(const google::protobuf::Map<std::string, uint32_t>& m) {
  NameIds out;
  for (const auto& [name, id] : m) out.emplace(name, id);
  return out;
}

// Rows held back for the batch are written before an effect that may read or write them through
// the transaction by another way than the puts and deletes of nodes and edges.
GraphStatus flush_held_rows(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                            const v1::Effect& effect, ApplyContext& ctx) {
  (void)shard;
  using E = v1::Effect;
  const E::OpCase op = effect.op_case();
  if (ctx.coherence && op != E::kPutNode && op != E::kDeleteNode && op != E::kDeleteEdge) {
    // An edge creation changes the counters by itself.
    if (auto s = ctx.coherence->flush(txn, store); !s) return s;
  }
  if (op == E::kPutNode || op == E::kPutEdge || op == E::kDeleteNode || op == E::kDeleteEdge) {
    return {};
  }
  return ctx.indexes.flush(txn, store);
}

}  // namespace

GraphResult<ApplyReply> apply_committed(const storage::Store& store, uint32_t shard,
                                        const AppliedMarker& marker, const v1::EffectsBatch& batch,
                                        const IndexMaintenance& indexes) {
  // The apply is the only writer of the replicated rows, but not of every row it writes: wipes
  // delete node-local rows (access statistics, counters, the persisted vector graph, the pending
  // enrichment index) that the node's readers and index upkeep write beside it. A commit that
  // meets one of their writes is applied again over what they wrote; after a few such meetings
  // the batch commits without the check, so that a busy writer of rows that are this node's own
  // never fails a committed entry here alone and stops the group's apply thread.
  constexpr int kCheckedAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const bool checked = attempt <= kCheckedAttempts;
    // A refusal is this entry's outcome, told here; a run whose commit met another writer is
    // thrown away with what it told, and the next run tells it again.
    HeldDiagnostics told;
    auto prepared = prepare_held(
        store, shard, marker, batch, indexes,
        checked ? tulmdb::Isolation::Snapshot : tulmdb::Isolation::RepeatableRead, told);
    if (!prepared) {
      told.release();
      return graph_fail(prepared.error());
    }
    auto reply = commit_prepared(std::move(*prepared), store, shard, indexes);
    if (reply || !checked || !is_write_conflict(reply.error())) return reply;
  }
}

bool is_write_conflict(const GraphError& e) {
  return e.kind() == GraphError::Kind::Tulm && e.engine() != nullptr &&
         e.engine()->kind() == tulmdb::TulmError::Kind::Conflict;
}

GraphResult<PreparedBatch> prepare_committed(const storage::Store& store, uint32_t shard,
                                             const AppliedMarker& marker,
                                             const v1::EffectsBatch& batch,
                                             const IndexMaintenance& indexes,
                                             tulmdb::Isolation isolation) {
  // What a refused preparation told goes with it: the entry is applied afresh.
  HeldDiagnostics told;
  return prepare_held(store, shard, marker, batch, indexes, isolation, told);
}

GraphResult<ApplyReply> commit_prepared(PreparedBatch p, const storage::Store& store,
                                        uint32_t shard, const IndexMaintenance& indexes) {
  if (p.vectors_logged) indexes.vectors_logged(shard, p.reply.applied_index);
  indexes.batch_committing(shard, p.reply.applied_index, p.read_seq());
  if (p.vectors_swept) indexes.vectors_sweep_begins(shard);
  if (auto c = p.txn.commit(); !c) {
    if (p.vectors_swept) indexes.vectors_sweep_ends(shard);
    indexes.batch_commit_failed(shard, p.reply.applied_index);
    return graph_fail(GraphError::tulm(c.error()));
  }
  if (p.vectors_swept) {
    // The index is rebuilt from a snapshot, which shows a commit only once every commit numbered
    // before it has finished, whichever thread made it. A commit made without the write check can
    // finish while one of another writer is still under way: rebuilt at once, the index would be
    // built from the rows this batch has just swept away.
    storage::wait_until_visible(store);
    indexes.vectors_sweep_ends(shard);
    indexes.vectors_swept(store, shard);
  }
  p.diagnostics.release();
  return p.reply;
}

GraphResult<ApplyReply> apply_batch_in_txn(tulmdb::Txn& txn, const storage::Store& store,
                                           uint32_t shard, const v1::EffectsBatch& batch,
                                           uint64_t applied_index, const IndexMaintenance& indexes,
                                           bool* vectors_swept, bool* vectors_logged) {
  if (batch.shard_id() != shard) {
    return graph_fail(GraphError::shard_mismatch(shard, batch.shard_id()));
  }
  const int32_t origin = static_cast<int32_t>(batch.write_origin());
  if (origin == kOriginPackInstall || origin == kOriginPackCleanup) {
    if (auto s = validate_privileged_batch_shape(batch); !s) return graph_fail(s.error());
    if (origin == kOriginPackCleanup) {
      // A committed cleanup replayed is answered from its receipt, whatever the scope holds now.
      auto receipt = read_pack_cleanup_receipt(txn, store, shard, batch);
      if (!receipt) return graph_fail(receipt.error());
      if (*receipt) return **receipt;
    }
    if (auto s = validate_privileged_batch_state(txn, store, shard, batch.effects(), origin); !s) {
      return graph_fail(s.error());
    }
  } else if (origin != kOriginNormal) {
    return graph_fail(GraphError::unknown_write_origin(origin));
  }

  const std::string& request_id = batch.request_id();
  if (!request_id.empty()) {
    auto hit = dedup::check(txn, store, shard, request_id, batch.created_at_us());
    if (!hit) return graph_fail(hit.error());
    if (*hit) return **hit;
  }

  if (auto s = SchemaRegistry::persist_interned(txn, store, shard, name_ids(batch.interned()),
                                                name_ids(batch.interned_etypes()));
      !s) {
    return graph_fail(s.error());
  }

  const std::unique_ptr<BatchIndexes> batch_indexes =
      indexes.begin_batch_at(txn, shard, applied_index, batch);
  VectorOpSeq vec_seq;
  AuthorizationBudget budget;
  EndpointIncidenceMemo endpoints;
  budget.endpoints = &endpoints;
  HeldCoherence coherence;
  ApplyContext ctx{*batch_indexes,
                   applied_index,
                   vec_seq,
                   budget,
                   origin,
                   false,
                   indexes.holds_batch_rows() ? &coherence : nullptr};

  uint32_t count = 0;
  for (const v1::Effect& effect : batch.effects()) {
    if (effect.op_case() == v1::Effect::OP_NOT_SET) return graph_fail(GraphError::empty_effect());
    if (auto s = apply_op(txn, store, shard, effect, ctx, 0); !s) return graph_fail(s.error());
    if (count == std::numeric_limits<uint32_t>::max()) {
      return graph_fail(GraphError::invalid_batch("too many effects"));
    }
    ++count;
  }
  if (auto s = batch_indexes->flush(txn, store); !s) return graph_fail(s.error());
  if (auto s = coherence.flush(txn, store); !s) return graph_fail(s.error());

  if (vec_seq.logged() > 0) {
    if (vectors_logged) {
      *vectors_logged = true;
    } else {
      indexes.vectors_logged(shard, applied_index);
    }
  }
  const ApplyReply reply{applied_index, count};
  if (origin == kOriginPackCleanup) {
    if (auto s = record_pack_cleanup_receipt(txn, store, shard, batch, applied_index, count); !s) {
      return graph_fail(s.error());
    }
  }
  if (vectors_swept) *vectors_swept = ctx.vectors_swept;
  if (!request_id.empty()) {
    if (auto s = dedup::record(txn, store, shard, request_id, reply, batch.created_at_us()); !s) {
      return graph_fail(s.error());
    }
  }
  return reply;
}

GraphStatus apply_op(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                     const v1::Effect& effect, ApplyContext& ctx, uint32_t depth) {
  using E = v1::Effect;
  if (auto s = flush_held_rows(txn, store, shard, effect, ctx); !s) return s;
  // A node put is authorized against the stored node it then replaces: read once for both.
  std::optional<v1::NodeRecord> stored_node;
  if (auto s = authorize_graph_mutation_at_depth(
          txn, store, shard, effect, ctx.origin, ctx.budget, depth,
          effect.op_case() == E::kPutNode ? &stored_node : nullptr);
      !s) {
    return s;
  }
  switch (effect.op_case()) {
    case E::kPutNode:
      return put_node(txn, store, shard, effect.put_node(), ctx.indexes, ctx.coherence,
                      &stored_node);
    case E::kDeleteNode:
      return delete_node(txn, store, shard, effect.delete_node(), ctx);
    case E::kPutEdge:
      return put_edge(txn, store, shard, effect.put_edge(), ctx.indexes, false, ctx.budget);
    case E::kDeleteEdge:
      return delete_edge(txn, store, shard, effect.delete_edge().edge_uuid(), ctx);
    case E::kSetVector:
      return set_vector(txn, store, shard, effect.set_vector(), ctx.applied_index, ctx.vec_seq);
    case E::kMirror: {
      if (depth > kMaxMirrorDepth) {
        return graph_fail(GraphError::invalid_batch("Mirror nesting exceeds limit"));
      }
      const v1::MirrorOut& mirror = effect.mirror();
      if (mirror.target_shard() == shard) {
        return apply_landed_mirror(txn, store, shard, mirror, ctx, depth);
      }
      return mirror_out(txn, store, shard, mirror);
    }
    case E::kPurgeDedup:
      return dedup::purge(txn, store, shard, effect.purge_dedup().request_ids());
    case E::kDeleteVector:
      return delete_vector(txn, store, shard, effect.delete_vector(), ctx.applied_index,
                           ctx.vec_seq);
    case E::kPutEnrichment:
      return put_enrichment(txn, store, shard, effect.put_enrichment());
    case E::kAppendSessionMessage:
      return append_session_message(txn, store, shard, effect.append_session_message());
    case E::kPutUniqueEntity:
      return put_unique_entity(txn, store, shard, effect.put_unique_entity());
    case E::kTrimOutbox:
      return trim_outbox(txn, store, shard, effect.trim_outbox().upto_seq());
    case E::kPutChallenge:
      return put_challenge(txn, store, shard, effect.put_challenge());
    case E::kPurgeChallenges:
      return purge_challenges(txn, store, shard, effect.purge_challenges().nonces());
    case E::kPutDreamCoeffs:
      return put_dream_coeffs(txn, store, shard, effect.put_dream_coeffs());
    case E::kDegradeElement:
      return degrade_element(txn, store, shard, effect.degrade_element());
    case E::kPutDreamJob:
      return put_dream_job(txn, store, shard, effect.put_dream_job());
    case E::kPutContextManifest:
      return put_context_manifest(txn, store, shard, effect.put_context_manifest());
    case E::kPutPTransM:
      return put_p_trans_m(txn, store, shard, effect.put_p_trans_m());
    case E::kPutHebbianWeight:
      return put_hebbian_weight(txn, store, shard, effect.put_hebbian_weight());
    case E::kPutFusionWeights:
      return put_fusion_weights(txn, store, shard, effect.put_fusion_weights());
    case E::kPutTriggerSub:
      return put_trigger_sub(txn, store, shard, effect.put_trigger_sub());
    case E::kDeleteTriggerSub:
      return delete_trigger_sub(txn, store, shard, effect.delete_trigger_sub().sub_uuid());
    case E::kPutTreeOrdinal:
      return put_tree_ordinal(txn, store, shard, effect.put_tree_ordinal());
    case E::kWipeGroup:
      return wipe_group(txn, store, shard, effect.wipe_group().group_id(), ctx);
    case E::kWipeData:
      return wipe_data(txn, store, shard, effect.wipe_data(), ctx);
    case E::kPutPackForkMarker:
      return put_pack_fork_marker(txn, store, shard, effect.put_pack_fork_marker());
    case E::kPutPackArtifactChunk:
      return put_pack_artifact_chunk(txn, store, shard, effect.put_pack_artifact_chunk());
    case E::kMergeEntities:
      return merge_entities(txn, store, shard, effect.merge_entities(), ctx);
    case E::OP_NOT_SET:
      break;
  }
  return graph_fail(GraphError::empty_effect());
}

float hebbian_weight_of(const google::protobuf::Map<std::string, v1::PValue>& attributes) {
  auto it = attributes.find("hebbian_weight");
  if (it == attributes.end()) return 0.0f;
  auto v = proto::value_try_from(it->second);
  if (!v || !v->is_float() || !std::isfinite(v->as_float())) return 0.0f;
  return static_cast<float>(v->as_float());
}

}  // namespace kelvarin::graph::apply

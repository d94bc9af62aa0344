// The effects that write one kind of record row each: the landed mirror, enrichment checkpoints,
// session turns, the entity uniqueness index, the outbox trim, possession challenges, dream jobs
// and models, degradation tiers, context manifests, materialized transition counts, Hebbian
// weights, fusion weights, trigger subscriptions and tree ordinals.
//
// Most are absolute: the proposer fixed every byte, and the handler stores the carried message
// under a key built from the effect, so re-applying rewrites the same bytes. The enrichment
// compare-and-set, the Hebbian weight and the degradation tier read before they write; the
// outbox trim walks a key range; the landed mirror hands its wrapped effect back to dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graph/apply/frame.h"
#include "graph/error.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
template <typename K, typename V>
class Map;
}  // namespace google::protobuf
namespace kelvarin::v1 {
class MirrorOut;
class PutEnrichment;
class AppendSessionMessage;
class PutUniqueEntity;
class PutChallenge;
class PutDreamCoeffs;
class DegradeElement;
class PutDreamJob;
class PutContextManifest;
class PutPTransM;
class PutHebbianWeight;
class PutFusionWeights;
class PutTriggerSub;
class PutTreeOrdinal;
class PValue;
}  // namespace kelvarin::v1

namespace kelvarin::graph::apply {

// A mirror addressed to this shard: a wrapped edge is re-interned under this shard's edge-type
// ids and put as landed; any other wrapped effect is dispatched again one level deeper.
GraphStatus apply_landed_mirror(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                const v1::MirrorOut& mirror, ApplyContext& ctx, uint32_t depth);

// The enrichment checkpoint of one episode, with its pending-index row. With `expect_state` the
// write is a compare-and-set: when no checkpoint is stored or its state differs, the whole batch
// is refused (`InvalidBatch`) on every replica, so a stale writer learns that none of its batch
// took effect.
GraphStatus put_enrichment(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                           const v1::PutEnrichment& put);

// How many compare-and-set refusals this process has seen (diagnostics only; never stored).
uint64_t enrichment_cas_refusals();

GraphStatus append_session_message(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                   const v1::AppendSessionMessage& append);
GraphStatus put_unique_entity(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                              const v1::PutUniqueEntity& put);
// Deletes the shard's outbox rows below `upto_seq`.
GraphStatus trim_outbox(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        uint64_t upto_seq);
GraphStatus put_challenge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::PutChallenge& put);
GraphStatus purge_challenges(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const google::protobuf::RepeatedPtrField<std::string>& nonces);
GraphStatus put_dream_coeffs(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const v1::PutDreamCoeffs& put);
GraphStatus degrade_element(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                            const v1::DegradeElement& degrade);
GraphStatus put_dream_job(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::PutDreamJob& put);
GraphStatus put_context_manifest(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const v1::PutContextManifest& put);
GraphStatus put_p_trans_m(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::PutPTransM& put);
GraphStatus put_hebbian_weight(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const v1::PutHebbianWeight& put);
GraphStatus put_fusion_weights(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const v1::PutFusionWeights& put);
GraphStatus put_trigger_sub(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                            const v1::PutTriggerSub& put);
GraphStatus delete_trigger_sub(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               std::string_view sub_uuid);
GraphStatus put_tree_ordinal(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                             const v1::PutTreeOrdinal& put);

// The attribute edit of `degrade_element`: with `restore` the tier is removed, otherwise set.
void set_or_clear_tier(google::protobuf::Map<std::string, v1::PValue>& attributes, uint32_t tier,
                       bool restore);

}  // namespace kelvarin::graph::apply

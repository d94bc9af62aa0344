// The apply body: the one routine every replica of a data shard runs for each committed
// `EffectsBatch`, and the dispatch of one effect to the handler of its kind.
//
// A batch is applied whole in one store transaction (its effects, every row derived from them,
// its deduplication row and the applied marker) or not at all. The body reads only the batch and
// committed rows through that transaction; the only clock it knows is the batch's
// `created_at_us`, and it draws no random number, so every replica writes the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "graph/apply/budget.h"
#include "graph/apply/index_hooks.h"
#include "graph/apply/reply.h"
#include "graph/apply/vectors.h"
#include "graph/error.h"

namespace google::protobuf {
template <typename K, typename V>
class Map;
}
namespace kelvarin::v1 {
class EffectsBatch;
class Effect;
class PValue;
}  // namespace kelvarin::v1
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

class HeldCoherence;

// Write origins (`WriteOrigin`), read as signed 32-bit values.
inline constexpr int32_t kOriginNormal = 0;
inline constexpr int32_t kOriginPackInstall = 1;
inline constexpr int32_t kOriginPackCleanup = 2;

// Mirrors unwrap at depths 0 to 7; one met at depth 8 is refused.
inline constexpr uint32_t kMaxMirrorDepth = 7;

// What every effect of one batch shares, created once per batch.
struct ApplyContext {
  // Postings and range entries, with the batch's one tokenizer.
  BatchIndexes& indexes;
  uint64_t applied_index;
  // Numbers the batch's vector-log rows.
  VectorOpSeq& vec_seq;
  AuthorizationBudget& budget;
  int32_t origin;
  // Set by an effect that removed vector rows without logging tombstones (a whole-shard wipe):
  // the shard's in-memory vector index must be rebuilt once the batch commits.
  bool vectors_swept = false;
  // The coherence counters node creations change, held until the next flush (see
  // `HeldCoherence`); none changes them through the transaction at once.
  HeldCoherence* coherence = nullptr;
};

// Applies one committed batch and the marker in one transaction and commits it. On any error
// nothing is written, the marker included.
GraphResult<ApplyReply> apply_committed(const storage::Store& store, uint32_t shard,
                                        const AppliedMarker& marker, const v1::EffectsBatch& batch,
                                        const IndexMaintenance& indexes);

// Whether a commit failed because another transaction wrote one of its keys after its snapshot.
// Only node-local rows have other writers, so applying the batch again is the answer.
bool is_write_conflict(const GraphError& e);

// The ordered body inside the caller's transaction; it never commits. `vectors_swept`, when
// given, is set when the batch swept vector rows without tombstones. `vectors_logged`, when
// given, is set when the batch logged vector operations, and the index upkeep is then not told:
// the caller announces it before its commit; without it the upkeep is told here.
GraphResult<ApplyReply> apply_batch_in_txn(tulmdb::Txn& txn, const storage::Store& store,
                                           uint32_t shard, const v1::EffectsBatch& batch,
                                           uint64_t applied_index, const IndexMaintenance& indexes,
                                           bool* vectors_swept = nullptr,
                                           bool* vectors_logged = nullptr);

// Dispatches one effect (with an arm set) to its handler at the given mirror depth.
GraphStatus apply_op(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                     const v1::Effect& effect, ApplyContext& ctx, uint32_t depth);

// The `hebbian_weight` attribute of an edge as f32: 0 unless it is present and a finite float.
float hebbian_weight_of(const google::protobuf::Map<std::string, v1::PValue>& attributes);

}  // namespace kelvarin::graph::apply

// The narrow forms of privileged Pack batches (write origins 1, pack install, and 2, pack
// cleanup) and the cleanup receipt that makes a cleanup idempotent.
//
// A privileged batch is one of: a graph install (the nodes and edges of one Pack, all under its
// access scope), an artifact install (up to 32 chunks of the Pack's container file), or a cleanup
// (exactly one graph wipe of one Pack scope). The shape rules look only at the batch; the state
// rules compare it with committed rows and run inside the apply transaction, so every replica
// reaches the same verdict. The same checks run before proposing (`preflight_pack_batch`) against
// the leader's store; the apply body checks again because state may move in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/apply/reply.h"
#include "graph/error.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}
namespace kelvarin::v1 {
class EffectsBatch;
class Effect;
}  // namespace kelvarin::v1
namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

// `s_meta` tag of Pack cleanup receipts (key: shard, tag, BLAKE3 of the encoded batch).
inline constexpr uint8_t kPackCleanupReceiptTag = 0x22;
// The most chunks one artifact batch may carry.
inline constexpr int kMaxArtifactChunksPerBatch = 32;

// "pack:" followed by the canonical text of a CID.
GraphStatus validate_canonical_pack_group(std::string_view group_id);

// The stateless rules, in order; the first failure is returned.
GraphStatus validate_privileged_batch_shape(const v1::EffectsBatch& batch);

// The stateful rules for a batch that passed the shape rules, read through `txn`.
GraphStatus validate_privileged_batch_state(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
    const google::protobuf::RepeatedPtrField<v1::Effect>& effects, int32_t origin);

// The check run before submitting a privileged batch: shard, origin (against the expected one),
// shape, then (in a read transaction never committed) the receipt of a cleanup and the state
// rules.
GraphStatus preflight_pack_batch(const storage::Store& store, uint32_t shard,
                                 const v1::EffectsBatch& batch, int32_t expected_origin);
GraphStatus preflight_pack_install_batch(const storage::Store& store, uint32_t shard,
                                         const v1::EffectsBatch& batch);
GraphStatus preflight_pack_cleanup_batch(const storage::Store& store, uint32_t shard,
                                         const v1::EffectsBatch& batch);

// The receipt of one exact cleanup batch (its request id and clock included).
std::string pack_cleanup_receipt_key(uint32_t shard, const v1::EffectsBatch& batch);
GraphResult<std::optional<ApplyReply>> read_pack_cleanup_receipt(tulmdb::Txn& txn,
                                                                 const storage::Store& store,
                                                                 uint32_t shard,
                                                                 const v1::EffectsBatch& batch);
GraphStatus record_pack_cleanup_receipt(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const v1::EffectsBatch& batch,
                                        uint64_t applied_index, uint32_t effects_applied);

}  // namespace kelvarin::graph::apply

// The engine's road to consensus: `RaftEffectsApplier` submits each effects batch to the shard's
// raft group and blocks the calling thread until this node's state machine has applied it.
//
// Each submitting operation first checks that the batch's write origin fits the operation (and,
// for privileged Pack batches, their narrow shape), then proposes the bare batch through the
// group's handle and turns the answer into the engine's terms: the applied index and effect count,
// the state machine's rejection, a lost leadership, or a consensus failure. There is no time
// limit: the driver answers on application, refusal, lost leadership or stop.
#pragma once

#include <cstdint>
#include <memory>

#include "graph/apply/applier.h"

namespace kelvarin::raft {

class RaftNode;
class PredecodedBatches;

class RaftEffectsApplier final : public graph::apply::EffectsApplier {
 public:
  explicit RaftEffectsApplier(std::shared_ptr<const RaftNode> node);
  // With the table this process's state machine takes decoded batches from: each proposal's
  // bytes are decoded into it while the entry is appended and synced.
  RaftEffectsApplier(std::shared_ptr<const RaftNode> node,
                     std::shared_ptr<PredecodedBatches> predecoded);

  graph::apply::ApplyResult apply(v1::EffectsBatch batch) override;
  graph::apply::ApplyResult apply_pack_install(v1::EffectsBatch batch) override;
  graph::apply::ApplyResult apply_pack_cleanup(v1::EffectsBatch batch) override;
  // The group's published applied index; may lag the store until the driver next publishes.
  uint64_t current_index() const override;

  // Proposes the batch with the data proposal kind of its write origin and waits for the answer.
  graph::apply::ApplyResult propose(const v1::EffectsBatch& batch) const;

 private:
  // The same for a batch this applier owns: freed while the proposal waits (`given_up`, the
  // batch itself) rather than after the answer; null keeps it.
  graph::apply::ApplyResult propose_batch(const v1::EffectsBatch& batch,
                                          v1::EffectsBatch* given_up) const;

  std::shared_ptr<const RaftNode> node_;
  std::shared_ptr<PredecodedBatches> predecoded_;
};

}  // namespace kelvarin::raft

// An `EffectsApplier` for the engine tests that applies each batch straight to a real store, the
// way a single replica would: the pre-proposal check, then the apply body with the next log index
// in one transaction, then the reply. A deterministic rejection advances the applied marker alone,
// as the data-shard state machine does, and is reported as `ApplyError::rejected`.
//
// Every submitted batch is kept, so tests can check the exact batch contents.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "graph/apply/applier.h"
#include "graph/apply/dedup.h"
#include "graph/apply/frame.h"
#include "graph/apply/protection.h"
#include "index/apply_indexes.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "proto/canonical.h"
#include "storage/store.h"

namespace kelvarin::exec::testing {

class DirectApplier final : public graph::apply::EffectsApplier {
 public:
  DirectApplier(std::shared_ptr<storage::Store> store, uint32_t shard)
      : store_(std::move(store)), shard_(shard) {
    auto idx = graph::apply::read_applied_index(*store_, shard_);
    next_index_ = idx ? *idx : 0;
  }

  graph::apply::ApplyResult apply(v1::EffectsBatch batch) override {
    return submit(std::move(batch));
  }
  graph::apply::ApplyResult apply_pack_install(v1::EffectsBatch batch) override {
    return submit(std::move(batch));
  }
  graph::apply::ApplyResult apply_pack_cleanup(v1::EffectsBatch batch) override {
    return submit(std::move(batch));
  }
  uint64_t current_index() const override {
    std::lock_guard lock(mu_);
    return next_index_;
  }

  // Every batch submitted so far, in submission order (refused ones included).
  std::vector<v1::EffectsBatch> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  void clear_batches() {
    std::lock_guard lock(mu_);
    batches_.clear();
  }

 private:
  graph::apply::ApplyResult submit(v1::EffectsBatch batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
    if (batch.write_origin() == graph::apply::kOriginNormal) {
      if (auto pre = graph::apply::preflight_normal_batch(*store_, shard_, batch); !pre) {
        return std::unexpected(graph::apply::ApplyError::graph(std::move(pre.error())));
      }
    }
    const uint64_t index = ++next_index_;
    v1::StoredLogId id;
    id.set_term(1);
    id.set_index(index);
    const graph::apply::AppliedMarker marker{index, proto::encode_canonical(id), std::nullopt};
    auto reply = graph::apply::apply_committed(*store_, shard_, marker, batch, indexes_);
    if (!reply) {
      if (!reply.error().is_deterministic_rejection()) {
        --next_index_;
        return std::unexpected(graph::apply::ApplyError::graph(std::move(reply.error())));
      }
      (void)graph::apply::advance_applied_marker(*store_, shard_, marker);
      return std::unexpected(graph::apply::ApplyError::rejected(reply.error().display()));
    }
    // A repeated request id is answered with its first application's index, not this one.
    reply->repeated = reply->applied_index != index;
    return *reply;
  }

  std::shared_ptr<storage::Store> store_;
  uint32_t shard_;
  index::ApplyIndexes indexes_;
  mutable std::mutex mu_;
  uint64_t next_index_ = 0;
  std::vector<v1::EffectsBatch> batches_;
};

// An applier that hands every batch to `inner`; a test overrides `apply` to change what a
// normal batch meets on its way.
class ForwardingApplier : public graph::apply::EffectsApplier {
 public:
  explicit ForwardingApplier(DirectApplier& inner) : inner_(inner) {}
  graph::apply::ApplyResult apply(v1::EffectsBatch batch) override {
    return inner_.apply(std::move(batch));
  }
  graph::apply::ApplyResult apply_pack_install(v1::EffectsBatch batch) override {
    return inner_.apply_pack_install(std::move(batch));
  }
  graph::apply::ApplyResult apply_pack_cleanup(v1::EffectsBatch batch) override {
    return inner_.apply_pack_cleanup(std::move(batch));
  }
  uint64_t current_index() const override { return inner_.current_index(); }

 protected:
  DirectApplier& inner_;
};

}  // namespace kelvarin::exec::testing

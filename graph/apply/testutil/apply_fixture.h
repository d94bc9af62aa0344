// A real data store in a temporary directory for the apply tests: batches applied the way the
// data-shard state machine applies them (a deterministic rejection still advances the marker),
// builders of records and effects, and a dump of every column family for byte comparisons.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "graph/apply/dedup.h"
#include "graph/apply/effect_util.h"
#include "graph/apply/frame.h"
#include "graph/counters.h"
#include "graph/testutil/store_fixture.h"
#include "index/apply_indexes.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "types/acl_tag.h"

namespace kelvarin::graph::apply::testing {

using graph::testing::B;
using graph::testing::U;

// Every column family of a store, each as an ordered key -> value map.
using StoreDump = std::vector<std::map<std::string, std::string>>;

inline std::string group_tag(std::string_view group) {
  const auto b = types::AclTag::group_for(group).to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::string pack_tag(uint64_t scope) {
  const auto b = types::AclTag::pack(scope).to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline v1::NodeRecord node(const types::Uuid16& id, std::string name = "n", std::string group = "g",
                           std::vector<uint32_t> labels = {1}) {
  v1::NodeRecord n;
  n.set_uuid(B(id));
  n.set_name(std::move(name));
  n.set_group_id(group);
  n.set_acl_tag(group_tag(group));
  for (uint32_t l : labels) n.add_labels(l);
  return n;
}

inline v1::EdgeRecord edge(const types::Uuid16& id, const types::Uuid16& src,
                           const types::Uuid16& dst, uint32_t etype = 1, std::string group = "g") {
  v1::EdgeRecord e;
  e.set_edge_uuid(B(id));
  e.set_src(B(src));
  e.set_dst(B(dst));
  e.set_etype(etype);
  e.set_name("rel");
  e.set_fact("fact of the edge");
  e.set_group_id(group);
  e.set_acl_tag(group_tag(group));
  return e;
}

inline v1::Effect put_node_effect(v1::NodeRecord n) {
  v1::Effect e;
  *e.mutable_put_node() = std::move(n);
  return e;
}
inline v1::Effect put_edge_effect(v1::EdgeRecord r) {
  v1::Effect e;
  *e.mutable_put_edge() = std::move(r);
  return e;
}
inline v1::Effect delete_node_effect(const types::Uuid16& id, bool detach) {
  v1::Effect e;
  e.mutable_delete_node()->set_uuid(B(id));
  e.mutable_delete_node()->set_detach(detach);
  return e;
}
inline v1::Effect delete_edge_effect(const types::Uuid16& id) {
  v1::Effect e;
  e.mutable_delete_edge()->set_edge_uuid(B(id));
  return e;
}
// A merge of `losers` into `winner` (uuid bytes, so that a test can pass malformed ones) in
// `group`, for the reason "duplicate".
inline v1::Effect merge_effect(const std::string& winner, std::vector<std::string> losers,
                               std::string group = "g") {
  v1::Effect e;
  e.mutable_merge_entities()->set_group_id(std::move(group));
  e.mutable_merge_entities()->set_winner_uuid(winner);
  for (auto& l : losers) e.mutable_merge_entities()->add_loser_uuids(std::move(l));
  e.mutable_merge_entities()->set_reason("duplicate");
  return e;
}

inline v1::Effect set_vector_effect(const types::Uuid16& id, uint32_t kind,
                                    std::vector<float> values) {
  v1::Effect e;
  e.mutable_set_vector()->set_vkind(kind);
  e.mutable_set_vector()->set_uuid(B(id));
  for (float v : values) e.mutable_set_vector()->add_values(v);
  return e;
}
inline v1::Effect mirror_effect(uint32_t target, v1::Effect inner, std::string etype_name = "") {
  v1::Effect e;
  e.mutable_mirror()->set_target_shard(target);
  *e.mutable_mirror()->mutable_effect() = std::move(inner);
  e.mutable_mirror()->set_etype_name(std::move(etype_name));
  return e;
}

// The index upkeep of the tests, with one more writer: just before a batch commits, another
// transaction of this node rewrites a node-local row, the way the vector index persists its graph
// or the access statistics are flushed while the apply thread works; before the first `times`
// commits of the batch, or before every one when `times` is negative.
class NodeLocalWriteBeforeCommit final : public IndexMaintenance {
 public:
  NodeLocalWriteBeforeCommit(const IndexMaintenance& inner, const storage::Store& store,
                             storage::Cf family, std::string key, int times)
      : inner_(inner), store_(store), family_(family), key_(std::move(key)), times_(times) {}

  std::unique_ptr<BatchIndexes> begin_batch() const override { return inner_.begin_batch(); }
  std::unique_ptr<BatchIndexes> begin_batch_at(tulmdb::Txn& txn, uint32_t shard,
                                               uint64_t applied_index,
                                               const v1::EffectsBatch& batch) const override {
    return inner_.begin_batch_at(txn, shard, applied_index, batch);
  }
  void batch_committing(uint32_t shard, uint64_t applied_index, uint64_t read_seq) const override {
    ++commits_;
    if (times_ >= 0 && commits_ > times_) {
      inner_.batch_committing(shard, applied_index, read_seq);
      return;
    }
    auto txn = store_.begin();
    EXPECT_TRUE(txn.put(store_.cf(family_), key_, "rewritten by this node"));
    EXPECT_TRUE(txn.commit());
    inner_.batch_committing(shard, applied_index, read_seq);
  }
  void batch_commit_failed(uint32_t shard, uint64_t applied_index) const override {
    inner_.batch_commit_failed(shard, applied_index);
  }
  bool holds_batch_rows() const override { return inner_.holds_batch_rows(); }
  void vectors_sweep_begins(uint32_t shard) const override { inner_.vectors_sweep_begins(shard); }
  void vectors_sweep_ends(uint32_t shard) const override { inner_.vectors_sweep_ends(shard); }
  void vectors_swept(const storage::Store& store, uint32_t shard) const override {
    inner_.vectors_swept(store, shard);
  }
  void vectors_logged(uint32_t shard, uint64_t applied_index) const override {
    inner_.vectors_logged(shard, applied_index);
  }

 private:
  const IndexMaintenance& inner_;
  const storage::Store& store_;
  storage::Cf family_;
  std::string key_;
  int times_;

 public:
  // Commits of the batch tried so far.
  mutable int commits_ = 0;
};

class ApplyFixture : public graph::testing::StoreFixture {
 public:
  using StoreFixture::kShard;

 protected:
  v1::EffectsBatch batch(std::vector<v1::Effect> effects, std::string request_id = "",
                         int64_t created_at_us = 1'000'000) const {
    v1::EffectsBatch b;
    b.set_shard_id(kShard);
    b.set_request_id(std::move(request_id));
    b.set_created_at_us(created_at_us);
    for (auto& e : effects) *b.add_effects() = std::move(e);
    return b;
  }

  static AppliedMarker marker(uint64_t index, uint64_t term = 1) {
    v1::StoredLogId id;
    id.set_term(term);
    id.set_index(index);
    return AppliedMarker{index, proto::encode_canonical(id), std::nullopt};
  }

  // Applies at the next index as the state machine does: a deterministic rejection advances the
  // marker alone; any other failure is a test failure.
  GraphResult<ApplyReply> apply(const v1::EffectsBatch& b) { return apply_on(*store_, b); }

  GraphResult<ApplyReply> apply_on(const storage::Store& s, const v1::EffectsBatch& b) {
    return apply_on(s, b, indexes_);
  }
  GraphResult<ApplyReply> apply_on(const storage::Store& s, const v1::EffectsBatch& b,
                                   const IndexMaintenance& indexes) {
    const uint64_t index = ++next_index_[&s];
    auto reply = apply_committed(s, kShard, marker(index), b, indexes);
    if (!reply) {
      EXPECT_TRUE(reply.error().is_deterministic_rejection()) << reply.error().display();
      auto adv = advance_applied_marker(s, kShard, marker(index));
      EXPECT_TRUE(adv) << adv.error().display();
    }
    return reply;
  }

  // Applies and requires success.
  ApplyReply apply_ok(const v1::EffectsBatch& b) {
    auto r = apply(b);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ApplyReply{};
  }

  static StoreDump dump(const storage::Store& s) {
    StoreDump out(storage::kDataFamilyCount);
    auto txn = s.begin();
    for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
      auto it = txn.new_iterator(s.column_families()[i]);
      for (it.seek_to_first(); it.valid(); it.next()) {
        out[i].emplace(std::string(it.key()), std::string(it.value()));
      }
      EXPECT_TRUE(it.status());
    }
    return out;
  }
  StoreDump dump() const { return dump(*store_); }

  // Rows of one family, as an ordered map.
  std::map<std::string, std::string> rows(storage::Cf cf) const {
    return dump()[storage::cf_index(cf)];
  }

  std::optional<std::string> get(storage::Cf cf, const std::string& key) const {
    auto txn = store_->begin();
    auto v = txn.get(store_->cf(cf), key);
    if (!v) return std::nullopt;
    return *v;
  }

  uint64_t last_index() { return next_index_[store_.get()]; }

  // Another empty store beside the fixture's own, for side-by-side comparisons.
  std::shared_ptr<storage::Store> open_another(const std::string& name) {
    ::testing::internal::CaptureStderr();
    auto s = storage::Store::open(dir_.sub(name), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s) << s.error().display();
    if (!s) return nullptr;
    // A store freed earlier may have had this address: the new one counts its entries afresh.
    next_index_.erase(s->get());
    return *s;
  }

  std::map<const storage::Store*, uint64_t> next_index_;
  index::ApplyIndexes indexes_;
};

// The two dumps without the applied marker rows (`s_meta` tags 0x00 and 0x05).
inline StoreDump without_marker(StoreDump d, uint32_t shard) {
  auto& meta = d[storage::cf_index(storage::Cf::s_meta)];
  meta.erase(storage::keys::meta_key(shard, kAppliedIndexTag));
  meta.erase(storage::keys::meta_key(shard, kAppliedLogIdTag));
  return d;
}

}  // namespace kelvarin::graph::apply::testing

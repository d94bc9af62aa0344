#include "graph/apply/pack_cleanup.h"

#include <gtest/gtest.h>

#include "graph/apply/pack_artifacts.h"
#include "graph/apply/pack_rows.h"
#include "graph/apply/privileged.h"
#include "graph/apply/testutil/pack_fixture.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

constexpr uint64_t kScope = 5;

class PackCleanupTest : public ApplyFixture {
 protected:
  const std::string group_ = pack_group("pack a");

  // Nodes 1 and 2 and edge 10 of the Pack, each with a vector; an artifact of two chunks; a fork
  // marker; and an ordinary node with an edge of its own group beside them.
  void install() {
    apply_ok(privileged_batch(kShard, kOriginPackInstall,
                              {put_node_effect(pack_node(U(1), kScope, group_)),
                               put_node_effect(pack_node(U(2), kScope, group_)),
                               put_edge_effect(pack_edge(U(10), U(1), U(2), kScope, group_))},
                              request_id16(1)));
    const std::string artifact = "a Pack container file in two chunks";
    apply_ok(privileged_batch(kShard, kOriginPackInstall,
                              {chunk_effect(artifact_chunk(kScope, "pack a", artifact, 20, 1)),
                               chunk_effect(artifact_chunk(kScope, "pack a", artifact, 20, 0))},
                              request_id16(2)));
    v1::Effect marker;
    marker.mutable_put_pack_fork_marker()->set_marker_id(B(U(7, 0xF0)));
    marker.mutable_put_pack_fork_marker()->set_group_id("dest");
    marker.mutable_put_pack_fork_marker()->set_pack_cid(pack_cid("pack a").to_bytes());
    marker.mutable_put_pack_fork_marker()->set_operation_id("op");
    // Neither an ordinary nor a privileged batch may set a Pack record's vector: the handler
    // writes them directly here.
    {
      auto txn = store().begin();
      VectorOpSeq seq;
      for (const auto& id : {U(1), U(10)}) {
        v1::SetVector set;
        set.set_uuid(B(id));
        set.set_vkind(0);
        set.add_values(1.0f);
        ASSERT_TRUE(set_vector(txn, store(), kShard, set, 90, seq));
      }
      ASSERT_TRUE(txn.commit());
    }
    apply_ok(batch({marker, put_node_effect(node(U(3))), put_node_effect(node(U(4))),
                    put_edge_effect(edge(U(11), U(3), U(4)))}));
  }

  v1::EffectsBatch cleanup(uint8_t req = 9) {
    return privileged_batch(kShard, kOriginPackCleanup, {pack_wipe_effect(group_, kScope)},
                            request_id16(req));
  }
};

TEST_F(PackCleanupTest, RemovesTheWholeScopeAndNothingElse) {
  install();
  const auto marker_rows = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : rows(Cf::pack_index)) {
      if (static_cast<uint8_t>(k[4]) == 0x01) out.emplace(k, v);
    }
    return out;
  };
  const auto markers_before = marker_rows();
  ASSERT_EQ(markers_before.size(), 1u);
  const size_t vlog_before = rows(Cf::v_log).size();
  apply_ok(cleanup());
  for (const std::string& prefix :
       {keys::pack_record_prefix(kShard, kScope), keys::pack_artifact_prefix(kShard, kScope)}) {
    for (const auto& [k, v] : rows(Cf::pack_index)) EXPECT_FALSE(k.starts_with(prefix));
  }
  EXPECT_EQ(marker_rows(), markers_before);
  EXPECT_EQ(*read_pack_scope_counts(store(), kShard, kScope), (PackScopeCounts{0, 0}));
  EXPECT_TRUE(*pack_scope_inventory_is_empty(store(), kShard, kScope));
  for (const auto& id : {U(1), U(2)}) EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, id)));
  EXPECT_FALSE(get(Cf::g_edge, keys::edge_key(kShard, U(10))));
  // One tombstone per removed vector.
  EXPECT_EQ(rows(Cf::v_log).size(), vlog_before + 2);
  EXPECT_TRUE(rows(Cf::v_vec).empty());
  // The ordinary records stay.
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(3))));
  EXPECT_TRUE(get(Cf::g_edge, keys::edge_key(kShard, U(11))));
}

TEST_F(PackCleanupTest, EmptyScopeDeletesNothing) {
  apply_ok(batch({put_node_effect(node(U(3)))}));
  const StoreDump before = dump();
  auto reply = apply_ok(cleanup());
  EXPECT_EQ(reply.effects_applied, 1u);
  auto after = without_marker(dump(), kShard);
  // Only the receipt and the deduplication row are new.
  auto& meta = after[storage::cf_index(Cf::s_meta)];
  EXPECT_EQ(meta.erase(pack_cleanup_receipt_key(kShard, cleanup())), 1u);
  after[storage::cf_index(Cf::s_dedup)].clear();
  auto expected = without_marker(before, kShard);
  expected[storage::cf_index(Cf::s_dedup)].clear();
  EXPECT_EQ(after, expected);
}

TEST_F(PackCleanupTest, InventoryThatDisagreesWithTheRecordsRemovesNothing) {
  install();
  // An inventoried edge that no longer exists (its row dropped behind the apply body's back).
  {
    auto txn = store().begin();
    ASSERT_TRUE(txn.del(store().cf(Cf::g_edge), keys::edge_key(kShard, U(10))));
    ASSERT_TRUE(txn.commit());
  }
  const StoreDump before = dump();
  auto txn = store().begin();
  VectorOpSeq seq;
  AuthorizationBudget budget;
  auto batch_indexes = indexes_.begin_batch();
  ApplyContext ctx{*batch_indexes, 100, seq, budget, kOriginPackCleanup, false};
  const v1::EffectsBatch b = cleanup();
  auto s = pack_cleanup_wipe(txn, store(), kShard, b.effects(0).wipe_data(), ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "malformed data: Pack inventory edge missing");
  auto r = apply_committed(store(), kShard, marker(100), b, indexes_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Malformed);
  EXPECT_EQ(dump(), before);
}

TEST_F(PackCleanupTest, NodeOfAnotherGroupFailsTheCleanup) {
  install();
  // The node's group is changed behind the inventory's back.
  put(Cf::g_node, keys::node_key(kShard, U(2)),
      proto::encode_canonical(pack_node(U(2), kScope, pack_group("pack b"))));
  const StoreDump before = dump();
  auto r = apply(cleanup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::InvalidBatch);
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  // The wipe's own check words it for the node it meets.
  auto txn = store().begin();
  VectorOpSeq seq;
  AuthorizationBudget budget;
  auto batch_indexes = indexes_.begin_batch();
  ApplyContext ctx{*batch_indexes, 100, seq, budget, kOriginPackCleanup, false};
  auto s = pack_cleanup_wipe(txn, store(), kShard, cleanup().effects(0).wipe_data(), ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "invalid effects batch: Pack node is outside exact cleanup scope");
}

// A scope with more vectors than one batch can log tombstones for (65,535) is removed as a group
// that large is wiped: the removals past the last number go unlogged and the persisted vector
// graphs go, so that the shard's vector index is rebuilt from what is stored.
TEST_F(PackCleanupTest, AScopeOfMoreVectorsThanABatchCanLogIsRemoved) {
  // 32,768 nodes of the scope with a vector of each kind: 65,536 removals.
  constexpr uint32_t kNodes = 32'768;
  auto id = [](uint32_t i) {
    return U(static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + (i >> 8)));
  };
  std::vector<v1::Effect> nodes;
  for (uint32_t i = 0; i < kNodes; ++i) {
    nodes.push_back(put_node_effect(pack_node(id(i), kScope, group_)));
  }
  apply_ok(privileged_batch(kShard, kOriginPackInstall, std::move(nodes), request_id16(1)));
  // No batch may set a Pack record's vector: the handler writes them directly, each kind under
  // an applied index of its own.
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    if (kind == 1) apply_ok(batch({put_node_effect(node(U(3)))}));
    auto txn = store().begin();
    VectorOpSeq seq;
    for (uint32_t i = 0; i < kNodes; ++i) {
      v1::SetVector set;
      set.set_uuid(B(id(i)));
      set.set_vkind(kind);
      set.add_values(static_cast<float>(i % 61) - 30);
      set.add_values(1.0f);
      ASSERT_TRUE(set_vector(txn, store(), kShard, set, last_index(), seq));
    }
    ASSERT_TRUE(txn.commit());
  }
  // A graph this node persisted before the cleanup.
  put(Cf::v_hnsw, keys::vhnsw_key(kShard, 0, 0, ""), "persisted");

  auto reply = apply(cleanup());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(*pack_scope_inventory_is_empty(store(), kShard, kScope));
  EXPECT_TRUE(rows(Cf::v_vec).empty());
  EXPECT_TRUE(rows(Cf::v_hnsw).empty());
  // The first 65,535 removals are logged; the rest are not.
  size_t logged = 0;
  for (const auto& [k, v] : rows(Cf::v_log)) {
    logged += k.compare(0, 12, keys::vlog_key(kShard, reply->applied_index, 0), 0, 12) == 0;
  }
  EXPECT_EQ(logged, 65'535u);
}

}  // namespace
}  // namespace kelvarin::graph::apply

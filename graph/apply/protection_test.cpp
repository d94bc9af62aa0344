#include "graph/apply/protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "graph/apply/incidence.h"
#include "graph/apply/node_edge_write.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "proto/canonical.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

constexpr uint64_t kScope = 5;

class ProtectionTest : public ApplyFixture {
 protected:
  const std::string group_ = pack_group("pack a");

  // Pack nodes 1 and 2 with Pack edge 20 between them; ordinary nodes 3 and 4 with ordinary edge
  // 21; ordinary edge 22 between the two Pack nodes and Pack edge 23 from Pack node 1 to ordinary
  // node 3 (both only reachable through the handlers, as a damaged history might have left them).
  void SetUp() override {
    ApplyFixture::SetUp();
    apply_ok(privileged_batch(kShard, kOriginPackInstall,
                              {put_node_effect(pack_node(U(1), kScope, group_)),
                               put_node_effect(pack_node(U(2), kScope, group_)),
                               put_edge_effect(pack_edge(U(20), U(1), U(2), kScope, group_))}));
    apply_ok(batch({put_node_effect(node(U(3))), put_node_effect(node(U(4))),
                    put_edge_effect(edge(U(21), U(3), U(4)))}));
    auto txn = store().begin();
    auto idx = indexes_.begin_batch();
    AuthorizationBudget budget;
    ASSERT_TRUE(put_edge(txn, store(), kShard, edge(U(22), U(1), U(2)), *idx, false, budget));
    ASSERT_TRUE(put_edge(txn, store(), kShard, pack_edge(U(23), U(1), U(3), kScope, group_), *idx,
                         false, budget));
    ASSERT_TRUE(txn.commit());
  }

  GraphStatus preflight(std::vector<v1::Effect> effects) {
    return preflight_normal_batch(store(), kShard, batch(std::move(effects)));
  }

  void expect_refused(const v1::Effect& e) {
    auto s = preflight({e});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), GraphError::Kind::ImmutablePackRecord) << s.error().display();
  }
  void expect_accepted(const v1::Effect& e) {
    auto s = preflight({e});
    EXPECT_TRUE(s) << s.error().display();
  }
};

TEST_F(ProtectionTest, RecordPuts) {
  v1::Effect packed = put_node_effect(pack_node(U(5), kScope, group_));
  expect_refused(packed);
  {
    auto txn = store().begin();
    AuthorizationBudget budget;
    EXPECT_TRUE(authorize_graph_mutation_at_depth(txn, store(), kShard, packed, kOriginPackInstall,
                                                  budget, 0));
  }
  expect_refused(put_node_effect(node(U(1))));   // over a Pack node
  expect_refused(put_node_effect(node(U(20))));  // over a Pack edge's uuid
  expect_accepted(put_node_effect(node(U(6))));
  // An ordinary edge whose uuid is a Pack node's.
  expect_refused(put_edge_effect(edge(U(1), U(3), U(4))));
  expect_accepted(put_edge_effect(edge(U(24), U(3), U(4))));
  // Endpoints: a Pack destination on another shard is not looked at; here it is.
  v1::EdgeRecord to_pack = edge(U(25), U(3), U(2));
  expect_refused(put_edge_effect(to_pack));
  to_pack.set_dst_shard(kShard + 1);
  expect_accepted(put_edge_effect(to_pack));
  // Landed: only the destination; outbound: only the source.
  expect_accepted(mirror_effect(kShard, put_edge_effect(edge(U(26), U(1), U(3))), "REL"));
  expect_refused(mirror_effect(kShard, put_edge_effect(edge(U(26), U(3), U(2))), "REL"));
  expect_accepted(mirror_effect(kShard + 1, put_edge_effect(edge(U(27), U(3), U(2)))));
  expect_refused(mirror_effect(kShard + 1, put_edge_effect(edge(U(27), U(1), U(3)))));
}

TEST_F(ProtectionTest, DeletesDetachesAndWhatHangsOnARecord) {
  // Node 3 carries Pack edge 23: a plain delete leaves it, a detaching one would remove it. The
  // plain delete must also leave the node there at the end (put again), or edges 21 and 23 would
  // stand without their endpoint: that batch is refused, though not as a Pack write.
  {
    auto s = preflight({delete_node_effect(U(3), false), put_node_effect(node(U(3)))});
    EXPECT_TRUE(s) << s.error().display();
    auto gone = preflight({delete_node_effect(U(3), false)});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), GraphError::Kind::InvalidBatch) << gone.error().display();
  }
  expect_refused(delete_node_effect(U(3), true));
  expect_refused(delete_node_effect(U(1), false));
  expect_accepted(delete_node_effect(U(4), true));
  // An ordinary edge between two Pack nodes may go; a Pack edge may not.
  expect_accepted(delete_edge_effect(U(22)));
  expect_refused(delete_edge_effect(U(20)));
  expect_refused(set_vector_effect(U(1), 0, {1}));
  expect_refused(set_vector_effect(U(20), 0, {1}));
  expect_accepted(set_vector_effect(U(3), 0, {1}));
  v1::Effect weight;
  weight.mutable_put_hebbian_weight()->set_edge_uuid(B(U(20)));
  expect_refused(weight);
  v1::Effect degrade;
  degrade.mutable_degrade_element()->set_element_uuid(B(U(2)));
  degrade.mutable_degrade_element()->set_is_edge(true);  // judged by uuid, whatever it says
  expect_refused(degrade);
  v1::Effect merge;
  merge.mutable_merge_entities()->set_group_id("g");
  merge.mutable_merge_entities()->set_winner_uuid(B(U(4)));
  merge.mutable_merge_entities()->add_loser_uuids(B(U(3)));  // carries Pack edge 23
  expect_refused(merge);
}

TEST_F(ProtectionTest, PackArmsAndWipes) {
  expect_refused(chunk_effect(artifact_chunk(kScope, "pack a", "abc", 3, 0)));
  v1::Effect marker;
  marker.mutable_put_pack_fork_marker()->set_marker_id(B(U(9)));
  expect_accepted(marker);
  for (int category : {2, 3, 5}) {
    v1::Effect w = pack_wipe_effect(group_, 0, static_cast<v1::WipeCategory>(category));
    expect_accepted(w);
  }
  expect_refused(pack_wipe_effect(group_, 0, v1::WIPE_CATEGORY_VECTORS));
  expect_refused(pack_wipe_effect(group_, 0, v1::WIPE_CATEGORY_GRAPH));
  expect_refused(pack_wipe_effect("", 0, v1::WIPE_CATEGORY_VECTORS));
  // Group g holds node 3, which Pack edge 23 touches: its graph wipe would remove that edge.
  expect_refused(pack_wipe_effect("g", 0, v1::WIPE_CATEGORY_GRAPH));
  expect_accepted(pack_wipe_effect("other", 0, v1::WIPE_CATEGORY_GRAPH));
}

TEST_F(ProtectionTest, MirrorEnvelopesAndPreflightOrder) {
  v1::Effect nested = put_node_effect(node(U(6)));
  for (int i = 0; i < 8; ++i) nested = mirror_effect(kShard, nested);
  expect_accepted(nested);
  auto nine = preflight({mirror_effect(kShard, nested)});
  EXPECT_EQ(nine.error().display(), "invalid effects batch: Mirror nesting exceeds limit");
  v1::Effect hollow;
  hollow.mutable_mirror()->set_target_shard(kShard);
  EXPECT_EQ(preflight({hollow}).error().kind(), GraphError::Kind::EmptyEffect);
  EXPECT_EQ(preflight({v1::Effect{}}).error().kind(), GraphError::Kind::EmptyEffect);
  EXPECT_TRUE(preflight({}));

  v1::EffectsBatch b = batch({put_node_effect(node(U(6)))});
  b.set_shard_id(kShard + 1);
  EXPECT_EQ(preflight_normal_batch(store(), kShard, b).error().kind(),
            GraphError::Kind::ShardMismatch);
  b.set_shard_id(kShard);
  for (int origin : {1, 2, 3}) {
    b.set_write_origin(static_cast<v1::WriteOrigin>(origin));
    auto s = preflight_normal_batch(store(), kShard, b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), origin == 3 ? GraphError::Kind::UnknownWriteOrigin
                                            : GraphError::Kind::PrivilegedWriteOrigin);
  }
}

// A batch sent again under the request id of an applied one is answered from its deduplication
// row by the apply, whatever the store holds now; the pre-flight must not refuse it first for
// what it would do to records that changed since (here its node became a Pack record).
TEST_F(ProtectionTest, ARetryOfAnAppliedBatchIsNotRefusedForRecordsThatChangedSince) {
  const v1::EffectsBatch first = batch({put_node_effect(node(U(7)))}, "retried");
  const auto applied = apply(first);
  ASSERT_TRUE(applied) << applied.error().display();
  apply_ok(batch({delete_node_effect(U(7), true)}));
  apply_ok(privileged_batch(kShard, kOriginPackInstall,
                            {put_node_effect(pack_node(U(7), kScope, group_))},
                            request_id16(2)));

  v1::EffectsBatch fresh = first;
  fresh.set_request_id("fresh");
  auto refused = preflight_normal_batch(store(), kShard, fresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), GraphError::Kind::ImmutablePackRecord);

  auto pre = preflight_normal_batch(store(), kShard, first);
  ASSERT_TRUE(pre) << pre.error().display();
  auto again = apply(first);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->applied_index, applied->applied_index);
}

// The engine hands the pre-flight the stored rows its script read of the nodes it changes. A row
// is judged as the row the pre-flight would read, never taken as a verdict; one of another
// snapshot is not used at all. Node 8's stored row is damaged (a Pack tag cut short).
TEST_F(ProtectionTest, RowsTheWriterGivesAreJudgedAsTheStoredRows) {
  {
    v1::NodeRecord damaged = node(U(8));
    damaged.set_acl_tag(std::string(1, '\x02'));
    auto txn = store().begin();
    ASSERT_TRUE(txn.put(store().cf(Cf::g_node), keys::node_key_buf(kShard, U(8)),
                        proto::encode_canonical(damaged)));
    ASSERT_TRUE(txn.commit());
  }
  // The row of an ordinary node 1 (node 1 is a Pack node), as a writer might have read it before
  // the Pack node was installed.
  const std::string ordinary_one = proto::encode_canonical(node(U(1)));
  auto txn = store().begin();
  const auto row = [&](const types::Uuid16& u) {
    auto v = txn.get(store().cf(Cf::g_node), keys::node_key_buf(kShard, u));
    EXPECT_TRUE(v) << "no stored row";
    return v ? *v : std::string();
  };
  const uint64_t now = txn.snapshot();
  struct Case {
    const char* name;
    types::Uuid16 node;
    std::optional<std::string> row;  // none: no row given
    uint64_t snapshot;
    std::optional<GraphError::Kind> refused;
  };
  const std::vector<Case> cases = {
      {"pack node, no row", U(1), std::nullopt, now, GraphError::Kind::ImmutablePackRecord},
      {"pack node, its row", U(1), row(U(1)), now, GraphError::Kind::ImmutablePackRecord},
      {"pack node, an older snapshot's ordinary row", U(1), ordinary_one, now - 1,
       GraphError::Kind::ImmutablePackRecord},
      // The row stands for the read: only its snapshot tells it from the stored one.
      {"pack node, an ordinary row at this snapshot", U(1), ordinary_one, now, std::nullopt},
      {"ordinary node, its row", U(3), row(U(3)), now, std::nullopt},
      {"ordinary node, no row", U(3), std::nullopt, now, std::nullopt},
      {"damaged row, no row given", U(8), std::nullopt, now, GraphError::Kind::Malformed},
      {"damaged row, given", U(8), row(U(8)), now, GraphError::Kind::Malformed},
  };
  for (const Case& c : cases) {
    std::vector<KnownStoredNode> rows;
    if (c.row) rows.push_back({c.node, c.snapshot, *c.row});
    // Another node's row beside it, as a script that changed several nodes gives.
    rows.push_back({U(4), now, row(U(4))});
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
    auto s = preflight_normal_batch(
        store(), kShard, batch({put_node_effect(node(c.node)), put_node_effect(node(U(4)))}),
        PreflightKnown{rows});
    if (!c.refused) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().display();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().kind(), *c.refused) << c.name << ": " << s.error().display();
    }
  }
}

TEST_F(ProtectionTest, ShapeAndDamagedRowsAreReportedForEveryOrigin) {
  v1::NodeRecord wide = node(U(6));
  wide.add_labels(70'000);
  auto s = preflight({put_node_effect(wide)});
  EXPECT_EQ(s.error().display(), "invalid effects batch: label/etype id exceeds u16");
  // A stored edge without its incidence manifest cannot be judged.
  {
    auto txn = store().begin();
    ASSERT_TRUE(txn.del(store().cf(Cf::g_edge_incidence), keys::edge_incidence_key(kShard, U(21))));
    ASSERT_TRUE(txn.commit());
  }
  for (int32_t origin : {kOriginNormal, kOriginPackInstall}) {
    auto txn = store().begin();
    AuthorizationBudget budget;
    auto r = authorize_graph_mutation_at_depth(
        txn, store(), kShard, put_edge_effect(edge(U(21), U(3), U(4))), origin, budget, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::UpgradeRequired);
  }
}

TEST_F(ProtectionTest, WipeScopeChecksEdgeHistories) {
  apply_ok(batch({delete_edge_effect(U(21))}));
  expect_accepted(pack_wipe_effect("other", 0, v1::WIPE_CATEGORY_GRAPH));
  // A record back under a tombstoned history, with its manifest: the store broke its own
  // invariants, and that is reported before any verdict on Pack records.
  put(Cf::g_edge, keys::edge_key(kShard, U(21)), proto::encode_canonical(edge(U(21), U(3), U(4))));
  auto s = preflight({pack_wipe_effect("other", 0, v1::WIPE_CATEGORY_GRAPH)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), GraphError::Kind::UpgradeRequired);
  put(Cf::g_edge_incidence, keys::edge_incidence_key(kShard, U(21)),
      keys::edge_incidence_value(kOwnBoth, U(3), 1, U(4)));
  s = preflight({pack_wipe_effect("", 0, v1::WIPE_CATEGORY_GRAPH)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), GraphError::Kind::Malformed) << s.error().display();
}

TEST_F(ProtectionTest, TheApplyBodyRefusesWhatPreflightRefuses) {
  const StoreDump before = dump();
  auto r = apply(batch({put_node_effect(node(U(6))), delete_edge_effect(U(20))}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "normal writes cannot mutate Pack-tagged graph records");
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
}

}  // namespace
}  // namespace kelvarin::graph::apply

/*
 * Exercises node and edge deletes mostly by applying whole effect batches to a real store and then
 * reading the column families back. The cases cover absent records, detaching across many edges,
 * self-loops, read budgets, vector tombstones, cross-shard edges and malformed ids. Expected rows
 * are checked by exact key, by counting keys that contain a uuid, or by comparing dumps of two
 * stores. The budget case alone calls the delete directly, in transactions it never commits, so
 * that one prepared store can serve many runs.
 */
#include "graph/apply/node_edge_delete.h"

#include <gtest/gtest.h>

#include "graph/apply/testutil/apply_fixture.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

class NodeEdgeDeleteTest : public ApplyFixture {
 protected:
  bool has(Cf cf, const std::string& key) { return get(cf, key).has_value(); }
  // Rows of a family whose key contains the uuid's bytes.
  size_t rows_naming(Cf cf, const types::Uuid16& id) {
    // A key adds at most one to the count, even if it contains the uuid twice, as the adjacency
    // key of a self-loop may.
    size_t n = 0;
    for (const auto& [k, v] : rows(cf)) n += k.find(B(id)) != std::string::npos;
    return n;
  }
  // The history row sits in the incidence family beside the endpoint rows, under a key of its own,
  // so counts over that family have to allow for it.
  std::optional<keys::EdgeHistoryValue> history(const types::Uuid16& e) {
    auto v = get(Cf::g_edge_incidence, keys::edge_history_key(kShard, e));
    if (!v) return std::nullopt;
    return keys::parse_edge_history_value(*v);
  }
  // Puts node 1 and edge 10 from it to node 2 on shard `other`, and lands the parked mirror there
  // with node 2, as its drainer would.
  void put_edge_landed_on(uint32_t other) {
    v1::EdgeRecord e = edge(U(10), U(1), U(2));
    // A destination on another shard is what makes the put park a mirror in the outbox instead of
    // completing the edge locally.
    e.set_dst_shard(other);
    apply_ok(batch({put_node_effect(node(U(1))), put_edge_effect(e)}));
    v1::MirrorOut parked;
    // Taking the first outbox row is enough only because this store has parked a single mirror;
    // call the helper once, on a fresh store.
    ASSERT_TRUE(proto::decode_canonical(rows(Cf::s_outbox).begin()->second, &parked));
    v1::EffectsBatch landing;
    landing.set_shard_id(other);
    *landing.add_effects()->mutable_put_node() = node(U(2));
    *landing.add_effects()->mutable_mirror() = parked;
    // This uses marker 1 on the other shard, so a later batch there needs the next one. A failed
    // assertion only leaves this helper, which is why callers wrap it in
    // `ASSERT_NO_FATAL_FAILURE`.
    auto landed = apply_committed(store(), other, marker(1), landing, indexes_);
    ASSERT_TRUE(landed) << landed.error().display();
  }
};

TEST_F(NodeEdgeDeleteTest, AbsentNodeWritesNothing) {
  apply_ok(batch({put_node_effect(node(U(1)))}));
  for (bool detach : {false, true}) {
    const StoreDump before = dump();
    apply_ok(batch({delete_node_effect(U(2), detach), delete_edge_effect(U(3))}));
    // The marker is left out because applying a batch records its own progress even when its
    // effects change nothing.
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
}

// The hub has far more incident edges than the other tests use, so the walk must carry on past its
// first page while the edges it finds are being deleted.
TEST_F(NodeEdgeDeleteTest, DetachOfThreeHundredEdgesSpansPages) {
  const types::Uuid16 hub = U(1, 200);
  std::vector<v1::Effect> effects = {put_node_effect(node(hub, "hub"))};
  // The second argument keeps the id ranges apart: for i = 299 the neighbour is U(43, 2) and the
  // edge U(43, 101), while the hub uses 200 and the extra edge 150.
  auto neighbour = [](int i) { return U(static_cast<uint8_t>(i % 256), 1 + i / 256); };
  auto edge_id = [](int i) { return U(static_cast<uint8_t>(i % 256), 100 + i / 256); };
  for (int i = 0; i < 300; ++i) {
    effects.push_back(put_node_effect(node(neighbour(i), "nb")));
    // Alternate directions so the hub holds pairs of both roles.
    effects.push_back(put_edge_effect(i % 2 ? edge(edge_id(i), hub, neighbour(i))
                                            : edge(edge_id(i), neighbour(i), hub)));
  }
  // One neighbour keeps a second edge to another neighbour: its summary must survive.
  effects.push_back(put_edge_effect(edge(U(9, 150), neighbour(0), neighbour(1))));
  apply_ok(batch(std::move(effects)));
  // 300 hub edges plus the one between neighbours 0 and 1.
  ASSERT_EQ(rows(Cf::g_edge).size(), 301u);

  apply_ok(batch({delete_node_effect(hub, true)}));
  EXPECT_EQ(rows(Cf::g_edge).size(), 1u);
  EXPECT_FALSE(has(Cf::g_node, keys::node_key(kShard, hub)));
  // Only keys are searched. The tombstoned history rows still carry the hub's uuid, but in their
  // values.
  EXPECT_EQ(rows_naming(Cf::g_edge_incidence, hub), 0u) << "hub rows left behind";
  EXPECT_TRUE(
      has(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, neighbour(0))));
  EXPECT_TRUE(
      has(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, neighbour(1))));
  // Neighbours 0 and 1 still share an edge and keep their summaries, so the loop starts at 2. The
  // others lost their only edge, and the summary must go with it.
  for (int i = 2; i < 300; ++i) {
    ASSERT_FALSE(
        has(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, neighbour(i))))
        << i;
    ASSERT_EQ(history(edge_id(i))->state, 2) << i;
  }
  EXPECT_EQ(rows(Cf::g_out).size(), 1u);
  EXPECT_EQ(rows(Cf::g_in).size(), 1u);
}

// The detach delete with the batch's read budget set at, just below and far below what it reads:
// the whole cost passes, anything less is a "row-count" failure, never a delete of part of the
// node's edges reported as done.
TEST_F(NodeEdgeDeleteTest, DetachUnderAReadBudgetFailsRatherThanStopsShort) {
  const types::Uuid16 hub = U(1, 200);
  std::vector<v1::Effect> effects = {put_node_effect(node(hub, "hub"))};
  for (int i = 0; i < 300; ++i) {
    const auto nb = U(static_cast<uint8_t>(i % 256), 1 + i / 256);
    effects.push_back(put_node_effect(node(nb, "nb")));
    effects.push_back(
        put_edge_effect(edge(U(static_cast<uint8_t>(i % 256), 100 + i / 256), hub, nb)));
  }
  apply_ok(batch(std::move(effects)));
  v1::DeleteNode del;
  del.set_uuid(B(hub));
  del.set_detach(true);
  // Runs the delete in a transaction that is dropped; the rows read, or the error.
  auto run = [&](uint64_t max_rows) -> GraphResult<uint64_t> {
    // Each run starts from the same committed 300 edges, because the transaction is destroyed
    // without a commit. The budget is also new each time, so `rows_read` counts this run alone.
    auto txn = store().begin();
    auto indexes = indexes_.begin_batch();
    VectorOpSeq seq;
    AuthorizationBudget budget;
    budget.max_rows = max_rows;
    ApplyContext ctx{*indexes, 1, seq, budget, 0};
    if (auto s = delete_node(txn, store(), kShard, del, ctx); !s) return graph_fail(s.error());
    // Read through the same transaction, which already sees its own pending delete.
    auto left = txn.get(store().cf(Cf::g_node), keys::node_key(kShard, hub));
    EXPECT_FALSE(left);
    return budget.rows_read;
  };
  // The first run measures the true cost under the largest cap, so the limits below follow the
  // code if the number of reads per edge changes.
  auto whole = run(kMaxBudgetRows);
  ASSERT_TRUE(whole) << whole.error().display();
  // More than two counted rows per edge; a lower figure would mean that the reads made for each
  // edge are not charged to the budget.
  ASSERT_GT(*whole, 600u);
  // A cap equal to the cost must pass: the limit is inclusive, and `*whole - 1` below is the first
  // value that fails.
  EXPECT_TRUE(run(*whole));
  // Caps of 300 and 301 sit right at the number of edges, where a scan that charged only its own
  // incidence rows could wrongly pass.
  for (uint64_t cap :
       {uint64_t{0}, uint64_t{1}, uint64_t{300}, uint64_t{301}, *whole / 2, *whole - 1}) {
    auto r = run(cap);
    ASSERT_FALSE(r) << "cap " << cap;
    EXPECT_EQ(r.error().kind(), GraphError::Kind::ResourceLimit) << cap;
    EXPECT_EQ(r.error().display(), "graph authorization scan exceeds row-count limit") << cap;
  }
  EXPECT_EQ(rows(Cf::g_edge).size(), 300u);
}

// Node 1 is both ends of edge 10, so the walk meets that edge twice. The edge is given one vector
// so that a second removal would show up as a second log entry.
TEST_F(NodeEdgeDeleteTest, DetachDeletesASelfLoopOnce) {
  apply_ok(batch({put_node_effect(node(U(1))), put_edge_effect(edge(U(10), U(1), U(1))),
                  set_vector_effect(U(10), 1, {1.0f})}));
  const uint64_t index = apply_ok(batch({delete_node_effect(U(1), true)})).applied_index;
  EXPECT_TRUE(rows(Cf::g_edge).empty());
  EXPECT_TRUE(rows(Cf::g_out).empty());
  EXPECT_TRUE(rows(Cf::g_in).empty());
  ASSERT_TRUE(history(U(10)));
  EXPECT_EQ(history(U(10))->state, 2);
  // One tombstone for the edge's vector: the loop's second incidence row found no record.
  const auto log = rows(Cf::v_log);
  EXPECT_TRUE(log.contains(keys::vlog_key(kShard, index, 0)));
  EXPECT_FALSE(log.contains(keys::vlog_key(kShard, index, 1)));
}

TEST_F(NodeEdgeDeleteTest, PlainDeleteLeavesIncidentEdges) {
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                  put_edge_effect(edge(U(10), U(1), U(2)))}));
  // The whole family is kept for comparison, so the edge's rows and the endpoint summaries must
  // all stay byte for byte as they were.
  const auto incidence = rows(Cf::g_edge_incidence);
  apply_ok(batch({delete_node_effect(U(1), false)}));
  EXPECT_FALSE(has(Cf::g_node, keys::node_key(kShard, U(1))));
  EXPECT_EQ(rows_naming(Cf::x_label, U(1)), 0u);
  EXPECT_TRUE(has(Cf::g_edge, keys::edge_key(kShard, U(10))));
  EXPECT_EQ(rows(Cf::g_out).size(), 1u);
  EXPECT_EQ(rows(Cf::g_in).size(), 1u);
  EXPECT_EQ(rows(Cf::g_edge_incidence), incidence);
}

TEST_F(NodeEdgeDeleteTest, EdgeDeleteTombstonesItsHistoryAndAPutRevivesIt) {
  v1::EdgeRecord e = edge(U(10), U(1), U(2));
  // Without an episode the edge would have no `ref_index` row, and the emptiness check on that
  // family would prove nothing.
  e.add_episodes(B(U(50)));
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))), put_edge_effect(e)}));
  const auto postings_with_edge = rows(Cf::t_post).size();
  // Twice in one batch: the second finds only the tombstoned history.
  apply_ok(batch({delete_edge_effect(U(10)), delete_edge_effect(U(10))}));
  EXPECT_FALSE(has(Cf::g_edge, keys::edge_key(kShard, U(10))));
  EXPECT_TRUE(rows(Cf::g_out).empty());
  EXPECT_TRUE(rows(Cf::g_in).empty());
  EXPECT_TRUE(rows(Cf::ref_index).empty());
  // Fewer but not zero, since the two nodes keep their own postings.
  EXPECT_LT(rows(Cf::t_post).size(), postings_with_edge);
  auto h = history(U(10));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->state, 2);
  // Both endpoints live on this shard, so both side bits are set: 1 for the source plus 2 for the
  // destination.
  EXPECT_EQ(h->side_mask, 3);
  EXPECT_EQ(h->source, U(1));
  EXPECT_EQ(h->destination, U(2));
  // Only the history row of the edge is left in the incidence family.
  EXPECT_EQ(rows_naming(Cf::g_edge_incidence, U(10)), 1u);

  // The same record is put again, so the posting count must return exactly to its earlier value,
  // with nothing lost or doubled by the round trip.
  apply_ok(batch({put_edge_effect(e)}));
  EXPECT_EQ(history(U(10))->state, 1);
  EXPECT_EQ(rows(Cf::t_post).size(), postings_with_edge);
}

TEST_F(NodeEdgeDeleteTest, NodeDeleteTombstonesOnlyTheVectorsItHas) {
  apply_ok(batch({put_node_effect(node(U(1))), set_vector_effect(U(1), 1, {0.5f, 0.25f})}));
  // The log already holds the entry written by setting the vector; the delete adds one more and
  // removes none.
  const size_t before = rows(Cf::v_log).size();
  const auto reply = apply_ok(batch({delete_node_effect(U(1), false)}));
  const auto log = rows(Cf::v_log);
  ASSERT_EQ(log.size(), before + 1);
  // The last key is the newest entry, because log keys sort by applied index and then by position
  // within the batch.
  const auto& [key, value] = *log.rbegin();
  EXPECT_EQ(key, keys::vlog_key(kShard, reply.applied_index, 0));
  v1::VecOp op;
  ASSERT_TRUE(proto::decode_canonical(value, &op));
  EXPECT_TRUE(op.deleted());
  EXPECT_EQ(op.vkind(), 1u);
  EXPECT_TRUE(rows(Cf::v_vec).empty());
  EXPECT_TRUE(rows(Cf::x_label).empty());
  EXPECT_TRUE(rows(Cf::x_range).empty());
}

// A batch may set a vector of any kind byte; the record's delete takes every kind it has, each
// with a tombstone, in ascending kind order.
TEST_F(NodeEdgeDeleteTest, DeleteTakesTheVectorsOfEveryKind) {
  enum class Del { NodeDetached, Edge, GroupWipe };
  struct Case {
    const char* name;
    Del del;
  };
  const Case cases[] = {
      {"node detached", Del::NodeDetached},
      {"edge", Del::Edge},
      {"group wipe", Del::GroupWipe},
  };
  uint8_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in its own group, with its own records.
    base = static_cast<uint8_t>(base + 20);
    // The first pass has base 20: group g20, nodes 21 and 22, edge 30. The next two start at 40
    // and 60, so no ids overlap.
    const std::string group = "g" + std::to_string(base);
    const types::Uuid16 a = U(base + 1), b = U(base + 2), e = U(base + 10);
    // Node a receives kinds 7, 0 and 255 in that order, so ascending tombstones cannot come from
    // insertion order. Kinds 0 and 255 are the two ends of the byte range.
    apply_ok(batch({put_node_effect(node(a, "a", group)), put_node_effect(node(b, "b", group)),
                    put_edge_effect(edge(e, a, b, 1, group)), set_vector_effect(a, 7, {1.0f}),
                    set_vector_effect(a, 0, {1.0f}), set_vector_effect(a, 255, {1.0f}),
                    set_vector_effect(b, 3, {1.0f}), set_vector_effect(e, 1, {1.0f}),
                    set_vector_effect(e, 9, {1.0f})}));
    v1::Effect del;
    std::vector<types::Uuid16> gone;
    switch (c.del) {
      // Detaching a also takes edge e, while b and its vector stay.
      case Del::NodeDetached:
        del = delete_node_effect(a, true);
        gone = {a, e};
        break;
      case Del::Edge:
        del = delete_edge_effect(e);
        gone = {e};
        break;
      case Del::GroupWipe:
        del.mutable_wipe_group()->set_group_id(group);
        gone = {a, b, e};
        break;
    }
    const size_t logged = rows(Cf::v_log).size();
    size_t vectors_gone = 0;
    // Counted before the delete, while the rows still exist: 5 for the detached node (three of a,
    // two of e), 2 for the edge and 6 for the group wipe.
    for (const types::Uuid16& id : gone) vectors_gone += rows_naming(Cf::v_vec, id);
    const auto reply = apply_ok(batch({del}));
    for (const types::Uuid16& id : gone) EXPECT_EQ(rows_naming(Cf::v_vec, id), 0u);
    // One tombstone per removed vector, ascending kinds per record.
    const std::string batch_log = keys::vlog_key(kShard, reply.applied_index, 0).substr(0, 12);
    std::vector<std::pair<std::string, uint32_t>> tombstones;
    for (const auto& [k, v] : rows(Cf::v_log)) {
      // Entries from other batches, such as the sets above, are passed over.
      if (!k.starts_with(batch_log)) continue;
      v1::VecOp op;
      ASSERT_TRUE(proto::decode_canonical(v, &op));
      EXPECT_TRUE(op.deleted());
      tombstones.emplace_back(op.uuid(), op.vkind());
    }
    // The total is checked as well, so a tombstone filed outside this batch's key range would be
    // noticed.
    EXPECT_EQ(rows(Cf::v_log).size(), logged + vectors_gone);
    ASSERT_EQ(tombstones.size(), vectors_gone);
    for (size_t i = 1; i < tombstones.size(); ++i) {
      // Only adjacent entries of one record are compared; the order in which records follow each
      // other is left open.
      if (tombstones[i].first == tombstones[i - 1].first) {
        EXPECT_LT(tombstones[i - 1].second, tombstones[i].second);
      }
    }
  }
}

// Only the source shard's copy may go. The other shard keeps its record and its inbound adjacency
// row until a delete is applied there.
TEST_F(NodeEdgeDeleteTest, SourceSideDeleteLeavesTheLandedCopy) {
  constexpr uint32_t kOther = kShard + 1;
  ASSERT_NO_FATAL_FAILURE(put_edge_landed_on(kOther));

  apply_ok(batch({delete_edge_effect(U(10))}));
  EXPECT_FALSE(has(Cf::g_edge, keys::edge_key(kShard, U(10))));
  EXPECT_TRUE(has(Cf::g_edge, keys::edge_key(kOther, U(10))));
  EXPECT_TRUE(has(Cf::g_in, keys::out_in_keys(kOther, U(1), 1, U(2), U(10)).in));
}

// Deletes of every kind in one batch leave the same derived rows as a store that never held the
// deleted records: only the edges' tombstoned history rows, the vector log, the document ids
// they were given and the coherence counters (which deletes leave alone) tell the two apart.
TEST_F(NodeEdgeDeleteTest, DeletesLeaveWhatAStoreWithoutThemHolds) {
  auto with_episode = [](v1::EdgeRecord e, uint8_t ep) {
    e.add_episodes(B(U(ep, 9)));
    return e;
  };
  auto with_range = [](v1::NodeRecord n, double v) {
    (*n.mutable_attributes())["score"].set_float_value(v);
    return n;
  };
  const types::Uuid16 n1 = U(1), n2 = U(2), n3 = U(3), n4 = U(4);
  // The mix gives each kind of derived row something to lose: range attributes, two labels on n2,
  // episodes, a self-loop on n2, and vectors on a node and an edge.
  apply_ok(batch({put_node_effect(with_range(node(n1, "one"), 1)),
                  put_node_effect(with_range(node(n2, "two", "g", {1, 2}), 2)),
                  put_node_effect(node(n3, "three")), put_node_effect(node(n4, "four")),
                  put_edge_effect(with_episode(edge(U(10), n1, n2), 1)),
                  put_edge_effect(edge(U(11), n2, n3, 2)),
                  put_edge_effect(with_episode(edge(U(12), n2, n2), 2)),
                  put_edge_effect(edge(U(13), n3, n4)),
                  put_edge_effect(with_episode(edge(U(14), n1, n3), 3)),
                  set_vector_effect(n2, 0, {1.0f}), set_vector_effect(U(11), 1, {1.0f})}));
  // Detaching n2 takes edges 10, 11 and 12 as well as 15, which was put earlier in this same
  // batch. Edges 13 and 16 go by name, the former twice, and n4 is deleted twice. Edge 14 is the
  // only one left.
  apply_ok(batch({put_edge_effect(edge(U(15), n3, n2)), put_edge_effect(edge(U(16), n4, n1)),
                  delete_edge_effect(U(13)), delete_edge_effect(U(13)),
                  delete_node_effect(n2, true), delete_edge_effect(U(16)),
                  delete_node_effect(n4, false), delete_node_effect(n4, true)}));
  // An edge put again after its delete and deleted again, and a node that comes back with other
  // labels, all in one batch.
  apply_ok(
      batch({put_edge_effect(edge(U(17), n1, n3)), delete_edge_effect(U(17)),
             put_edge_effect(with_episode(edge(U(17), n3, n1, 3), 4)), delete_edge_effect(U(17)),
             put_node_effect(node(n4, "four", "g", {3})), put_edge_effect(edge(U(18), n4, n4)),
             delete_node_effect(n4, true), put_node_effect(node(n4, "again", "g", {4}))}));

  // The second store receives only the survivors: n1, n3, n4 in its final form with label 4, and
  // edge 14.
  auto other = open_another("expected");
  ASSERT_TRUE(other);
  apply_on(*other,
           batch({put_node_effect(with_range(node(n1, "one"), 1)),
                  put_node_effect(node(n3, "three")), put_node_effect(node(n4, "again", "g", {4})),
                  put_edge_effect(with_episode(edge(U(14), n1, n3), 3))}));

  auto comparable = [](StoreDump d) {
    d = without_marker(std::move(d), kShard);
    for (Cf cf : {Cf::v_log, Cf::d_docid, Cf::t_post, Cf::coherence}) {
      d[storage::cf_index(cf)].clear();
    }
    d[storage::cf_index(Cf::s_meta)].erase(keys::meta_key(kShard, 0x08));
    // History rows are picked out by whether their key parses as one, so the live endpoint rows in
    // the same family stay in the comparison.
    std::erase_if(d[storage::cf_index(Cf::g_edge_incidence)], [](const auto& row) {
      return keys::parse_edge_history_key(row.first).has_value();
    });
    return d;
  };
  const StoreDump got = comparable(dump());
  const StoreDump want = comparable(dump(*other));
  // Equality of two empty families would prove nothing, so the expected store must hold rows in
  // these four.
  for (Cf cf : {Cf::x_range, Cf::x_label, Cf::ref_index, Cf::g_edge_incidence}) {
    EXPECT_FALSE(want[storage::cf_index(cf)].empty()) << "nothing to compare in " << int(cf);
  }
  for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
    EXPECT_EQ(got[i], want[i]) << "family " << i;
  }
  // The postings differ only in the document ids the deleted records took.
  EXPECT_EQ(rows(Cf::t_post).size(), dump(*other)[storage::cf_index(Cf::t_post)].size());
  // Edge 14 is missing from the list because it is still live. Edge 17, deleted twice with
  // different endpoints and type, must end as tombstoned like the rest.
  for (uint8_t e : {10, 11, 12, 13, 15, 16, 17, 18}) {
    ASSERT_TRUE(history(U(e))) << int(e);
    EXPECT_EQ(history(U(e))->state, 2) << int(e);
  }
}

TEST_F(NodeEdgeDeleteTest, DetachOfTheLandedSideLeavesTheSourceShard) {
  constexpr uint32_t kOther = kShard + 1;
  ASSERT_NO_FATAL_FAILURE(put_edge_landed_on(kOther));
  // The snapshot spans both shards; only the rows under the source shard's prefix are compared at
  // the end.
  const auto source_incidence = rows(Cf::g_edge_incidence);

  v1::EffectsBatch del;
  del.set_shard_id(kOther);
  *del.add_effects() = delete_node_effect(U(2), true);
  // Marker 2 follows the marker 1 that landed the mirror on this shard.
  auto deleted = apply_committed(store(), kOther, marker(2), del, indexes_);
  ASSERT_TRUE(deleted) << deleted.error().display();

  EXPECT_FALSE(has(Cf::g_edge, keys::edge_key(kOther, U(10))));
  EXPECT_FALSE(has(Cf::g_in, keys::out_in_keys(kOther, U(1), 1, U(2), U(10)).in));
  EXPECT_TRUE(has(Cf::g_edge, keys::edge_key(kShard, U(10))));
  EXPECT_TRUE(has(Cf::g_out, keys::out_in_keys(kShard, U(1), 1, U(2), U(10)).out));
  // The landed copy leaves only its tombstoned history; the source shard keeps every row.
  auto other_shard_rows = rows(Cf::g_edge_incidence);
  std::erase_if(other_shard_rows,
                [](const auto& row) { return !row.first.starts_with(keys::shard_prefix(kOther)); });
  ASSERT_EQ(other_shard_rows.size(), 1u);
  auto h = keys::parse_edge_history_value(other_shard_rows.begin()->second);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->state, 2);
  // Only the destination bit, because this shard never held the source side; an edge local to one
  // shard leaves 3 here.
  EXPECT_EQ(h->side_mask, 2);
  for (const auto& [k, v] : source_incidence) {
    if (k.starts_with(keys::shard_prefix(kShard))) {
      EXPECT_EQ(get(Cf::g_edge_incidence, k), v);
    }
  }
}

// One id is too short at 5 bytes and the other too long at 17, so a check for a minimum or a
// maximum length alone would let one of them through.
TEST_F(NodeEdgeDeleteTest, ShortUuidsAreRefused) {
  v1::Effect del_node;
  del_node.mutable_delete_node()->set_uuid("short");
  v1::Effect del_edge;
  del_edge.mutable_delete_edge()->set_edge_uuid(std::string(17, 'x'));
  for (const auto& e : {del_node, del_edge}) {
    auto r = apply(batch({e}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid effects batch: uuid is not 16 bytes");
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply

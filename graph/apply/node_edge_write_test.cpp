/*
 * Applies batches of node and edge puts to a real store and compares the rows left behind with
 * those each put should give. Most cases go through the whole batch path with `apply` or
 * `apply_ok`; a few open a transaction themselves to reach a handler or an error directly.
 * Refusals are checked by dumping the store before and after, since handlers may have written some
 * rows by the time they fail. Counters are read back in a new transaction, so they show what was
 * committed.
 */
#include "graph/apply/node_edge_write.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "graph/apply/pack_rows.h"
#include "graph/apply/protection.h"
#include "graph/stored_records.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "graph/schema.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

// A second shard within the same store. It serves as the far end of cross-shard edges, and one
// case applies batches to it as well.
constexpr uint32_t kOther = ApplyFixture::kShard + 1;

// Helpers that turn small numbers into uuids and keys, so that a case can name an edge by its id,
// source and destination and ask whether a given row exists.
class NodeEdgeWriteTest : public ApplyFixture {
 protected:
  // Opens its own transaction at each call and so sees the latest commit. A failed read is
  // recorded as a test failure and yields zero counters, which lets the case run on.
  v1::CoherenceCounters counters(std::string_view group = "g") {
    auto txn = store().begin();
    auto c = coherence::get_coherence_counters(txn, store(), kShard, group);
    EXPECT_TRUE(c);
    return c ? *c : v1::CoherenceCounters{};
  }
  bool has(Cf cf, const std::string& key) { return get(cf, key).has_value(); }
  std::string out_key(uint8_t src, uint8_t dst, uint8_t e, uint16_t etype = 1) {
    return keys::out_in_keys(kShard, U(src), etype, U(dst), U(e)).out;
  }
  std::string in_key(uint8_t src, uint8_t dst, uint8_t e, uint16_t etype = 1) {
    return keys::out_in_keys(kShard, U(src), etype, U(dst), U(e)).in;
  }
  // The history row shares a column family with the incidence rows. Comparing all rows of that
  // family therefore covers the history as well.
  std::optional<keys::EdgeHistoryValue> history(uint8_t e) {
    auto v = get(Cf::g_edge_incidence, keys::edge_history_key(kShard, U(e)));
    if (!v) return std::nullopt;
    return keys::parse_edge_history_value(*v);
  }
  // An edge whose destination lives on `kOther`. The routing epoch is set so that a case can see
  // it being removed from the mirror.
  v1::EdgeRecord cross(uint8_t e, uint8_t src, uint8_t dst) {
    v1::EdgeRecord r = edge(U(e), U(src), U(dst));
    r.set_dst_shard(kOther);
    r.set_routing_epoch(9);
    return r;
  }
};

TEST_F(NodeEdgeWriteTest, EdgeWithAMissingEndpointRejectsTheBatch) {
  apply_ok(batch({put_node_effect(node(U(2)))}));
  const StoreDump before = dump();
  ::testing::internal::CaptureStderr();
  // The batch begins with a valid node, so an unchanged store shows that the refusal also took
  // back what came before the failing effect. Id 10 appears as 0a because the message prints uuids
  // in hex.
  auto r = apply(batch({put_node_effect(node(U(3))), put_edge_effect(edge(U(10), U(1), U(2)))}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::MissingEndpoint);
  EXPECT_EQ(r.error().display(),
            "edge endpoint not found in shard: src node 00000000000000000000000000000001 of edge "
            "0000000000000000000000000000000a");
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));

  // The destination is tested after the source.
  r = apply(batch({put_edge_effect(edge(U(10), U(2), U(4)))}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::MissingEndpoint);
  EXPECT_NE(r.error().display().find("dst node 00000000000000000000000000000004"),
            std::string::npos);
}

// Covers both a creation and a replacement: first every kind of row a local edge should leave,
// then a put that changes a single episode.
TEST_F(NodeEdgeWriteTest, NewEdgeWritesEveryDerivedRow) {
  v1::EdgeRecord e = edge(U(10), U(1), U(2));
  e.add_episodes(B(U(50)));
  e.add_episodes(B(U(51)));
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))), put_edge_effect(e)}));
  EXPECT_TRUE(has(Cf::g_edge, keys::edge_key(kShard, U(10))));
  EXPECT_TRUE(has(Cf::g_out, out_key(1, 2, 10)));
  EXPECT_TRUE(has(Cf::g_in, in_key(1, 2, 10)));
  EXPECT_TRUE(has(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(1), 0, U(10))));
  EXPECT_TRUE(has(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(2), 1, U(10))));
  EXPECT_TRUE(has(Cf::ref_index, keys::ref_key(kShard, U(50), U(10))));
  EXPECT_TRUE(has(Cf::ref_index, keys::ref_key(kShard, U(51), U(10))));
  auto h = history(10);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->state, 1);
  // The mask adds 1 for the source side and 2 for the destination side, so a local edge has 3.
  EXPECT_EQ(h->side_mask, 3);
  EXPECT_FALSE(rows(Cf::t_post).empty());
  EXPECT_FALSE(rows(Cf::x_range).empty());

  // A second put with one episode replaced moves exactly that reference row.
  e.set_episodes(1, B(U(52)));
  // Source, destination and type stay the same in the second put, so `put_edge` does not regard
  // the edge as moved. The history row is written again, but with an equal value.
  const auto incidence = rows(Cf::g_edge_incidence);
  apply_ok(batch({put_edge_effect(e)}));
  EXPECT_TRUE(has(Cf::ref_index, keys::ref_key(kShard, U(50), U(10))));
  EXPECT_FALSE(has(Cf::ref_index, keys::ref_key(kShard, U(51), U(10))));
  EXPECT_TRUE(has(Cf::ref_index, keys::ref_key(kShard, U(52), U(10))));
  EXPECT_EQ(rows(Cf::g_edge_incidence), incidence);
}

TEST_F(NodeEdgeWriteTest, CrossShardEdgeWritesItsSourceSideAndAnOutboxMirror) {
  apply_ok(batch({put_node_effect(node(U(1)))}));
  // Node 2 does not exist on this shard, and the put still succeeds, because the destination of a
  // cross-shard edge is not looked up here.
  apply_ok(batch({put_edge_effect(cross(10, 1, 2))}));
  EXPECT_TRUE(has(Cf::g_out, out_key(1, 2, 10)));
  EXPECT_FALSE(has(Cf::g_in, in_key(1, 2, 10)));
  EXPECT_TRUE(has(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(1), 0, U(10))));
  EXPECT_FALSE(has(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(2), 1, U(10))));
  EXPECT_FALSE(has(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, U(2))));
  ASSERT_TRUE(history(10));
  EXPECT_EQ(history(10)->side_mask, 1);

  auto outbox = rows(Cf::s_outbox);
  ASSERT_EQ(outbox.size(), 1u);
  // No sequence was stored before, so the first mirror takes place 0.
  EXPECT_EQ(outbox.begin()->first, keys::outbox_key(kShard, 0));
  v1::MirrorOut m;
  ASSERT_TRUE(proto::decode_canonical(outbox.begin()->second, &m));
  EXPECT_EQ(m.target_shard(), kOther);
  EXPECT_EQ(m.etype_name(), "RELATES_TO");
  const v1::EdgeRecord& carried = m.effect().put_edge();
  EXPECT_EQ(carried.group_id(), "");
  EXPECT_FALSE(carried.has_dst_shard());
  EXPECT_FALSE(carried.has_routing_epoch());
  EXPECT_EQ(carried.fact(), "fact of the edge");

  // Re-putting it unchanged parks a second mirror and touches no incidence row.
  const auto incidence = rows(Cf::g_edge_incidence);
  // Two puts in one batch show that the second reads the sequence as advanced by the first: they
  // take places 1 and 2 instead of sharing one.
  apply_ok(batch({put_edge_effect(cross(10, 1, 2)), put_edge_effect(cross(10, 1, 2))}));
  outbox = rows(Cf::s_outbox);
  ASSERT_EQ(outbox.size(), 3u);
  EXPECT_TRUE(outbox.contains(keys::outbox_key(kShard, 1)));
  EXPECT_TRUE(outbox.contains(keys::outbox_key(kShard, 2)));
  // After places 0, 1 and 2 the next free one is 3, stored as eight little-endian bytes. The
  // length is passed explicitly because the text contains zero bytes.
  EXPECT_EQ(get(Cf::s_meta, keys::meta_key(kShard, kOutboxSeqTag)),
            std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(rows(Cf::g_edge_incidence), incidence);
}

// A cross-shard edge of a custom type, delivered from the outbox to a shard that gave the same
// id to other names first: both sides read back the type by the same name, and the mirror
// delivered again changes nothing there.
TEST_F(NodeEdgeWriteTest, ACustomEdgeTypeReadsTheSameOnBothShards) {
  // Applies a batch to any shard of the store under a given marker index. The batch's own shard id
  // is overwritten, as the builders fill in the default one.
  const auto apply_at = [&](uint32_t shard, uint64_t index, v1::EffectsBatch b) {
    b.set_shard_id(shard);
    auto r = apply_committed(store(), shard, marker(index), b, indexes_);
    EXPECT_TRUE(r) << r.error().display();
  };
  // Ids 6 and 7 are taken on the destination before the edge arrives. An edge type carried over as
  // the bare number 6 would not read as KNOWS there.
  v1::EffectsBatch names = batch({put_node_effect(node(U(2), "bob", "g", {6}))});
  (*names.mutable_interned())["Person"] = 6;
  (*names.mutable_interned_etypes())["LIKES"] = 7;
  apply_at(kOther, 1, names);
  v1::EffectsBatch source = batch({put_node_effect(node(U(1))), put_edge_effect([&] {
                                     v1::EdgeRecord e = cross(10, 1, 2);
                                     e.set_etype(6);
                                     return e;
                                   }())});
  (*source.mutable_interned_etypes())["KNOWS"] = 6;
  apply_ok(source);
  const auto outbox = rows(Cf::s_outbox);
  ASSERT_EQ(outbox.size(), 1u);
  // Repeats a delivery by hand: the stored envelope is decoded straight into the mirror effect of
  // a new batch.
  v1::EffectsBatch landing = batch({});
  ASSERT_TRUE(proto::decode_canonical(outbox.begin()->second,
                                      landing.add_effects()->mutable_mirror()));
  apply_at(kOther, 2, landing);
  const StoreDump landed = dump();
  // The same mirror under a later index, so it is a batch of its own. The edge is then found as
  // stored, and putting it again must leave equal rows.
  apply_at(kOther, 3, landing);
  EXPECT_EQ(without_marker(dump(), kOther), without_marker(landed, kOther));

  auto txn = store().begin();
  for (uint32_t shard : {kShard, kOther}) {
    SCOPED_TRACE(shard);
    auto registry = SchemaRegistry::load(txn, store(), shard);
    ASSERT_TRUE(registry);
    const std::string key = keys::edge_key(shard, U(10));
    auto row = txn.get(store().cf(Cf::g_edge), key);
    ASSERT_TRUE(row);
    auto stored = decode_stored_edge_at(key, *row, shard);
    ASSERT_TRUE(stored);
    // Names are compared and not ids, since each shard may number the same type differently.
    EXPECT_EQ(registry->etype_name(stored->etype()), "KNOWS");
  }
}

// Attributes nested to the decoder's limit: the batch that puts a cross-shard edge decodes, but
// its mirror sits two sub-messages deeper in the destination's batch, which then refuses it on
// every delivery. Such an edge is refused before proposal, exactly when that batch would not
// decode; a local edge of the same depth, and a shallower cross-shard one, pass.
TEST_F(NodeEdgeWriteTest, ACrossShardEdgeWhoseMirrorCannotDecodeIsRefusedBeforeProposal) {
  // Each level adds two sub-messages, the list and its item. The innermost integer adds none and
  // an empty list adds one, so 47 levels around an integer make 94 and 46 around an empty list
  // make 93.
  const auto lists = [](int levels, bool empty_inside) {
    v1::PValue v;
    if (empty_inside) {
      v.mutable_list_value();
    } else {
      v.set_int_value(1);
    }
    for (int i = 0; i < levels; ++i) {
      v1::PValue outer;
      *outer.mutable_list_value()->add_items() = v;
      v = std::move(outer);
    }
    return v;
  };
  // Each level adds three sub-messages, the map, its entry and the value, so 31 levels make 93 and
  // 32 make 96.
  const auto maps = [](int levels) {
    v1::PValue v;
    v.set_string_value("x");
    for (int i = 0; i < levels; ++i) {
      v1::PValue outer;
      (*outer.mutable_map_value()->mutable_entries())["k"] = v;
      v = std::move(outer);
    }
    return v;
  };
  // A full round trip through the encoder and the real decoder, used as the measure that the depth
  // count is held against.
  const auto decodes = [](const v1::EffectsBatch& b) {
    v1::EffectsBatch back;
    return proto::decode_canonical(proto::encode_canonical(b), &back).has_value();
  };
  struct Case {
    const char* what;
    v1::PValue value;
    bool cross;
    bool refused;
  };
  // The pairs close in on the limit from both sides. A depth of 94 is accepted (47 lists) and 95
  // is refused (47 around an empty list); for maps the neighbours are 93 and 96. The local edge
  // has the same depth of 96 as a refused one.
  const Case cases[] = {
      {"lists 47 deep", lists(47, false), true, false},
      {"lists 48 deep", lists(48, false), true, true},
      {"lists 48 deep, local", lists(48, false), false, false},
      {"an empty list 46 deep", lists(46, true), true, false},
      {"an empty list 47 deep", lists(47, true), true, true},
      {"maps 31 deep", maps(31), true, false},
      {"maps 32 deep", maps(32), true, true},
  };
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v1::EdgeRecord e = c.cross ? cross(10, 1, 2) : edge(U(10), U(1), U(2));
    (*e.mutable_attributes())["deep"] = c.value;
    const v1::EffectsBatch put = batch({put_edge_effect(e)});
    // The put itself has to decode, or the case would not show that the two extra levels of the
    // mirror are the cause of the refusal.
    ASSERT_TRUE(decodes(put));
    v1::EffectsBatch delivered = batch({});
    *delivered.add_effects()->mutable_mirror() = inverse_edge_mirror(kOther, e, "RELATES_TO");
    const bool deliverable = !c.cross || decodes(delivered);
    // Checks the table against the decoder first. The preflight is then compared with what would
    // happen on delivery and not merely with numbers written by hand.
    ASSERT_EQ(deliverable, !c.refused);
    // Nothing in the loop applies the batch, so each case can use edge 10 again as a new edge.
    auto pre = preflight_normal_batch(store(), kShard, put);
    if (deliverable) {
      EXPECT_TRUE(pre) << pre.error().display();
    } else {
      ASSERT_FALSE(pre);
      EXPECT_EQ(pre.error().display(),
                "invalid effects batch: edge nests too deep for its mirror to reach the "
                "destination shard");
    }
  }
}

TEST_F(NodeEdgeWriteTest, DamagedOutboxSequenceIsMalformed) {
  apply_ok(batch({put_node_effect(node(U(1)))}));
  // Seven bytes instead of eight. The source node exists, so the put passes its other steps and
  // fails when it queues the mirror.
  put(Cf::s_meta, keys::meta_key(kShard, kOutboxSeqTag), "1234567");
  auto txn = store().begin();
  auto r = apply_batch_in_txn(txn, store(), kShard, batch({put_edge_effect(cross(10, 1, 2))}), 5,
                              indexes_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: outbox seq is not 8 bytes");
}

// Moves an edge from 1 to 2 over to 1 to 3. The out row changes as well as the in row, because its
// key also contains the destination.
TEST_F(NodeEdgeWriteTest, RePutWithANewDestinationMovesTheEdge) {
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                  put_node_effect(node(U(3))), put_edge_effect(edge(U(10), U(1), U(2)))}));
  const v1::CoherenceCounters before = counters();
  apply_ok(batch({put_edge_effect(edge(U(10), U(1), U(3)))}));
  EXPECT_FALSE(has(Cf::g_out, out_key(1, 2, 10)));
  EXPECT_FALSE(has(Cf::g_in, in_key(1, 2, 10)));
  EXPECT_TRUE(has(Cf::g_out, out_key(1, 3, 10)));
  EXPECT_TRUE(has(Cf::g_in, in_key(1, 3, 10)));
  EXPECT_FALSE(has(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(2), 1, U(10))));
  // Edge 10 was the only one at node 2, so the endpoint's summary goes together with its last
  // incidence row.
  EXPECT_FALSE(has(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, U(2))));
  EXPECT_TRUE(has(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(3), 1, U(10))));
  EXPECT_TRUE(has(Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, U(3))));
  // Coherence counters change when an edge is created, not when it is moved. They stay equal here
  // although node 3 gains its first edge and node 2 loses its only one.
  EXPECT_EQ(counters().SerializeAsString(), before.SerializeAsString());
}

// Label 1 is in both versions and keeps its row, 3 loses its row and 7 gains one.
TEST_F(NodeEdgeWriteTest, LabelRowsFollowTheLabelSet) {
  apply_ok(batch({put_node_effect(node(U(1), "n", "g", {1, 3}))}));
  apply_ok(batch({put_node_effect(node(U(1), "n", "g", {1, 7}))}));
  std::vector<std::string> want = {keys::label_key(kShard, 1, U(1)),
                                   keys::label_key(kShard, 7, U(1))};
  std::vector<std::string> got;
  for (const auto& [k, v] : rows(Cf::x_label)) got.push_back(k);
  EXPECT_EQ(got, want);
}

// The values are halves and quarters, which a double holds exactly, so the results can be compared
// for equality.
TEST_F(NodeEdgeWriteTest, NodeCoherenceCounters) {
  auto with_conf = [](uint8_t id, types::Value conf) {
    v1::NodeRecord n = node(U(id));
    (*n.mutable_attributes())["confidence"] = proto::pvalue_from(std::move(conf));
    return n;
  };
  // The first value moves the mean from 0 to 0.5. Its distance to the new mean is then 0, so the
  // sum of squares stays 0.
  apply_ok(batch({put_node_effect(with_conf(1, types::Value(0.5)))}));
  EXPECT_EQ(counters().node_count(), 1u);
  EXPECT_EQ(counters().orphan_count(), 1u);
  EXPECT_EQ(counters().conf_n(), 1u);
  EXPECT_EQ(counters().conf_mean(), 0.5);
  EXPECT_EQ(counters().conf_m2(), 0.0);

  // NaN and text count as nodes but not as confidence values: the node count goes from 1 to 3
  // while `conf_n` stays 1.
  apply_ok(batch({put_node_effect(with_conf(2, types::Value(std::nan("")))),
                  put_node_effect(with_conf(3, types::Value("high")))}));
  EXPECT_EQ(counters().node_count(), 3u);
  EXPECT_EQ(counters().conf_n(), 1u);
  EXPECT_EQ(counters().conf_mean(), 0.5);

  // An integer 1 joins the stored 0.5. The mean becomes 0.75 and the sum of squares (1 - 0.5) * (1
  // - 0.75) = 0.125.
  apply_ok(batch({put_node_effect(with_conf(4, types::Value(int64_t{1})))}));
  EXPECT_EQ(counters().conf_n(), 2u);
  EXPECT_EQ(counters().conf_mean(), 0.75);
  EXPECT_EQ(counters().conf_m2(), 0.125);

  v1::NodeRecord disputed = node(U(5));
  (*disputed.mutable_attributes())["disputed_facts"] = proto::pvalue_from(types::Value(true));
  // Node 5 is put twice in one batch. The second put finds the first one stored and counts
  // nothing, so five nodes are counted and not six, and the contradiction stays counted although
  // the attribute is gone.
  apply_ok(batch({put_node_effect(disputed), put_node_effect(node(U(5)))}));
  EXPECT_EQ(counters().contradiction_count(), 1u);
  EXPECT_EQ(counters().node_count(), 5u);

  // A node without a group counts nowhere.
  apply_ok(batch({put_node_effect(node(U(6), "n", ""))}));
  EXPECT_EQ(counters("").node_count(), 0u);
  EXPECT_FALSE(has(Cf::coherence, keys::coherence_key(kShard, group_hash16(""))));
}

// Follows the orphan count through three kinds of edge creation: a REFINES link, a first ordinary
// edge, and an edge between nodes that are already connected.
TEST_F(NodeEdgeWriteTest, EdgeCoherenceCounters) {
  v1::EffectsBatch nodes = batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                                  put_node_effect(node(U(3))), put_node_effect(node(U(4)))});
  apply_ok(nodes);
  EXPECT_EQ(counters().orphan_count(), 4u);
  // A duplication link leaves orphans alone.
  v1::EffectsBatch refines = batch({put_edge_effect(edge(U(9), U(3), U(4), 100))});
  (*refines.mutable_interned_etypes())["REFINES"] = 100;
  apply_ok(refines);
  EXPECT_EQ(counters().duplication_count(), 1u);
  EXPECT_EQ(counters().orphan_count(), 4u);
  // The first ordinary edge between two fresh nodes connects both; a second one neither.
  apply_ok(batch({put_edge_effect(edge(U(10), U(1), U(2)))}));
  // Nodes 1 and 2 had no adjacency rows, so the count falls from 4 to 2.
  EXPECT_EQ(counters().orphan_count(), 2u);
  v1::EdgeRecord conflict = edge(U(11), U(2), U(1));
  (*conflict.mutable_attributes())["conflict_ref"] = proto::pvalue_from(types::Value("x"));
  // Both endpoints have rows by now and no orphan is taken off. The `conflict_ref` attribute
  // raises the contradiction count independently of that.
  apply_ok(batch({put_edge_effect(conflict)}));
  EXPECT_EQ(counters().orphan_count(), 2u);
  EXPECT_EQ(counters().contradiction_count(), 1u);
}

// One batch learns which endpoints hold adjacency rows as it goes (a hub gaining many edges is
// looked up once); deletes and moves must make an endpoint unknown again. The orphan counts of a
// sequence of writes applied in one batch are those of the same writes applied one batch each.
TEST_F(NodeEdgeWriteTest, OrphanCountsOfOneBatchAreThoseOfOneBatchPerWrite) {
  // `base` shifts the uuids and `group` separates the counters, so the same sequence can run twice
  // in one store without the two runs meeting. In it creations find an unconnected endpoint eight
  // times: 1 and 2, then 3, then 2 and 4, then 3, then 5, and 5 again. That leaves the nine
  // counted nodes enough to stay above zero.
  auto writes = [](uint8_t base, const std::string& group) {
    auto n = [&](uint8_t i) { return put_node_effect(node(U(base + i), "n", group)); };
    auto e = [&](uint8_t id, uint8_t src, uint8_t dst) {
      return put_edge_effect(edge(U(base + id), U(base + src), U(base + dst), 1, group));
    };
    // Nodes 6 to 9 stay unconnected, so that the count never reaches its floor of zero.
    return std::vector<v1::Effect>{
        n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), n(9),
        e(11, 1, 2), e(12, 1, 3), e(13, 1, 2),        // a hub, and a second edge to one node
        delete_edge_effect(U(base + 11)), delete_edge_effect(U(base + 13)),  // 2 has none left
        e(14, 2, 4),                                  // so 2 is connected anew
        e(12, 1, 4),                                  // the edge moves away from 3
        e(15, 3, 3),                                  // so 3 is connected anew, by a self loop
        e(16, 1, 1), e(17, 5, 1), delete_edge_effect(U(base + 17)), e(18, 5, 4)};
  };
  apply_ok(batch(writes(0, "one")));
  // Each write gets a batch of its own here, so nothing learned by one can serve the next. This
  // run gives the counts that the single batch has to match.
  for (const v1::Effect& w : writes(100, "each")) apply_ok(batch({w}));
  EXPECT_EQ(counters("one").SerializeAsString(), counters("each").SerializeAsString());
  EXPECT_EQ(counters("one").node_count(), 9u);
}

// Each case breaks one rule and must give its exact text as an invalid batch. The tag cases come
// both for new and for stored records, because creation and replacement take different steps at
// the end of a put.
TEST_F(NodeEdgeWriteTest, RefusedShapes) {
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                  put_edge_effect(edge(U(10), U(1), U(2)))}));
  // Ten bytes, one more than the width a tag must have.
  auto bad_tag = [](auto record) {
    record.set_acl_tag(std::string(10, '\0'));
    return record;
  };
  v1::NodeRecord short_uuid = node(U(3));
  short_uuid.set_uuid(std::string(15, 'x'));
  v1::EdgeRecord short_src = edge(U(11), U(1), U(2));
  short_src.set_src(std::string(17, 'x'));
  v1::NodeRecord big = node(U(4));
  big.set_summary(std::string(1'048'577, 's'));
  // 65,536 is the first id that does not fit in 16 bits.
  v1::NodeRecord bad_label = node(U(5), "n", "g", {65'536});
  v1::NodeRecord bad_discriminant = node(U(6));
  // Nine bytes, so the width is right and the refusal comes from the leading byte.
  bad_discriminant.set_acl_tag(std::string(1, '\x07') + std::string(8, '\0'));
  struct Case {
    const char* name;
    v1::Effect effect;
    const char* text;
  };
  const Case cases[] = {
      {"new node tag", put_node_effect(bad_tag(node(U(3)))), "ACL tag is not 9 bytes"},
      {"existing node tag", put_node_effect(bad_tag(node(U(1)))), "ACL tag is not 9 bytes"},
      {"new edge tag", put_edge_effect(bad_tag(edge(U(11), U(1), U(2)))), "ACL tag is not 9 bytes"},
      {"existing edge tag", put_edge_effect(bad_tag(edge(U(10), U(1), U(2)))),
       "ACL tag is not 9 bytes"},
      {"tag discriminant", put_node_effect(bad_discriminant), "ACL tag discriminant"},
      {"etype", put_edge_effect(edge(U(11), U(1), U(2), 65'536)), "label/etype id exceeds u16"},
      {"label", put_node_effect(bad_label), "label/etype id exceeds u16"},
      {"node uuid", put_node_effect(short_uuid), "uuid is not 16 bytes"},
      {"edge src", put_edge_effect(short_src), "uuid is not 16 bytes"},
      {"node size", put_node_effect(big), "node exceeds maximum encoded size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoreDump before = dump();
    auto r = apply(batch({c.effect}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::InvalidBatch);
    EXPECT_EQ(*r.error().text(), c.text);
    // Some of these are refused late, the oversized node after its index rows were put, so the
    // comparison also shows that such rows do not reach the store.
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
}

// The size limit counts the record's canonical encoding: exactly the limit applies, one byte more
// is refused, and bytes the encoding leaves out (unknown fields) do not count.
TEST_F(NodeEdgeWriteTest, RecordSizeLimitCountsTheCanonicalEncoding) {
  // Starts with a text as long as the whole record may be, which is too long by the size of the
  // other fields, and shortens it until the encoding fits. One character added to the result then
  // puts it exactly one byte over.
  auto node_of_size = [&](const types::Uuid16& u, size_t size) {
    v1::NodeRecord n = node(u);
    n.set_summary(std::string(size, 's'));
    while (proto::encode_canonical(n).size() > size) n.mutable_summary()->pop_back();
    return n;
  };
  auto edge_of_size = [&](size_t size) {
    v1::EdgeRecord e = edge(U(10), U(1), U(2));
    e.set_fact(std::string(size, 'f'));
    while (proto::encode_canonical(e).size() > size) e.mutable_fact()->pop_back();
    return e;
  };
  // The unknown field alone is larger than the limit. The record applies because the canonical
  // encoding, which is what gets measured, leaves it out.
  v1::NodeRecord padded = node(U(3));
  padded.GetReflection()->MutableUnknownFields(&padded)->AddLengthDelimited(
      999, std::string(kMaxRecordBytes + 10, 'u'));
  v1::NodeRecord over = node_of_size(U(4), kMaxRecordBytes);
  over.mutable_summary()->push_back('s');
  v1::EdgeRecord edge_over = edge_of_size(kMaxRecordBytes);
  edge_over.mutable_fact()->push_back('f');
  // The same sizes reached through attributes: a text value, many small values, a list.
  auto text_attribute_of_size = [&](const types::Uuid16& u, size_t size) {
    v1::NodeRecord n = node(u);
    std::string& text = *(*n.mutable_attributes())["a"].mutable_string_value();
    text.assign(size, 't');
    while (proto::encode_canonical(n).size() > size) text.pop_back();
    return n;
  };
  v1::NodeRecord text_over = text_attribute_of_size(U(6), kMaxRecordBytes);
  (*text_over.mutable_attributes())["a"].mutable_string_value()->push_back('t');
  v1::NodeRecord many_over = node(U(7));
  // Adds 4,096 attributes between two measurements, since encoding the record after each single
  // one would be slow.
  for (int i = 0; proto::encode_canonical(many_over).size() <= kMaxRecordBytes; i += 4096) {
    for (int k = i; k < i + 4096; ++k) {
      (*many_over.mutable_attributes())[fmt::format("k{:06}", k)].set_int_value(-1);
    }
  }
  // The 64 texts together are about as long as the limit, and the tags and lengths around them
  // carry the record past it, although no single item is large.
  v1::NodeRecord list_over = node(U(8));
  auto* items = (*list_over.mutable_attributes())["l"].mutable_list_value()->mutable_items();
  for (int i = 0; i < 64; ++i) {
    items->Add()->set_string_value(std::string(kMaxRecordBytes / 64, 'l'));
  }
  struct Case {
    const char* name;
    v1::Effect effect;
    const char* text;  // null: applies
  };
  const Case cases[] = {
      {"node at the limit", put_node_effect(node_of_size(U(5), kMaxRecordBytes)), nullptr},
      {"node one byte over", put_node_effect(over), "node exceeds maximum encoded size"},
      {"node at the limit in a text attribute",
       put_node_effect(text_attribute_of_size(U(9), kMaxRecordBytes)), nullptr},
      {"node one byte over in a text attribute", put_node_effect(text_over),
       "node exceeds maximum encoded size"},
      {"node over in many number attributes", put_node_effect(many_over),
       "node exceeds maximum encoded size"},
      {"node over in a list attribute", put_node_effect(list_over),
       "node exceeds maximum encoded size"},
      {"node with unknown fields past the limit", put_node_effect(padded), nullptr},
      {"edge at the limit", put_edge_effect(edge_of_size(kMaxRecordBytes)), nullptr},
      {"edge one byte over", put_edge_effect(edge_over), "edge exceeds maximum encoded size"},
  };
  // The edge cases need both endpoints, or they would fail for a missing node before their size is
  // looked at.
  apply_ok(batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test a writer runs before proposing agrees with the apply.
    const bool over = c.effect.has_put_node() ? exceeds_record_limit(c.effect.put_node())
                                              : exceeds_record_limit(c.effect.put_edge());
    EXPECT_EQ(over, c.text != nullptr);
    auto r = apply(batch({c.effect}));
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), GraphError::Kind::InvalidBatch);
      EXPECT_EQ(*r.error().text(), c.text);
    }
  }
}

// Pack-tagged records can be neither created, retagged, deleted, landed nor parked by a normal
// batch, and one refused effect must undo the whole batch.
TEST_F(NodeEdgeWriteTest, OrdinaryBatchesLeavePackRecordsAlone) {
  v1::NodeRecord packed = node(U(1));
  packed.set_acl_tag(pack_tag(5));
  // Written as a Pack install would leave it.
  put(Cf::g_node, keys::node_key(kShard, U(2)), proto::encode_canonical([] {
        v1::NodeRecord n = node(U(2));
        n.set_acl_tag(pack_tag(5));
        return n;
      }()));
  // Gives the tagged edge below an endpoint that exists, so a missing node cannot be the reason
  // for its refusal.
  apply_ok(batch({put_node_effect(node(U(3)))}));
  const std::vector<v1::Effect> refused = {
      put_node_effect(packed),                         // creating one
      put_node_effect(node(U(2))),                     // retagging one
      delete_node_effect(U(2), false),                 // deleting one
      mirror_effect(kShard, put_node_effect(packed)),  // landing one
      put_edge_effect([] {
        v1::EdgeRecord e = edge(U(10), U(3), U(3));
        e.set_acl_tag(pack_tag(5));
        return e;
      }()),
      // Parking one for another shard: the walker judges the wrapped put wherever it goes.
      mirror_effect(kShard + 1, put_node_effect(packed)),
  };
  for (const v1::Effect& e : refused) {
    const StoreDump before = dump();
    // A valid put of node 4 goes ahead of each refused effect, and the dump shows that it did not
    // stay behind.
    auto r = apply(batch({put_node_effect(node(U(4))), e}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::ImmutablePackRecord);
    EXPECT_EQ(r.error().display(), "normal writes cannot mutate Pack-tagged graph records");
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
}

TEST_F(NodeEdgeWriteTest, PackTaggedRecordsAreIndexedAndCounted) {
  // The handlers themselves, as a privileged install reaches them.
  auto write = [&](auto&&... effects) {
    auto txn = store().begin();
    auto indexes = indexes_.begin_batch();
    VectorOpSeq seq;
    AuthorizationBudget budget;
    ApplyContext ctx{*indexes, 1, seq, budget, kOriginPackInstall};
    for (const v1::Effect& e : {effects...}) {
      auto s = e.has_put_node() ? put_node(txn, store(), kShard, e.put_node(), *indexes)
               : e.has_put_edge()
                   ? put_edge(txn, store(), kShard, e.put_edge(), *indexes, false, budget)
                   : apply_op(txn, store(), kShard, e, ctx, 0);
      ASSERT_TRUE(s) << s.error().display();
    }
    ASSERT_TRUE(txn.commit());
  };
  v1::NodeRecord a = node(U(1));
  a.set_acl_tag(pack_tag(5));
  v1::NodeRecord b = node(U(2));
  b.set_acl_tag(pack_tag(5));
  v1::EdgeRecord e = edge(U(10), U(1), U(2));
  e.set_acl_tag(pack_tag(5));
  write(put_node_effect(a), put_node_effect(b), put_edge_effect(e));
  EXPECT_TRUE(has(Cf::pack_index, keys::pack_record_key(kShard, 5, kPackKindNode, U(1))));
  EXPECT_TRUE(has(Cf::pack_index, keys::pack_record_key(kShard, 5, kPackKindEdge, U(10))));
  auto txn = store().begin();
  // Two nodes and one edge were created in scope 5.
  EXPECT_EQ(*read_pack_scope_counts(txn, store(), kShard, 5), (PackScopeCounts{2, 1}));

  // Moving a node to scope 6 moves its index row; the counts change only on create and delete.
  a.set_acl_tag(pack_tag(6));
  write(put_node_effect(a));
  EXPECT_FALSE(has(Cf::pack_index, keys::pack_record_key(kShard, 5, kPackKindNode, U(1))));
  EXPECT_TRUE(has(Cf::pack_index, keys::pack_record_key(kShard, 6, kPackKindNode, U(1))));
  auto txn2 = store().begin();
  // Node 1 is now indexed under scope 6, yet it remains counted in scope 5, since `put_node`
  // updates the counts when it creates a node. A new transaction is opened to read what the write
  // committed.
  EXPECT_EQ(*read_pack_scope_counts(txn2, store(), kShard, 5), (PackScopeCounts{2, 1}));

  // Deleting node 2 takes its edge along. The nodes go from 2 to 1 and the edges from 1 to 0, and
  // the one node left in the count is the retagged node 1.
  write(delete_node_effect(U(2), true));
  auto txn3 = store().begin();
  EXPECT_EQ(*read_pack_scope_counts(txn3, store(), kShard, 5), (PackScopeCounts{1, 0}));
  EXPECT_FALSE(has(Cf::pack_index, keys::pack_record_key(kShard, 5, kPackKindEdge, U(10))));
}

TEST_F(NodeEdgeWriteTest, LandedMirrorWithAMissingDestinationIsRejected) {
  // The landed copy's source lives on the other shard and is never looked up here.
  v1::EdgeRecord e = edge(U(10), U(1), U(2));
  // Neither endpoint exists here, yet the error names the destination, which shows that the source
  // was not asked for.
  auto r = apply(batch({mirror_effect(kShard, put_edge_effect(e), "RELATES_TO")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::MissingEndpoint);
  EXPECT_NE(r.error().display().find("dst node"), std::string::npos);

  apply_ok(batch({put_node_effect(node(U(2)))}));
  // The same mirror lands once node 2 exists. It leaves the in row without an out row and a side
  // mask of 2, the counterpart of the 1 that the source shard records.
  apply_ok(batch({mirror_effect(kShard, put_edge_effect(e), "RELATES_TO")}));
  EXPECT_FALSE(has(Cf::g_out, out_key(1, 2, 10)));
  EXPECT_TRUE(has(Cf::g_in, in_key(1, 2, 10)));
  ASSERT_TRUE(history(10));
  EXPECT_EQ(history(10)->side_mask, 2);
}

}  // namespace
}  // namespace kelvarin::graph::apply

/*
 * Runs merges as effects in batches and checks the rows and decoded records they leave in the
 * store. Each test but the one on aliases seeds the same three nodes through entities(), adds the
 * edges it needs, applies a merge and reads the result back by the uuids it should now have. Where
 * a batch must change nothing, whole dumps from before and after are compared without the marker.
 */
#include "graph/apply/merge.h"

#include <gtest/gtest.h>

#include "graph/stored_records.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/tree.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

// Derives the uuid from the ends and name, just as the merge recomputes it, so the edge is treated
// as a fact edge. Edges built with a chosen uuid such as U(20) are treated as plain. The name is
// moved only after the uuid has been taken from it.
v1::EdgeRecord fact_edge(const types::Uuid16& src, const types::Uuid16& dst, std::string name) {
  v1::EdgeRecord e = edge(identity::fact_edge_uuid(src, dst, name), src, dst);
  e.set_name(std::move(name));
  return e;
}

class MergeTest : public ApplyFixture {
 protected:
  const types::Uuid16 winner_ = U(1);
  const types::Uuid16 loser_ = U(2);
  const types::Uuid16 x_ = U(3);

  // Gives the loser a name, two vectors and a uniqueness row, so that a merge has something to
  // fold, drop and repoint. The node x_ stands by as the far end of edges and as the owner of a
  // row that must not change.
  void entities() {
    apply_ok(batch({put_node_effect(node(winner_, "Robert")), put_node_effect(node(loser_, "Bob")),
                    put_node_effect(node(x_, "Acme")), set_vector_effect(loser_, 0, {1, 2}),
                    set_vector_effect(loser_, 1, {3, 4}), unique_effect("bob", loser_),
                    unique_effect("robert", winner_), unique_effect("acme", x_)}));
  }

  // The group is fixed to g, and the name is stored as given, so callers pass it already in lower
  // case.
  static v1::Effect unique_effect(std::string name, const types::Uuid16& id) {
    v1::Effect e;
    e.mutable_put_unique_entity()->set_group_id("g");
    e.mutable_put_unique_entity()->set_normalized_name(std::move(name));
    e.mutable_put_unique_entity()->set_uuid(B(id));
    return e;
  }

  v1::NodeRecord stored_node(const types::Uuid16& id) {
    auto row = get(Cf::g_node, keys::node_key(kShard, id));
    EXPECT_TRUE(row);
    return *decode_stored_node_at(keys::node_key(kShard, id), *row, kShard);
  }
  // Returns none for a missing row, so a test can also assert that an edge has left its old uuid.
  std::optional<v1::EdgeRecord> stored_edge(const types::Uuid16& id) {
    auto row = get(Cf::g_edge, keys::edge_key(kShard, id));
    if (!row) return std::nullopt;
    return *decode_stored_edge_at(keys::edge_key(kShard, id), *row, kShard);
  }

  // Checks the error text, the unchanged store and, for the merge's own refusals, the line on
  // standard error.
  void expect_refused(const v1::Effect& e, const std::string& text) {
    const StoreDump before = dump();
    ::testing::internal::CaptureStderr();
    // A valid put of U(9) goes ahead of the refused effect. The dumps can match only if that write
    // is discarded too, so this covers the whole batch and not just the merge.
    auto r = apply(batch({put_node_effect(node(U(9))), e}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid effects batch: " + text);
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
    // Only refusals that go through refuse print a line; the uuid length error is returned without
    // one.
    if (text.starts_with("MergeEntities")) {
      EXPECT_TRUE(err.starts_with("MergeEntities REJECTED — ")) << err;
    }
  }
};

TEST_F(MergeTest, Refusals) {
  entities();
  // Nothing to merge writes nothing, even for a winner that does not exist.
  const StoreDump before = dump();
  apply_ok(batch({merge_effect(B(U(77)), {})}));
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));

  // U(77) names no node either, yet the intersection is what gets reported, because the loser list
  // is checked before any node is read.
  expect_refused(merge_effect(B(U(77)), {B(loser_), B(U(77))}),
                 "MergeEntities: winner and loser sets intersect");
  expect_refused(merge_effect(B(winner_), {std::string(15, 'l')}), "uuid is not 16 bytes");
  expect_refused(merge_effect(B(U(77)), {B(loser_)}),
                 "MergeEntities: winner uuid names no node on this shard");
  // The winner exists but in group g, while the command names h.
  expect_refused(merge_effect(B(winner_), {B(loser_)}, "h"),
                 "MergeEntities: winner is not in the command's group");
  apply_ok(batch({put_node_effect(node(U(5), "Other", "h"))}));
  // One valid loser does not save the command: a single loser from another group refuses it all.
  expect_refused(merge_effect(B(winner_), {B(loser_), B(U(5))}),
                 "MergeEntities: a loser is not in the command's group");
  expect_refused(merge_effect(B(winner_), {B(U(78))}),
                 "MergeEntities: a loser uuid names no node on this shard");
  // The stamp here is not a uuid at all, which shows that only the presence of the attribute
  // counts.
  v1::NodeRecord gone = node(U(6), "Gone");
  (*gone.mutable_attributes())["superseded_by"] = proto::pvalue_from(types::Value("x"));
  apply_ok(batch({put_node_effect(gone)}));
  expect_refused(merge_effect(B(U(6)), {B(loser_)}), "MergeEntities: winner is itself superseded");
}

TEST_F(MergeTest, RepointsEdgesSupersedesLosersAndFoldsAliases) {
  entities();
  // A fact edge loser->x, a plain edge x->loser, a self-loop on the loser.
  const v1::EdgeRecord fact = fact_edge(loser_, x_, "WORKS_AT");
  // Beside its kinds 0 and 1, the loser has a vector of another kind.
  apply_ok(batch({put_edge_effect(fact), put_edge_effect(edge(U(20), x_, loser_)),
                  put_edge_effect(edge(U(21), loser_, loser_)),
                  set_vector_effect(loser_, 7, {5, 6})}));
  ASSERT_FALSE(rows(Cf::t_post).empty());
  // Counts the posting rows whose key ends in the loser's uuid.
  const auto loser_postings = [&] {
    size_t n = 0;
    for (const auto& [k, v] : rows(Cf::t_post)) n += k.ends_with(B(loser_));
    return n;
  };
  // There must be postings before the merge, or the count of zero after it would prove nothing.
  ASSERT_GT(loser_postings(), 0u);
  // The loser listed twice merges once.
  const ApplyReply reply = apply_ok(batch({merge_effect(B(winner_), {B(loser_), B(loser_)})}));
  EXPECT_EQ(reply.effects_applied, 1u);

  // The fact edge has to be looked up under the uuid derived for the winner, and its old uuid must
  // be gone. The plain edges below keep U(20) and U(21) and change only their ends.
  const types::Uuid16 moved_id = identity::fact_edge_uuid(winner_, x_, "WORKS_AT");
  EXPECT_FALSE(stored_edge(identity::fact_edge_uuid(loser_, x_, "WORKS_AT")));
  auto moved = stored_edge(moved_id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->src(), B(winner_));
  EXPECT_EQ(moved->dst(), B(x_));
  auto plain = stored_edge(U(20));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dst(), B(winner_));
  auto loop = stored_edge(U(21));
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->src(), B(winner_));
  EXPECT_EQ(loop->dst(), B(winner_));

  const v1::NodeRecord loser = stored_node(loser_);
  auto stamp = proto::value_try_from(loser.attributes().at("superseded_by"));
  ASSERT_TRUE(stamp && stamp->is_string());
  // The stamp holds the hex text of the winner's uuid, not its raw bytes.
  EXPECT_EQ(stamp->as_string(), hex_of(B(winner_)));
  EXPECT_FALSE(get(Cf::v_vec, keys::vec_key(kShard, 0, loser_)));
  EXPECT_FALSE(get(Cf::v_vec, keys::vec_key(kShard, 1, loser_)));
  EXPECT_FALSE(get(Cf::v_vec, keys::vec_key(kShard, 7, loser_)));
  EXPECT_EQ(loser_postings(), 0u);
  // The winner had no aliases before, so the loser's name is the only one.
  EXPECT_EQ(existing_aliases(stored_node(winner_).attributes()), (std::set<std::string>{"Bob"}));
  // The row for bob keeps its key and changes owner, while the row for acme, in the same scanned
  // group, stays with x_.
  EXPECT_EQ(*get(Cf::x_range, keys::unique_entity_key(kShard, "g", "bob")), B(winner_));
  EXPECT_EQ(*get(Cf::x_range, keys::unique_entity_key(kShard, "g", "acme")), B(x_));

  // Replaying the merge writes nothing: its only loser is superseded.
  const StoreDump before = dump();
  apply_ok(batch({merge_effect(B(winner_), {B(loser_)})}));
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
}

// Both nodes hold the same fact about x_, so the loser's edge moves onto a uuid that is already
// taken. The winner's edge is the base of the result: creation is min(200, 100) = 100, validity
// starts at min(50, 40) = 40 and ends at max(300, 400) = 400.
TEST_F(MergeTest, FactEdgeMergesIntoTheWinnersOwn) {
  entities();
  v1::EdgeRecord mine = fact_edge(winner_, x_, "WORKS_AT");
  mine.set_fact("the winner's wording");
  mine.add_episodes(B(U(5, 0xA0)));
  mine.set_t_created_us(200);
  mine.set_t_valid_us(50);
  mine.set_t_invalid_us(300);
  v1::EdgeRecord theirs = fact_edge(loser_, x_, "WORKS_AT");
  theirs.add_episodes(B(U(3, 0xA0)));
  theirs.add_episodes(B(U(5, 0xA0)));
  theirs.set_t_created_us(100);
  theirs.set_t_valid_us(40);
  theirs.set_t_expired_us(900);
  theirs.set_t_invalid_us(400);
  apply_ok(batch({put_edge_effect(mine), put_edge_effect(theirs)}));
  apply_ok(batch({merge_effect(B(winner_), {B(loser_)})}));
  EXPECT_FALSE(stored_edge(identity::fact_edge_uuid(loser_, x_, "WORKS_AT")));
  auto merged = stored_edge(identity::fact_edge_uuid(winner_, x_, "WORKS_AT"));
  ASSERT_TRUE(merged);
  // The text comes from the edge that was already at the uuid, not from the one moved there.
  EXPECT_EQ(merged->fact(), "the winner's wording");
  // Episode 5 is on both edges and appears once; episode 3 comes first although it arrived with
  // the moved edge.
  ASSERT_EQ(merged->episodes_size(), 2);
  EXPECT_EQ(merged->episodes(0), B(U(3, 0xA0)));
  EXPECT_EQ(merged->episodes(1), B(U(5, 0xA0)));
  EXPECT_EQ(merged->t_created_us(), 100);
  EXPECT_EQ(merged->t_valid_us(), 40);
  EXPECT_EQ(merged->t_invalid_us(), 400);
  EXPECT_FALSE(merged->has_t_expired_us());  // only one side had it
}

TEST_F(MergeTest, DanglingEdgesAreReportedAndLeftAlone) {
  entities();
  apply_ok(
      batch({put_node_effect(node(U(8), "Ghost")), put_edge_effect(edge(U(20), U(8), loser_))}));
  // Deleting the source after the edge was stored leaves U(20) with an end that names no node,
  // which is the state the merge must cope with.
  apply_ok(batch({delete_node_effect(U(8), false)}));
  ::testing::internal::CaptureStderr();
  apply_ok(batch({merge_effect(B(winner_), {B(loser_)})}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The message spells out shard 7, so this check depends on the value of the fixture's kShard.
  EXPECT_NE(err.find("ERROR apply-totality: shard 7 SKIPPED edge " + hex_of(B(U(20)))),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("missing merge endpoint node"), std::string::npos);
  auto left = stored_edge(U(20));
  ASSERT_TRUE(left);
  // The skipped edge still points at the loser, whose node remains in the store with its stamp,
  // and the merge as a whole succeeded.
  EXPECT_EQ(left->dst(), B(loser_));
}

TEST_F(MergeTest, CrossShardSidesKeepTheirShape) {
  entities();
  // The destination side of an edge from a node of another shard, landed here; and the source
  // side of an edge to a node of another shard.
  v1::EdgeRecord landed = edge(U(20), U(50), loser_);
  apply_ok(batch({mirror_effect(kShard, put_edge_effect(landed), "RELATES_TO")}));
  v1::EdgeRecord outbound = edge(U(21), loser_, U(51));
  outbound.set_dst_shard(kShard + 1);
  apply_ok(batch({put_edge_effect(outbound)}));
  apply_ok(batch({merge_effect(B(winner_), {B(loser_)})}));
  auto in = stored_edge(U(20));
  ASSERT_TRUE(in);
  // No node is stored here for U(50) or U(51), and still both edges move: a source is looked up
  // only when its side is held here, and a destination only when it is not on another shard.
  EXPECT_EQ(in->src(), B(U(50)));
  EXPECT_EQ(in->dst(), B(winner_));
  // Still only the destination side here: no g_out row for a source this shard does not hold.
  EXPECT_FALSE(get(Cf::g_out, keys::out_in_keys(kShard, U(50), 1, winner_, U(20)).out));
  EXPECT_TRUE(get(Cf::g_in, keys::out_in_keys(kShard, U(50), 1, winner_, U(20)).in));
  auto out = stored_edge(U(21));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->src(), B(winner_));
  // Only the source moved, so the destination shard stays on the record. Moving the destination
  // would have cleared it.
  EXPECT_EQ(out->dst_shard(), kShard + 1);
  EXPECT_TRUE(get(Cf::g_out, keys::out_in_keys(kShard, winner_, 1, U(51), U(21)).out));
  EXPECT_FALSE(get(Cf::g_in, keys::out_in_keys(kShard, winner_, 1, U(51), U(21)).in));
}

// A landed fact edge of a loser whose new uuid is that of a stored cross-shard fact edge: the
// merged edge is the stored one, destination shard included, and must keep its source-only
// side. Stored as landed, its record would contradict its rows and the next delete or wipe that
// read it would find the shard malformed.
TEST_F(MergeTest, AFactEdgeMergedIntoACrossShardOneKeepsItsSides) {
  entities();
  v1::EdgeRecord cross = fact_edge(winner_, winner_, "KNOWS");
  cross.set_dst_shard(kShard + 1);
  // Moving this edge's destination from loser to winner gives winner to winner under KNOWS, which
  // is exactly the uuid of the cross-shard edge above.
  v1::EdgeRecord landed = fact_edge(winner_, loser_, "KNOWS");
  landed.set_group_id("");
  landed.add_episodes(B(U(4, 0xA0)));
  apply_ok(batch({put_edge_effect(cross), mirror_effect(kShard, put_edge_effect(landed))}));
  apply_ok(batch({merge_effect(B(winner_), {B(loser_)})}));

  const types::Uuid16 id = identity::fact_edge_uuid(winner_, winner_, "KNOWS");
  EXPECT_FALSE(stored_edge(identity::fact_edge_uuid(winner_, loser_, "KNOWS")));
  auto merged = stored_edge(id);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->dst_shard(), kShard + 1);
  // The cross-shard edge had no episodes of its own, so the single one here shows that the landed
  // edge was folded in and not just dropped.
  ASSERT_EQ(merged->episodes_size(), 1);
  EXPECT_EQ(merged->episodes(0), B(U(4, 0xA0)));
  const auto adjacency = keys::out_in_keys(kShard, winner_, 1, winner_, id);
  EXPECT_TRUE(get(Cf::g_out, adjacency.out));
  EXPECT_FALSE(get(Cf::g_in, adjacency.in));
  // The rows agree with the record: the edge can still be deleted, and the shard wiped.
  apply_ok(batch({delete_edge_effect(id)}));
  v1::Effect wipe;
  wipe.mutable_wipe_group()->set_group_id("g");
  apply_ok(batch({wipe}));
}

// The old list yields Bobby and Rob, since the number and the repeat fall away. Of the losers,
// Robert equals the winner's name and the empty name is ignored, so only Bert is added, and
// sorting puts it first.
TEST_F(MergeTest, AliasesAreSortedTextsWithoutRepeats) {
  v1::NodeRecord winner = node(winner_, "Robert");
  types::ValueList old = {types::Value("Rob"), types::Value(int64_t{7}), types::Value("Bobby"),
                          types::Value("Rob")};
  (*winner.mutable_attributes())["aliases"] = proto::pvalue_from(types::Value(old));
  apply_ok(batch({put_node_effect(winner), put_node_effect(node(U(2), "Robert")),
                  put_node_effect(node(U(3), "")), put_node_effect(node(U(4), "Bert"))}));
  // The losers are listed in descending order to show that the result does not depend on the order
  // in the command.
  apply_ok(batch({merge_effect(B(winner_), {B(U(4)), B(U(3)), B(U(2))})}));
  auto aliases = proto::value_try_from(stored_node(winner_).attributes().at("aliases"));
  ASSERT_TRUE(aliases && aliases->is_list());
  std::vector<std::string> texts;
  for (const auto& v : aliases->as_list()) texts.push_back(v.as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"Bert", "Bobby", "Rob"}));
}

}  // namespace
}  // namespace kelvarin::graph::apply

/*
 * Runs write scripts end to end against the fixture's store and checks what they leave behind. A
 * script goes through write_ok or write_err. Its statements stage records, which are submitted as
 * effects batches, and batches() then gives those back for comparison. Checks cover the returned
 * summaries and rows, the order and content of the effects, and what later reads or stored_node
 * find. Two tests drive the Overlay directly, first for the effects it yields and then for how the
 * context's loaders consult it ahead of stored data.
 */
#include "exec/write.h"

#include <gtest/gtest.h>

#include "exec/overlay.h"
#include "exec/testutil/write_fixture.h"
#include "graph/apply/testutil/apply_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Strings = std::vector<std::string>;

// Builds script parameters from small numbers: {"a", 1} binds $a to the text form US(1), the same
// text that created_uuids is later compared with.
types::ValueMap ids(std::initializer_list<std::pair<const char*, uint8_t>> names) {
  types::ValueMap m;
  for (const auto& [name, id] : names) m.emplace(name, Value(US(id)));
  return m;
}

// A protobuf map has no fixed iteration order, so the entries are copied into an ordered map that
// offers contains and at.
std::map<std::string, uint32_t> as_map(const google::protobuf::Map<std::string, uint32_t>& m) {
  return {m.begin(), m.end()};
}

class Write : public WriteFixture {};

// Two orders are pinned down here. The summary follows the pattern, with an edge listed once both
// its ends exist: 1, 2, 11, 3, 12. The batch puts the three nodes ahead of the two edges, so an
// edge's endpoints are already there when it is applied.
TEST_F(Write, CreateStagesNodesBeforeTheirEdgesAndListsUuidsInPatternOrder) {
  auto out = write_ok(
      "CREATE (a:Entity {uuid: $a, name: 'a'})-[r1:KNOWS {uuid: $r1}]->"
      "(b:Topic {uuid: $b, name: 'b'})-[:LIKES {uuid: $r2}]->(c:Topic {uuid: $c, name: "
      "'c'})",
      ids({{"a", 1}, {"b", 2}, {"c", 3}, {"r1", 11}, {"r2", 12}}));
  ASSERT_EQ(out.summaries.size(), 1u);
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(1), US(2), US(11), US(3), US(12)}));
  EXPECT_EQ(out.summaries[0].rows_affected, 1u);
  EXPECT_TRUE(out.columns.empty());
  EXPECT_TRUE(out.rows.empty());
  EXPECT_EQ(out.batches_applied, 1u);
  // Three nodes and two edges, counted as effects of the one batch.
  EXPECT_EQ(out.effects_applied, 5u);
  EXPECT_EQ(out.applied_index, applier_->current_index());

  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(effect_texts(b[0]),
            (Strings{"+node a", "+node b", "+node c", "+edge 1->2", "+edge 2->3"}));
  EXPECT_EQ(b[0].request_id(), "req-1");
  EXPECT_EQ(b[0].shard_id(), kShard);
  EXPECT_EQ(b[0].write_origin(), v1::WRITE_ORIGIN_NORMAL);
  EXPECT_GT(b[0].created_at_us(), 0);
  // New names only, each once, with the ids the records carry.
  const auto labels = as_map(b[0].interned());
  const auto etypes = as_map(b[0].interned_etypes());
  // Entity is used by node a but is not in the map, so Topic is the single label left to announce.
  ASSERT_EQ(labels.size(), 1u);
  ASSERT_TRUE(labels.contains("Topic"));
  EXPECT_EQ(etypes.size(), 2u);
  // Effect 2 is node c, since the nodes take indexes 0 to 2 and the edges 3 and 4. The records
  // hold numeric ids, which must match the ones announced in the same batch.
  const auto& c_labels = b[0].effects(2).put_node().labels();
  EXPECT_EQ(std::vector<uint32_t>(c_labels.begin(), c_labels.end()),
            (std::vector<uint32_t>{labels.at("Topic")}));
  EXPECT_EQ(b[0].effects(3).put_edge().etype(), etypes.at("KNOWS"));
  EXPECT_EQ(b[0].effects(4).put_edge().etype(), etypes.at("LIKES"));

  // Stored, tagged by group, readable.
  auto a = stored_node(U(1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->acl_tag(), graph::apply::testing::group_tag(""));
  EXPECT_EQ(rows("MATCH (n:Topic) RETURN n.name ORDER BY n.name"), (Strings{"'b'", "'c'"}));
  EXPECT_EQ(rows("MATCH (a)-[:KNOWS]->(b)-[:LIKES]->(c) RETURN a.name, c.name"),
            (Strings{"'a' 'c'"}));

  // A later script reuses the stored names and announces nothing.
  write_ok("CREATE (d:Topic {uuid: $d})-[:KNOWS {uuid: $r}]->(e {uuid: $e})",
           ids({{"d", 4}, {"e", 5}, {"r", 13}}));
  b = batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[1].interned().empty());
  EXPECT_TRUE(b[1].interned_etypes().empty());
}

// Three rows fit in one chunk of five, so the chunk makes one batch and the rest of the script
// another. Fresh appears in two statements but counts once, giving Fresh, Other and Third.
TEST_F(Write, EachNewNameIsAnnouncedOnceAcrossStatementsAndChunks) {
  write_ok(
      "CREATE (a:Fresh {uuid: $a}); CREATE (b:Other {uuid: $b}), (b2:Fresh {uuid: $b2}); "
      "UNWIND [1, 2, 3] AS i CALL () { CREATE (c:Third {uuid: $c}) } IN TRANSACTIONS OF 5 ROWS",
      ids({{"a", 1}, {"b", 2}, {"b2", 4}, {"c", 3}}));
  auto b = batches();
  // The chunk commits first and announces what the script had interned so far; the final batch
  // carries the first two statements' records and no name.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(as_map(b[0].interned()).size(), 3u);
  EXPECT_TRUE(b[1].interned().empty());
  // These nodes have no name property, so their texts end after the prefix. They are a, b and b2.
  EXPECT_EQ(effect_texts(b[1]), (Strings{"+node ", "+node ", "+node "}));
}

// One script per step, then the same steps inside one script: summaries, result rows and the
// effects of every batch.
TEST_F(Write, CreateMatchSetDeleteEndToEnd) {
  // One parameter map serves all four scripts, although no single script refers to every entry.
  auto params = ids({{"a", 1}, {"b", 2}, {"r", 9}});
  auto created = write_ok(
      "CREATE (a:Entity {uuid: $a, name: 'alice', group_id: 'g'}), "
      "(b:Entity {uuid: $b, name: 'bob', group_id: 'g'}) RETURN a.name AS x, b.name AS y",
      params);
  EXPECT_EQ(created.columns, (Strings{"x", "y"}));
  EXPECT_EQ(texts(created.rows), (Strings{"'alice' 'bob'"}));

  auto linked = write_ok(
      "MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[r:KNOWS {uuid: $r, fact: 'met'}]->(b) "
      "RETURN r.fact",
      params);
  EXPECT_EQ(linked.summaries[0].created_uuids, (Strings{US(9)}));
  EXPECT_EQ(texts(linked.rows), (Strings{"'met'"}));

  auto set = write_ok(
      "MATCH (n:Entity) SET n.age = 41, n.summary = 'x' RETURN n.name ORDER BY "
      "n.name",
      params);
  EXPECT_EQ(texts(set.rows), (Strings{"'alice'", "'bob'"}));
  EXPECT_EQ(set.summaries[0].rows_affected, 2u);
  EXPECT_TRUE(set.summaries[0].created_uuids.empty());

  auto del = write_ok("MATCH (n {uuid: $a}) DETACH DELETE n", params);
  EXPECT_EQ(del.summaries[0].rows_affected, 1u);

  auto b = batches();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(effect_texts(b[0]), (Strings{"+node alice", "+node bob"}));
  EXPECT_EQ(effect_texts(b[1]), (Strings{"+edge 1->2"}));
  // A SET on a stored node is committed as a put of the node, so the texts look the same as those
  // of the CREATE.
  EXPECT_EQ(effect_texts(b[2]), (Strings{"+node alice", "+node bob"}));
  // The batch names the node alone. The edge 1->2 gets no effect of its own, yet the query below
  // finds it gone, so the detach takes it along.
  EXPECT_EQ(effect_texts(b[3]), (Strings{"-node 1 detach"}));
  EXPECT_EQ(rows("MATCH (n) RETURN n.name, n.age, n.summary"), (Strings{"'bob' 41 'x'"}));
  EXPECT_EQ(rows("MATCH ()-[r]->() RETURN r.fact"), (Strings{}));
  EXPECT_EQ(del.applied_index, applier_->current_index());
}

// Later statements match nodes that exist so far just as staged records, and everything still
// commits as one batch.
TEST_F(Write, OneScriptSeesItsOwnWritesStatementByStatement) {
  auto out = write_ok(
      "CREATE (a:Entity {uuid: $a, name: 'alice'}), (b:Entity {uuid: $b, name: 'bob'});"
      "MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:KNOWS {uuid: $r}]->(b);"
      "MATCH (b {uuid: $b}) SET b.age = 7;"
      "MATCH (n {uuid: $b}) RETURN n.name, n.age",
      ids({{"a", 1}, {"b", 2}, {"r", 9}}));
  ASSERT_EQ(out.summaries.size(), 4u);
  EXPECT_EQ(out.summaries[0].created_uuids, (Strings{US(1), US(2)}));
  EXPECT_EQ(out.summaries[1].created_uuids, (Strings{US(9)}));
  EXPECT_EQ(out.summaries[3].rows_affected, 1u);
  EXPECT_EQ(out.columns, (Strings{"n.name", "n.age"}));
  EXPECT_EQ(texts(out.rows), (Strings{"'bob' 7"}));
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  // Four statements give three effects: the SET folds into the put already staged for bob, at
  // index 1, instead of adding a second one.
  EXPECT_EQ(effect_texts(b[0]), (Strings{"+node alice", "+node bob", "+edge 1->2"}));
  EXPECT_EQ(b[0].effects(1).put_node().attributes().at("age").int_value(), 7);
}

// No Entity node is stored, so the SET matches zero rows and nothing is staged. The reply still
// carries a summary per statement and the current applied index.
TEST_F(Write, ScriptWithoutChangesSubmitsNoBatch) {
  auto out = write_ok("MATCH (n:Entity) SET n.x = 1; MATCH (n) RETURN n");
  EXPECT_EQ(out.batches_applied, 0u);
  EXPECT_EQ(out.summaries.size(), 2u);
  EXPECT_EQ(out.summaries[0].rows_affected, 0u);
  EXPECT_EQ(out.applied_index, applier_->current_index());
  EXPECT_TRUE(batches().empty());
}

// Unwinding null yields zero rows, so the CREATE never runs even though its uuid parameter is
// bound.
TEST_F(Write, UnwindOfNullRunsNothing) {
  auto out = write_ok("UNWIND null AS x CREATE (n {uuid: $a}) RETURN n", ids({{"a", 1}}));
  EXPECT_EQ(out.summaries[0].rows_affected, 0u);
  EXPECT_TRUE(out.rows.empty());
  EXPECT_TRUE(batches().empty());
}

// The first statement returns a column u, but the last one has no RETURN, so the script's result
// is empty.
TEST_F(Write, LastStatementDecidesTheResult) {
  auto out = write_ok("CREATE (a {uuid: $a}) RETURN a.uuid AS u; CREATE (b {uuid: $b})",
                      ids({{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(out.columns.empty());
  EXPECT_TRUE(out.rows.empty());
}

// The first CREATE is valid and already staged when the second fails for lack of a uuid. Neither a
// batch nor a stored node may remain from it.
TEST_F(Write, AFailureCommitsNothingStagedByTheScript) {
  EXPECT_EQ(write_err("CREATE (a {uuid: $a}); CREATE (b {name: 'no uuid'})", ids({{"a", 1}})),
            "unsupported in read execution: CREATE node requires a uuid property in M1");
  EXPECT_TRUE(batches().empty());
  EXPECT_FALSE(stored_node(U(1)));
}

// Two result columns under one name would leave the rows a value short of their header.
TEST_F(Write, ResultColumnsNamedAlikeAreRefusedBeforeAnythingIsStaged) {
  // Both sums get the default column name expr, while n.uuid keeps its own. Naming one of the two
  // is enough to tell them apart, as the second script shows.
  EXPECT_EQ(write_err("CREATE (n {uuid: $a}) RETURN n.uuid, 1 + 1, 2 + 2", ids({{"a", 1}})),
            "unsupported in read execution: two result columns named expr: name them apart with AS");
  EXPECT_TRUE(batches().empty());
  EXPECT_FALSE(stored_node(U(1)));
  auto out = write_ok("CREATE (n {uuid: $a}) RETURN 1 + 1, 2 + 2 AS four", ids({{"a", 1}}));
  EXPECT_EQ(out.columns, (std::vector<std::string>{"expr", "four"}));
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].size(), 2u);
}

// Six calls leave four effects, because a repeated touch replaces the state held for that node and
// keeps its place. Node 2 stays first with its newer name, and node 1 ends as a delete, not as
// nothing, even though its put was staged here too.
TEST_F(Write, OverlayKeepsFirstTouchOrderAndLatestState) {
  Overlay o;
  auto rec = [](uint8_t id, const char* name) {
    v1::NodeRecord r;
    r.set_uuid(UB(U(id)));
    r.set_name(name);
    return r;
  };
  o.put_node(U(2), rec(2, "two"));
  o.put_node(U(1), rec(1, "one"));
  o.delete_edge(U(9));
  o.put_node(U(2), rec(2, "two again"));
  o.delete_node(U(1), true);
  v1::SetVector v;
  v.set_uuid(UB(U(2)));
  o.push_vector(v);
  // Counted before into_effects, which is called on the moved overlay.
  EXPECT_EQ(o.effect_count(), 4u);
  v1::EffectsBatch b;
  for (auto& e : std::move(o).into_effects()) *b.add_effects() = std::move(e);
  EXPECT_EQ(effect_texts(b), (Strings{"+node two again", "-node 1 detach", "-edge 9", "vec 0 2"}));
}

// Loaders answer on two levels: the outer result says whether the load succeeded, the inner one
// whether the record exists. A deleted record is therefore a successful load with nothing in it.
TEST_F(Write, LoadersReadTheOverlayBeforeTheSnapshot) {
  add_node(node(1, "stored"));
  add_node(node(2, "doomed"));
  auto packed = node(3, "packed");
  packed.set_acl_tag(graph::apply::testing::pack_tag(1));
  Overlay o;
  o.put_node(U(3), packed);
  o.delete_node(U(2), false);
  o.put_edge(U(9), edge_record(U(9), U(1), U(3)));
  reset_ctx();
  ctx().set_overlay(&o);
  // A staged record is visible whatever its tag; a staged delete hides the stored record.
  auto n3 = ctx().load_node(U(3));
  ASSERT_TRUE(n3 && *n3);
  EXPECT_EQ((*n3)->name(), "packed");
  auto n2 = ctx().load_node(U(2));
  ASSERT_TRUE(n2);
  EXPECT_FALSE(*n2);
  // Node 1 was never touched in the overlay, so this load falls through to the stored record.
  auto n1 = ctx().load_node(U(1));
  ASSERT_TRUE(n1 && *n1);
  auto e9 = ctx().load_edge(U(9));
  ASSERT_TRUE(e9 && *e9);
  // The context was given a pointer to the overlay, so a delete staged now shows in the next load
  // without setting it again.
  o.delete_edge(U(9));
  e9 = ctx().load_edge(U(9));
  ASSERT_TRUE(e9);
  EXPECT_FALSE(*e9);
}

// Sixteen different bytes, A0 to AF, make a swapped or dropped byte visible in the text.
TEST(WriteHelpers, UuidToStringIsCanonicalLowerCaseHex) {
  types::Uuid16::Bytes b;
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(uuid_to_string(types::Uuid16(b)), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

}  // namespace
}  // namespace kelvarin::exec

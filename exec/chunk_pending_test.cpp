// A chunk of CALL { ... } IN TRANSACTIONS runs with none of the script's pending changes: what the
// script's earlier statements staged and has not committed is invisible to the chunk, so nothing
// the chunk commits is chosen from a value a failing script then never commits. When the script
// succeeds, its own changes and the chunk's both stand: a record the script changed before the
// chunk takes the chunk's changes over its own, a record the chunk created anew replaces the
// script's pending one, and a node the script deleted stays deleted.
//
// Each script runs twice, once followed by a statement that fails (after every chunk before it
// has committed) and once alone; the graph is read back through MATCH after each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::US;
using types::Value;

constexpr const char* kFail = "; CREATE (z {name: 'none'})";

// Each run writes its own graph (uuids start with the run's number): alice -R r-> bob, and the
// uuids of dave and of a relationship e, which nothing holds yet.
class ChunkPending : public testing::WriteFixture {
 protected:
  // The run's nodes and relationships as MATCH reads them (see the rows below).
  std::vector<std::string> graph(const types::ValueMap& p) {
    auto nodes = rows(
        "MATCH (n) WHERE n.uuid IN [$a, $b, $d] RETURN n.name AS name, n.k AS k, n.x AS x, "
        "n:Fresh AS fresh ORDER BY name",
        p);
    auto edges = rows(
        "MATCH ()-[r]->() WHERE r.uuid IN [$r, $e] RETURN r.fact AS fact, startNode(r).name AS s, "
        "endNode(r).name AS d ORDER BY fact",
        p);
    nodes.insert(nodes.end(), edges.begin(), edges.end());
    return nodes;
  }

  struct Case {
    const char* what;
    const char* script;
    // Whether the script alone fails, and the graph after the script with the failing statement
    // and after the script alone.
    bool fails;
    std::vector<std::string> after_failure;
    std::vector<std::string> after_script;
  };
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      for (const bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "with a failing statement after it" : "alone");
        const types::ValueMap p = next_run();
        auto r = write(std::string(c.script) + (fail ? kFail : ""), p);
        EXPECT_EQ(static_cast<bool>(r), !fail && !c.fails) << (r ? "" : r.error().display());
        EXPECT_EQ(graph(p), fail ? c.after_failure : c.after_script);
      }
    }
  }

  // Rows as `graph` renders them: a node's name, k, x and whether it has the label Fresh; a
  // relationship's fact and the names of its ends.
  const std::string alice = "'alice' null null false";
  const std::string bob = "'bob' null null false";
  const std::string ab = "'ab' 'alice' 'bob'";
  const std::string dave = "'dave' null null false";
};

TEST_F(ChunkPending, ChunksSeeOnlyWhatIsCommitted) {
  run_cases({
      {"a property set before the chunk is not read by it",
       "MATCH (a {uuid: $a}) SET a.x = 5; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET "
       "a.k = coalesce(a.x, 0) + i } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"'alice' 1 null false", bob, ab},
       {"'alice' 1 5 false", bob, ab}},
      {"an element the chunk imports is read as committed",
       "MATCH (a {uuid: $a}) SET a.x = 5 WITH a CALL (a) { SET a.k = coalesce(a.x, 0) + 1 } IN "
       "TRANSACTIONS OF 1 ROWS",
       false,
       {"'alice' 1 null false", bob, ab},
       {"'alice' 1 5 false", bob, ab}},
      {"a node created before the chunk is not found by it",
       "CREATE (d {uuid: $d, name: 'dave'}); UNWIND [1, 2] AS i CALL (i) { MATCH (d {uuid: $d}) "
       "SET d.k = i } IN TRANSACTIONS OF 1 ROWS",
       false,
       {alice, bob, ab},
       {alice, bob, "'dave' null null false", ab}},
      {"a MERGE in the chunk creates a node the script has created but not committed",
       "CREATE (d {uuid: $d, name: 'dave', x: 1}); UNWIND [1] AS i CALL (i) { MERGE (d {uuid: "
       "$d, name: 'dan', k: i}) } IN TRANSACTIONS OF 1 ROWS",
       false,
       {alice, bob, "'dan' 1 null false", ab},
       {alice, bob, "'dan' 1 null false", ab}},
      {"a MERGE in the chunk finds the node an earlier chunk created",
       "UNWIND [1, 2] AS i CALL (i) { MERGE (d {uuid: $d, name: 'dan', k: i}) } IN TRANSACTIONS "
       "OF 1 ROWS",
       false,
       {alice, bob, "'dan' 1 null false", ab},
       {alice, bob, "'dan' 1 null false", ab}},
      {"a node deleted before the chunk is set by it, and stays deleted with the script",
       "MATCH (a {uuid: $a}) DETACH DELETE a; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) "
       "SET a.k = i } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"'alice' 1 null false", bob, ab},
       {bob}},
      {"a label interned before the chunk is the chunk's to use",
       "MATCH (a {uuid: $a}) SET a:Fresh; UNWIND [1] AS i CALL (i) { MATCH (b {uuid: $b}) SET "
       "b:Fresh } IN TRANSACTIONS OF 1 ROWS",
       false,
       {alice, "'bob' null null true", ab},
       {"'alice' null null true", "'bob' null null true", ab}},
      {"a relationship the chunk creates to a node only the script holds is refused",
       "CREATE (d {uuid: $d, name: 'dave'}) WITH d CALL (d) { MATCH (a {uuid: $a}) CREATE "
       "(a)-[:R {uuid: $e, fact: 'ad'}]->(d) } IN TRANSACTIONS OF 1 ROWS",
       true,
       {alice, bob, ab},
       {alice, bob, ab}},
      {"a relationship deleted before the chunk still stands for its DELETE of the end",
       "MATCH ()-[r {uuid: $r}]->() DELETE r; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) "
       "DELETE a } IN TRANSACTIONS OF 1 ROWS",
       true,
       {alice, bob, ab},
       {alice, bob, ab}},
      {"a plain DELETE in the chunk of a node the script holds a relationship on is refused",
       "UNWIND [1] AS i CALL (i) { CREATE (d {uuid: $d, name: 'dave'}) } IN TRANSACTIONS OF 1 "
       "ROWS; MATCH (a {uuid: $a}), (d {uuid: $d}) CREATE (a)-[:R {uuid: $e, fact: 'ad'}]->(d); "
       "UNWIND [1] AS i CALL (i) { MATCH (d {uuid: $d}) DELETE d } IN TRANSACTIONS OF 1 ROWS",
       true,
       {alice, bob, dave, ab},
       {alice, bob, dave, ab}},
      {"a plain DELETE in the chunk of that node with the relationship passes",
       "UNWIND [1] AS i CALL (i) { CREATE (d {uuid: $d, name: 'dave'}) } IN TRANSACTIONS OF 1 "
       "ROWS; MATCH (a {uuid: $a}), (d {uuid: $d}) CREATE (a)-[e:R {uuid: $e, fact: 'ad'}]->(d) "
       "WITH e, d CALL (e, d) { DELETE e, d } IN TRANSACTIONS OF 1 ROWS",
       false,
       {alice, bob, ab},
       {alice, bob, ab}},
      {"a DETACH DELETE in the chunk of that node takes the relationship along",
       "UNWIND [1] AS i CALL (i) { CREATE (d {uuid: $d, name: 'dave'}) } IN TRANSACTIONS OF 1 "
       "ROWS; MATCH (a {uuid: $a}), (d {uuid: $d}) CREATE (a)-[:R {uuid: $e, fact: 'ad'}]->(d); "
       "UNWIND [1] AS i CALL (i) { MATCH (d {uuid: $d}) DETACH DELETE d } IN TRANSACTIONS OF 1 "
       "ROWS",
       false,
       {alice, bob, ab},
       {alice, bob, ab}},
      {"a relationship the chunk deletes with its end is not written back by the script",
       "MATCH ()-[r {uuid: $r}]->() SET r.fact = 'changed'; UNWIND [1] AS i CALL (i) { MATCH (a "
       "{uuid: $a}) DETACH DELETE a } IN TRANSACTIONS OF 1 ROWS",
       false,
       {bob},
       {bob}},
  });
}

// Chunked subqueries between other statements, two in one script, a chunk failing on its third
// row, MERGE over creates of earlier chunks and of the script: each script leaves what its
// statements would in order, a chunk having seen only what was committed before it, and a failing
// script leaves exactly what its chunks committed.
TEST_F(ChunkPending, ScriptsAroundChunks) {
  run_cases({
      {"two chunked subqueries, the second reading what the first committed",
       "UNWIND [1, 2, 3] AS i CALL (i) { MATCH (a {uuid: $a}) SET a.k = coalesce(a.k, 0) + i } IN "
       "TRANSACTIONS OF 2 ROWS; UNWIND [1, 2] AS i CALL (i) { MATCH (a {uuid: $a}) SET a.x = "
       "coalesce(a.x, 0) + a.k } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"'alice' 6 12 false", bob, ab},
       {"'alice' 6 12 false", bob, ab}},
      {"a chunk failing on its third row keeps the chunks before it",
       "UNWIND [1, 2, 0, 4] AS i CALL (i) { MATCH (a {uuid: $a}) SET a.k = coalesce(a.k, 0) + 10 "
       "/ i } IN TRANSACTIONS OF 2 ROWS",
       true,
       {"'alice' 15 null false", bob, ab},
       {"'alice' 15 null false", bob, ab}},
      {"a single chunk failing on its third row commits nothing",
       "UNWIND [1, 2, 0, 4] AS i CALL (i) { MATCH (a {uuid: $a}) SET a.k = coalesce(a.k, 0) + 10 "
       "/ i } IN TRANSACTIONS OF 4 ROWS",
       true,
       {alice, bob, ab},
       {alice, bob, ab}},
      {"a chunk failing on its third row after a statement's pending change",
       "MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1, 2, 0] AS i CALL (i) { MATCH (a {uuid: $a}) "
       "SET a.k = coalesce(a.k, 0) + 10 / i } IN TRANSACTIONS OF 2 ROWS",
       true,
       {"'alice' 15 null false", bob, ab},
       {"'alice' 15 null false", bob, ab}},
      {"a statement after the chunks reads what they committed",
       "UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET a.k = 7 } IN TRANSACTIONS OF 1 ROWS; "
       "MATCH (a {uuid: $a}) SET a.x = a.k + 1",
       false,
       {"'alice' 7 null false", bob, ab},
       {"'alice' 7 8 false", bob, ab}},
      {"MERGE in chunks over the script's pending create, then a later statement",
       "CREATE (d {uuid: $d, name: 'dave', x: 1}); UNWIND [1, 2] AS i CALL (i) { MERGE (d {uuid: "
       "$d, name: 'dan', k: i}) } IN TRANSACTIONS OF 1 ROWS; MATCH (d {uuid: $d}) SET d.x = 3",
       false,
       {alice, bob, "'dan' 1 null false", ab},
       {alice, bob, "'dan' 1 3 false", ab}},
      {"a second chunked subquery deletes what the first created",
       "UNWIND [1] AS i CALL (i) { CREATE (d {uuid: $d, name: 'dave'}) } IN TRANSACTIONS OF 1 "
       "ROWS; UNWIND [1] AS i CALL (i) { MATCH (d {uuid: $d}) DETACH DELETE d } IN TRANSACTIONS "
       "OF 1 ROWS",
       false,
       {alice, bob, ab},
       {alice, bob, ab}},
      {"the script's pending DETACH DELETE takes along the chunk's relationship",
       "MATCH (b {uuid: $b}) DETACH DELETE b; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}), (b "
       "{uuid: $b}) CREATE (a)-[:R {uuid: $e, fact: 'e'}]->(b) } IN TRANSACTIONS OF 1 ROWS",
       false,
       {alice, bob, ab, "'e' 'alice' 'bob'"},
       {alice}},
      {"a chunk's relationship between the script's later changes",
       "MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}), (b "
       "{uuid: $b}) CREATE (b)-[:R {uuid: $e, fact: 'e'}]->(a) } IN TRANSACTIONS OF 1 ROWS; MATCH "
       "(b {uuid: $b}) SET b.k = 2",
       false,
       {alice, bob, ab, "'e' 'bob' 'alice'"},
       {"'alice' null 1 false", "'bob' 2 null false", ab, "'e' 'bob' 'alice'"}},
  });
}

// A chunk's write to an element that exists only in the script's pending changes (bound into
// the chunk's rows, created or recreated before the chunk) is refused, as the chunk sees only
// committed state; the error says that the element is not committed yet and how to commit it,
// where it used to say the element no longer exists. Nothing is committed. An element the
// chunk itself deleted is gone for it, whatever the script holds.
TEST_F(ChunkPending, AWriteToAnElementOnlyTheScriptHoldsNamesTheCause) {
  const std::string uncommitted =
      " is not committed yet: a chunk of CALL { ... } IN TRANSACTIONS sees only committed state, "
      "not what this script wrote before it; commit the ";
  const std::string remedy =
      " first, in an earlier script or an earlier CALL { ... } IN TRANSACTIONS";
  struct Case {
    const char* script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CREATE (d:Entity {uuid: $d, name: 'dave'}) WITH d UNWIND [1, 2, 3] AS i CALL (d, i) { "
       "SET d.k = i } IN TRANSACTIONS OF 1 ROWS",
       "type error: SET target node" + uncommitted + "node" + remedy},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[e:R {uuid: $e, fact: 'e'}]->(b) WITH e "
       "CALL (e) { SET e.k = 1 } IN TRANSACTIONS OF 1 ROWS",
       "type error: SET target relationship" + uncommitted + "relationship" + remedy},
      {"CREATE (d:Entity {uuid: $d, name: 'dave'}) WITH d CALL (d) { MATCH (a {uuid: $a}) CREATE "
       "(a)-[:R {uuid: $e, fact: 'ad'}]->(d) } IN TRANSACTIONS OF 1 ROWS",
       "type error: CREATE endpoint 'd'" + uncommitted + "node" + remedy},
      {"CREATE (d:Entity {uuid: $d, name: 'dave'}) WITH d CALL (d) { MATCH (a {uuid: $a}) MERGE "
       "(a)-[:R {uuid: $e, fact: 'ad'}]->(d) } IN TRANSACTIONS OF 1 ROWS",
       "type error: MERGE edge endpoint 'd'" + uncommitted + "node" + remedy},
      {"CREATE (d:Entity {uuid: $d, name: 'dave'}) WITH d CALL (d) { CALL "
       "db.create.setNodeVectorProperty(d, 'name_embedding', [1]) } IN TRANSACTIONS OF 1 ROWS",
       "type error: setVectorProperty target 'd'" + uncommitted + "node" + remedy},
      {"MATCH (a {uuid: $a}) SET a.x = 1 WITH a CALL (a) { DETACH DELETE a SET a.k = 1 } IN "
       "TRANSACTIONS OF 1 ROWS",
       "type error: SET target node no longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const types::ValueMap p = next_run();
    const size_t before = batches().size();
    auto r = write(c.script, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(batches().size(), before);
    EXPECT_EQ(graph(p), (std::vector<std::string>{alice, bob, ab}));
  }
}

// A script retried under its request id after it failed past a chunk: the chunk's batch is
// answered from the deduplication row of its first run and applied once, and the script's own
// changes, read over what that run committed, go on top of it.
TEST_F(ChunkPending, ARetriedChunkIsAppliedOnce) {
  const std::string script =
      "MATCH (a {uuid: $a}) SET a.x = 5; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET a.k "
      "= coalesce(a.k, 0) + 1 } IN TRANSACTIONS OF 1 ROWS";
  const types::ValueMap p = next_run();
  ASSERT_FALSE(write(script + kFail, p, "retried"));
  auto retried = write(script, p, "retried");
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(graph(p), (std::vector<std::string>{"'alice' 1 5 false", "'bob' null null false",
                                                "'ab' 'alice' 'bob'"}));
}

// A chunk of a retried script interns a name its first run did not (the chunk reads what that run
// committed), and its batch is answered from the deduplication row: the name still goes with the
// script's next batch, which uses it.
TEST_F(ChunkPending, ANameARepeatedChunkInternedIsAnnouncedLater) {
  const std::string script =
      "UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET a.k = coalesce(a.k, 0) + 1, "
      "a:$('Run' + toString(a.k)) } IN TRANSACTIONS OF 1 ROWS; MATCH (a {uuid: $a}) SET a:Run2";
  const types::ValueMap p = next_run();
  ASSERT_FALSE(write(script + kFail, p, "renamed"));
  auto retried = write(script, p, "renamed");
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(rows("MATCH (a {uuid: $a}) RETURN a.k AS k, a:Run1 AS one, a:Run2 AS two", p),
            std::vector<std::string>{"1 true true"});
}

}  // namespace
}  // namespace kelvarin::exec

// What the chunks of CALL { ... } IN TRANSACTIONS leave in a real store next to the script around
// them: the graph after the script (and after a reopen) is the one the same statements would leave
// as one batch, but for what the chunks committed before a later statement failed; and no vector
// outlives its element. Each case runs over the same small graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "graph/read.h"
#include "storage/keys.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueMap;
using Strings = std::vector<std::string>;

// alice -KNOWS r1-> bob -LIKES r2-> carol, alice -LIKES r3-> carol; dave (d) and r4 are free.
constexpr const char* kSetup =
    "CREATE (a:Entity {uuid: $a, name: 'alice'})-[:KNOWS {uuid: $r1, fact: 'ab'}]->"
    "(b:Entity {uuid: $b, name: 'bob'})-[:LIKES {uuid: $r2, fact: 'bc'}]->"
    "(c:Topic {uuid: $c, name: 'carol'}), (a)-[:LIKES {uuid: $r3, fact: 'ac'}]->(c)";

const Strings kSetupNodes = {"'alice' null", "'bob' null", "'carol' null"};
const Strings kSetupEdges = {"'ab' 'alice' 'bob' null", "'ac' 'alice' 'carol' null",
                             "'bc' 'bob' 'carol' null"};

types::Uuid16 node_id(uint8_t i) { return testing::U(i, 0xA0); }
types::Uuid16 edge_id(uint8_t i) { return testing::U(i, 0xE0); }

class ChunkedCommits : public ::testing::Test, protected testing::EngineDir {
 protected:
  void SetUp() override { fresh(); }

  // A new engine over a new directory, holding the small graph.
  void fresh() {
    EngineDir::fresh();
    if (::testing::Test::HasFatalFailure()) return;
    auto s = run(kSetup);
    ASSERT_TRUE(s) << s.error().display();
  }

  EngineResult<ExecOutcome> run(const std::string& script) {
    ValueMap p;
    for (uint8_t i = 1; i <= 4; ++i) {
      p[std::string(1, static_cast<char>('a' + i - 1))] = Value(uuid_to_string(node_id(i)));
      p["r" + std::to_string(i)] = Value(uuid_to_string(edge_id(i)));
    }
    return engine_->execute_consistent(script, p, "", ReadConsistency::Leader, 0);
  }

  Strings lines(const std::string& query) {
    auto r = run(query);
    EXPECT_TRUE(r) << query << ": " << r.error().display();
    if (!r) return {"<error>"};
    Strings out = testing::texts(r->rows);
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings node_lines() { return lines("MATCH (n) RETURN n.name AS n, n.k AS k"); }
  Strings edge_lines() {
    return lines("MATCH (a)-[r]->(b) RETURN r.fact AS f, a.name AS a, b.name AS b, r.k AS k");
  }

  bool has_vector(uint32_t kind, const types::Uuid16& owner) {
    const storage::Store& store = *engine_->store();
    auto txn = store.begin();
    auto v = graph::read::get_optional(txn, store.cf(storage::Cf::v_vec),
                                       storage::keys::vec_key(engine_->shard(), kind, owner));
    EXPECT_TRUE(v) << v.error().display();
    return v && v->has_value();
  }
};

Strings sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

TEST_F(ChunkedCommits, GraphAfterTheScript) {
  struct Case {
    const char* script;
    // The script's error; none when it must succeed.
    const char* error;
    Strings nodes;
    Strings edges;
  };
  const char* kFails = "unsupported in read execution: CREATE node requires a uuid property in M1";
  const std::vector<Case> cases = {
      // An element bound before the subquery reads, in each chunk, what the chunks before it
      // committed, as it would were the rows one batch.
      {"MATCH (n {uuid: $a}) UNWIND [1, 2, 3] AS i CALL (n, i) { SET n.k = coalesce(n.k, 0) + 1 } "
       "IN TRANSACTIONS OF 1 ROWS",
       nullptr,
       {"'alice' 3", "'bob' null", "'carol' null"},
       kSetupEdges},
      {"UNWIND [1, 2, 3] AS i MATCH (n {uuid: $b}) CALL (n, i) { SET n.k = coalesce(n.k, 0) + 1 "
       "} IN TRANSACTIONS OF 2 ROWS",
       nullptr,
       {"'alice' null", "'bob' 3", "'carol' null"},
       kSetupEdges},
      {"MATCH ()-[r {uuid: $r1}]->() UNWIND [1, 2] AS i CALL (r, i) { SET r.k = coalesce(r.k, 0) "
       "+ 1 } IN TRANSACTIONS OF 1 ROWS",
       nullptr,
       kSetupNodes,
       {"'ab' 'alice' 'bob' 2", "'ac' 'alice' 'carol' null", "'bc' 'bob' 'carol' null"}},
      // A chunk's relationship or vector on a stored element does not commit the script's pending
      // change of that element: the script fails after the chunk, and the change goes with it.
      {"MATCH (a {uuid: $a}) SET a.k = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}), "
       "(b {uuid: $b}) CREATE (a)-[:KNOWS {uuid: $r4, fact: 'r4'}]->(b) } IN TRANSACTIONS OF 1 "
       "ROWS; CREATE (x {name: 'none'})",
       kFails,
       kSetupNodes,
       {"'ab' 'alice' 'bob' null", "'ac' 'alice' 'carol' null", "'bc' 'bob' 'carol' null",
        "'r4' 'alice' 'bob' null"}},
      {"MATCH (a {uuid: $a}) SET a.k = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) CALL "
       "db.create.setNodeVectorProperty(a, 'name_embedding', [1]) } IN TRANSACTIONS OF 1 ROWS; "
       "CREATE (x {name: 'none'})",
       kFails, kSetupNodes, kSetupEdges},
      {"MATCH ()-[r {uuid: $r1}]->() SET r.k = 1; UNWIND [1] AS i CALL (i) { MATCH ()-[r {uuid: "
       "$r1}]->() CALL db.create.setRelationshipVectorProperty(r, 'fact_embedding', [1]) } IN "
       "TRANSACTIONS OF 1 ROWS; CREATE (x {name: 'none'})",
       kFails, kSetupNodes, kSetupEdges},
      // A node only the script has staged is not there for the chunk, which commits no
      // relationship to it; the node goes with the failing script.
      {"CREATE (x {uuid: $d, name: 'dave'}); UNWIND [1] AS i CALL (i) { MATCH (x {uuid: $d}), "
       "(b {uuid: $b}) CREATE (x)-[:KNOWS {uuid: $r4, fact: 'db'}]->(b) } IN TRANSACTIONS OF 1 "
       "ROWS; CREATE (y {name: 'none'})",
       kFails, kSetupNodes, kSetupEdges},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fresh();
    auto r = run(c.script);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_EQ(node_lines(), sorted(c.nodes));
    EXPECT_EQ(edge_lines(), sorted(c.edges));
    reopen();
    EXPECT_EQ(node_lines(), sorted(c.nodes)) << "after a reopen";
    EXPECT_EQ(edge_lines(), sorted(c.edges)) << "after a reopen";
  }
}

// A vector the script set on a relationship goes when a chunk's DETACH DELETE of an endpoint takes
// the relationship along, as it goes when a later statement of the script does.
TEST_F(ChunkedCommits, RelationshipVectorsGoWithTheirRelationships) {
  struct Case {
    const char* script;
    uint8_t edge;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"MATCH ()-[r {uuid: $r1}]->() CALL db.create.setRelationshipVectorProperty(r, "
       "'fact_embedding', [1, 2]); UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $a}) DETACH DELETE "
       "n } IN TRANSACTIONS OF 1 ROWS",
       1, false},
      {"MATCH ()-[r {uuid: $r1}]->() CALL db.create.setRelationshipVectorProperty(r, "
       "'fact_embedding', [1, 2]); MATCH (n {uuid: $a}) DETACH DELETE n",
       1, false},
      {"MATCH ()-[r {uuid: $r2}]->() SET r.k = 1; MATCH ()-[r {uuid: $r1}]->() CALL "
       "db.create.setRelationshipVectorProperty(r, 'fact_embedding', [1]); UNWIND [1] AS i CALL "
       "(i) { MATCH (n {uuid: $b}) DETACH DELETE n } IN TRANSACTIONS OF 1 ROWS",
       1, false},
      {"MATCH ()-[r {uuid: $r3}]->() CALL db.create.setRelationshipVectorProperty(r, "
       "'fact_embedding', [1, 2]); UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $b}) DETACH DELETE "
       "n } IN TRANSACTIONS OF 1 ROWS",
       3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fresh();
    auto r = run(c.script);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(has_vector(1, edge_id(c.edge)), c.stored);
  }
}

}  // namespace
}  // namespace kelvarin::exec

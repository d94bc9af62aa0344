// Names and limits through the engine over a real store: a read of a name a WITH dropped is
// refused before anything runs, as the read of a name never bound is refused while running; a
// LIMIT that is no integer is refused with or without ORDER BY on every route; errors of the
// in-place scans name what the statement wrote; and `*` keeps the user's names that look like the
// planner's hidden ones.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::texts;
using testing::US;
using Strings = std::vector<std::string>;

// alice (age 3) -> bob (age 5) -> carol (age 4), all Entity; dave (age 9) is Episodic.
class ScopeRules : public testing::EngineWriteFixture {
 protected:
  void SetUp() override {
    EngineWriteFixture::SetUp();
    params_ = {{"a", types::Value(US(1))},        {"b", types::Value(US(2))},
               {"c", types::Value(US(3))},        {"d", types::Value(US(4))},
               {"r", types::Value(US(8))},        {"s", types::Value(US(9))},
               {"f", types::Value(1.5)},          {"t", types::Value(std::string("2"))},
               {"one", types::Value(int64_t{1})}, {"x", types::Value(US(5))},
               {"y", types::Value(US(6))},        {"e", types::Value(US(7))}};
    ok("CREATE (a:Entity {uuid: $a, name: 'alice', age: 3, created_at: 1000}), "
       "(b:Entity {uuid: $b, name: 'bob', age: 5, created_at: 2000}), "
       "(c:Entity {uuid: $c, name: 'carol', age: 4, created_at: 3000}), "
       "(d:Episodic {uuid: $d, name: 'dave', age: 9, created_at: 4000}), "
       "(a)-[:RELATES_TO {uuid: $r, fact: 'ab'}]->(b), (b)-[:RELATES_TO {uuid: $s, fact: "
       "'bc'}]->(c)");
    applied_ = batches().size();
  }

  size_t applied_ = 0;
};

// Each of these answered with the dropped value (or wrote through it) while the rows still
// carried it; a name no clause binds is refused the same way.
TEST_F(ScopeRules, NamesAWithDroppedAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* script;
    const char* error;
  };
  const std::vector<Case> refused = {
      {"MATCH (a) WITH a.name AS n RETURN a.uuid", "variable 'a' is not bound"},
      {"MATCH (a:Entity)-[r]->(b) WITH a RETURN r.fact", "variable 'r' is not bound"},
      {"MATCH (a) WITH a.name AS n UNWIND [1] AS x RETURN a", "variable 'a' is not bound"},
      {"MATCH (a:Entity) RETURN DISTINCT a.name AS n ORDER BY a.age", "variable 'a' is not bound"},
      {"MATCH (a:Entity) WITH DISTINCT a.name AS n WHERE a.age > 3 RETURN n",
       "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n MATCH (b) WHERE b.name = a.name RETURN n",
       "variable 'a' is not bound"},
      {"MATCH (a {uuid: $a}) WITH a.name AS n SET a.k = 2 RETURN n", "variable 'a' is not bound"},
      {"MATCH (a {uuid: $a}) WITH a.name AS n DETACH DELETE a", "variable 'a' is not bound"},
      {"MATCH (a {uuid: $a}) CALL () { SET a.k = 1 } IN TRANSACTIONS OF 1 ROWS",
       "variable 'a' is not bound"},
  };
  for (const auto& c : refused) {
    auto r = run(c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Plan) << c.script;
    EXPECT_EQ(r.error().display(), c.error) << c.script;
  }
  EXPECT_EQ(batches().size(), applied_);
  EXPECT_FALSE(stored_node(testing::U(1))->attributes().contains("k"));

  auto never = run("MATCH (a:Entity) RETURN x");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), EngineError::Kind::Plan);
  EXPECT_EQ(never.error().display(), "variable 'x' is not bound");
}

TEST_F(ScopeRules, NamesInScopeAfterAProjection) {
  const std::vector<std::pair<const char*, Strings>> cases = {
      // A plain projection: ORDER BY and WHERE still see what was in scope before it.
      {"MATCH (a:Entity) WITH a.name AS n ORDER BY a.age DESC RETURN n",
       {"'bob'", "'carol'", "'alice'"}},
      {"MATCH (a:Entity) WITH a.name AS n WHERE a.age > 3 RETURN n ORDER BY n",
       {"'bob'", "'carol'"}},
      // After DISTINCT or an aggregation a key may name what an item computed.
      {"MATCH (a:Entity) RETURN DISTINCT a.name AS n ORDER BY a.name DESC",
       {"'carol'", "'bob'", "'alice'"}},
      {"MATCH (a) RETURN labels(a)[0] AS l, count(*) AS c ORDER BY labels(a)[0] DESC",
       {"'Episodic' 1", "'Entity' 3"}},
      {"MATCH (a) RETURN a.age % 2, count(*) ORDER BY count(*) DESC, a.age % 2", {"1 3", "0 1"}},
      {"MATCH (a:Entity) RETURN a.name, sum(a.age) AS s ORDER BY a.name DESC LIMIT 2",
       {"'carol' 4", "'bob' 5"}},
      // A pattern binds a dropped name afresh, and an optional one that finds nothing leaves it
      // null rather than the dropped value.
      {"MATCH (a:Entity {name: 'alice'}) WITH a.name AS n MATCH (a {name: 'bob'}) RETURN n, a.name",
       {"'alice' 'bob'"}},
      {"MATCH (a:Entity {name: 'alice'}) WITH a.name AS n OPTIONAL MATCH (a:Nope) RETURN n, a",
       {"'alice' null"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(texts(ok(q).rows), want) << q;
}

// A write after a WITH names an element afresh when the WITH dropped that name: a CREATE makes
// a new node, and an edge is never made from or merged onto the node the name held before.
TEST_F(ScopeRules, WritesAfterAWithDoNotReuseDroppedNames) {
  auto created =
      ok("MATCH (a:Entity {name: 'alice'}) WITH 1 AS k "
         "CREATE (a:Entity {uuid: $x, name: 'carl'}) RETURN a.name, k");
  EXPECT_EQ(texts(created.rows), Strings{"'carl' 1"});
  ASSERT_TRUE(stored_node(testing::U(5)));
  EXPECT_EQ(stored_node(testing::U(1))->name(), "alice");

  const std::vector<std::pair<const char*, const char*>> refused = {
      {"MATCH (a:Entity {name: 'alice'}) WITH 1 AS k "
       "CREATE (a)-[:RELATES_TO {uuid: $e}]->(b:Entity {uuid: $y})",
       "unsupported in read execution: CREATE node requires a uuid property in M1"},
      {"MATCH (a:Entity {name: 'alice'}), (c:Entity {name: 'carol'}) WITH c "
       "MERGE (a)-[:RELATES_TO {uuid: $e}]->(c)",
       "type error: MERGE edge endpoint 'a' is not a bound node"},
      {"MATCH (c:Entity {name: 'carol'}) MERGE (a)-[:RELATES_TO {uuid: $e}]->(c)",
       "type error: MERGE edge endpoint 'a' is not a bound node"},
  };
  const size_t before = batches().size();
  for (const auto& [q, want] : refused) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().display(), want) << q;
  }
  EXPECT_EQ(batches().size(), before);
  EXPECT_EQ(texts(ok("MATCH (a:Entity {name: 'alice'})-[r]->(b) RETURN b.name").rows),
            Strings{"'bob'"});
}

// The LIMIT of an ORDER BY is planned into the sort: every route through it refuses what a
// LIMIT refuses, and keeps what a LIMIT keeps.
TEST_F(ScopeRules, LimitIsAnIntegerWithOrWithoutOrderBy) {
  const std::vector<std::string> shapes = {
      "MATCH (n:Entity) RETURN n.name LIMIT {}",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.age LIMIT {}",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT {}",
      "MATCH (n:Entity) WITH n ORDER BY n.age LIMIT {} RETURN n.name",
      "MATCH (n:Entity) RETURN n.name, count(*) AS c ORDER BY c LIMIT {}",
      "MATCH (n:Entity) RETURN DISTINCT n.name AS x ORDER BY x LIMIT {}",
      "MATCH (n:Entity) SET n.k = 1 RETURN n.name ORDER BY n.name LIMIT {}",
  };
  for (const auto& shape : shapes) {
    for (const char* bad : {"1.5", "'1'", "null", "$f", "$t"}) {
      const std::string q = fmt::format(fmt::runtime(shape), bad);
      auto r = run(q);
      ASSERT_FALSE(r) << q;
      EXPECT_EQ(r.error().display(), "type error: LIMIT expects an integer") << q;
    }
    for (const char* good : {"1", "$one"}) {
      const std::string q = fmt::format(fmt::runtime(shape), good);
      EXPECT_EQ(ok(q).rows.size(), 1u) << q;
    }
  }
}

// Statements whose one scan reads records in place (hidden bindings stand for the node's
// properties): their errors are those of the plain plan, naming what the statement wrote.
TEST_F(ScopeRules, InPlaceScanErrorsNameWhatTheStatementWrote) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"MATCH (n:Entity) RETURN {a: count(n.age)} AS m",
       "unsupported in read execution: aggregate expression shape: Map([(\"a\", FnCall { name: "
       "\"count\", args: [Property(Ident(\"n\"), \"age\")], distinct: false })])"},
      {"MATCH (n:Entity) WHERE n.age > 1 RETURN size(collect(n.name)) AS s",
       "unsupported in read execution: aggregate expression shape: FnCall { name: \"size\", args: "
       "[FnCall { name: \"collect\", args: [Property(Ident(\"n\"), \"name\")], distinct: false }], "
       "distinct: false }"},
      {"MATCH (n) RETURN n.name, [x IN collect(n.age) | x] AS l",
       "unsupported in read execution: aggregate expression shape: ListComprehension { var: "
       "\"x\", source: FnCall { name: \"collect\", args: [Property(Ident(\"n\"), \"age\")], "
       "distinct: false }, filter: None, map: Some(Ident(\"x\")) }"},
      {"MATCH (n:Entity) RETURN -n.name AS x",
       "type error: cannot negate Scalar(String(\"alice\"))"},
  };
  for (const auto& [q, want] : cases) {
    for (bool fast : {true, false}) {
      auto r = read(q, {}, {}, {}, AclScope::non_pack(), fast);
      ASSERT_FALSE(r) << q;
      EXPECT_EQ(r.error().display(), want) << q << (fast ? " (fast)" : " (plain)");
    }
  }
}

// `*` projects the user's own variables spelt like the planner's hidden names; the names the
// planner gives unnamed pattern elements stay out.
TEST_F(ScopeRules, StarKeepsUserNamesSpeltLikeHiddenOnes) {
  struct Case {
    const char* script;
    Strings columns;
    Strings rows;
  };
  const std::vector<Case> cases = {
      {"MATCH (__anon0:Entity {name: 'alice'}) RETURN *", {"__anon0"}, {"alice"}},
      {"MATCH (__anon0:Entity {name: 'alice'})-[]->(b)-[]->() RETURN *",
       {"__anon0", "b"},
       {"alice bob"}},
      {"MATCH (x {name: 'alice'})-[__anon3]->() WITH * RETURN *", {"x", "__anon3"}, {"alice ab"}},
      {"UNWIND [7] AS __anon1 MATCH (y:Entity {name: 'carol'})<-[]-() RETURN *",
       {"__anon1", "y"},
       {"7 carol"}},
  };
  for (const auto& c : cases) {
    auto o = ok(c.script);
    EXPECT_EQ(o.columns, c.columns) << c.script;
    EXPECT_EQ(texts(o.rows), c.rows) << c.script;
  }
}

}  // namespace
}  // namespace kelvarin::exec

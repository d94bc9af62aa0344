#include <gtest/gtest.h>

#include "exec/ops.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Rows = std::vector<std::string>;

// Five nodes: alice -> bob -> carol -> alice (RELATES_TO), ep -MENTIONS-> alice.
class FiveNodes : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    const std::vector<std::tuple<uint8_t, std::string, uint32_t, int64_t, int64_t>> nodes = {
        {1, "alice", 1, 1000, 30},
        {2, "bob", 1, 2000, 25},
        {3, "carol", 1, 3000, 35},
        {4, "ep", 2, 4000, 1},
        {5, "dave", 3, 5000, 40}};
    for (const auto& [id, name, label, created, age] : nodes) {
      auto r = node(id, name, label, created);
      set_attr(r.mutable_attributes(), "age", Value(age));
      add_node(r);
    }
    add_edge(edge(1, 1, 2, "ab"));
    add_edge(edge(2, 2, 3, "bc"));
    add_edge(edge(3, 3, 1, "ca"));
    add_edge(edge(4, 4, 1, "m", 2));
    reset_ctx();
  }
};

TEST_F(FiveNodes, ReadQueries) {
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH (n:Entity) RETURN n.name ORDER BY n.name", {"'alice'", "'bob'", "'carol'"}},
      {"MATCH (n:Entity) WHERE n.age > 26 RETURN n.name AS name ORDER BY name DESC",
       {"'carol'", "'alice'"}},
      {"MATCH (n) RETURN count(n)", {"5"}},
      {"MATCH (n:Entity) RETURN n.group_id, count(*)", {"'g' 3"}},
      {"MATCH (n) RETURN n.name ORDER BY n.created_at DESC LIMIT 2", {"'dave'", "'ep'"}},
      {"MATCH (n:Entity) RETURN n.name LIMIT 0", {}},
      {"UNWIND [1, 2, 3] AS x RETURN x * 2 AS y", {"2", "4", "6"}},
      {"UNWIND [] AS x RETURN x", {}},
      {"MATCH (a:Entity {name: 'alice'})-[r:RELATES_TO]->(b) RETURN b.name, r.fact",
       {"'bob' 'ab'"}},
      {"MATCH (a:Entity) OPTIONAL MATCH (a)<-[:MENTIONS]-(e) RETURN a.name, e.name "
       "ORDER BY a.name",
       {"'alice' 'ep'", "'bob' null", "'carol' null"}},
      {"MATCH (n:Entity) RETURN DISTINCT n.group_id", {"'g'"}},
      {"MATCH (n:Entity) WITH n ORDER BY n.age LIMIT 2 RETURN collect(n.name) AS names",
       {"['bob','alice']"}},
      {"MATCH (n:Entity) RETURN sum(n.age), min(n.age), max(n.name), avg(n.age)",
       {"90 25 'carol' 30"}},
      {"MATCH (n:Community) RETURN n.name, n.age", {"'dave' 40"}},
      {"MATCH (n:Entity|Episodic) RETURN count(*)", {"4"}},
      {"MATCH (n:Nope) RETURN n", {}},
      {"MATCH (a:Entity)-[:RELATES_TO]->(b)-[:RELATES_TO]->(c) RETURN a.name, c.name "
       "ORDER BY a.name",
       {"'alice' 'carol'", "'bob' 'alice'", "'carol' 'bob'"}},
      {"MATCH (a {name: 'bob'})-[]-(b) RETURN b.name ORDER BY b.name", {"'alice'", "'carol'"}},
      {"MATCH p = (a {name: 'alice'})-[:RELATES_TO]->(b)-[:RELATES_TO]->(c) RETURN p",
       {"alice-bob-carol"}},
      {"MATCH p = (a {name: 'alice'}) RETURN p", {"alice"}},
      {"MATCH p = (a) RETURN count(p)", {"5"}},
      {"MATCH (a {name: 'bob'}) MATCH p = (a:Entity) RETURN p", {"bob"}},
      {"MATCH (a:Entity) OPTIONAL MATCH p = (e:Episodic {uuid: a.uuid}) RETURN a.name, p "
       "ORDER BY a.name",
       {"'alice' null", "'bob' null", "'carol' null"}},
      {"CALL db.indexes() YIELD name AS ix RETURN ix LIMIT 2",
       {"'Entity_group_id'", "'Entity_name'"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(rows(q), want) << q;
}

TEST_F(FiveNodes, ErrorsEndTheRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH (n:Entity) RETURN n LIMIT 1.5", "type error: LIMIT expects an integer"},
      {"UNWIND 5 AS x RETURN x", "type error: UNWIND expects a list, got Scalar(Int(5))"},
      {"CALL db.nope() YIELD x RETURN x", "unknown procedure db.nope"},
      {"MATCH (n) WHERE n.uuid = 5 RETURN n", "'Scalar(Int(5))' is not a valid uuid"},
      // Columns under one name: the row would keep one of them and answer a column short.
      {"MATCH (n:Community) RETURN n.name, 1 + 1, 2 + 2",
       "unsupported in read execution: two result columns named expr: name them apart with AS"},
      {"MATCH (n:Entity) RETURN count(*), count(n.age)",
       "unsupported in read execution: two result columns named count: name them apart with AS"},
      {"MATCH (a:Entity)-[]->(b) RETURN count(b), count(DISTINCT b)",
       "unsupported in read execution: two result columns named count: name them apart with AS"},
      {"MATCH (n:Entity) RETURN n.age, min(n.age), max(n.name), n.age",
       "unsupported in read execution: two result columns named n.age: name them apart with AS"},
      {"MATCH (n:Entity) WITH n.age AS a, n.name AS a RETURN a",
       "unsupported in read execution: two result columns named a: name them apart with AS"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(error(q), want) << q;
}

// Without a projection the rows keep every binding; a projection narrows to its columns, with
// Null for a column the row lacks.
TEST_F(FiveNodes, OutputColumns) {
  auto r = read("MATCH (n:Community) RETURN n.name, 1 + 1, 2 + 2 AS four, $p",
                {{"p", Value(int64_t{7})}});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [n, v] : r->rows[0].bindings()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"n.name", "expr", "four", "$p"}));
  EXPECT_EQ(texts(r->rows), (Rows{"'dave' 2 4 7"}));
}

// The cycle a -> b -> c -> a: an unbounded walk from a ends at b, c and a, each path using every
// edge at most once; bounds 0..0 give the start node alone.
TEST_F(FiveNodes, VariableLengthExpansion) {
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH p = (a:Entity {name: 'alice'})-[*]->(x) RETURN x.name, p",
       {"'bob' alice-bob", "'carol' alice-bob-carol", "'alice' alice-bob-carol-alice"}},
      {"MATCH (a:Entity {name: 'alice'})-[*0..0]->(x) RETURN x.name", {"'alice'"}},
      {"MATCH (a:Entity {name: 'alice'})-[r*2]->(x) RETURN x.name, r", {"'carol' [ab,bc]"}},
      {"MATCH (a:Entity {name: 'alice'})-[*1..2]-(x) RETURN x.name",
       {"'bob'", "'carol'", "'ep'", "'carol'", "'bob'"}},
      {"MATCH (a:Entity {name: 'alice'})-[:NOPE*]->(x) RETURN x", {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(rows(q), want) << q;
}

// A named path is the whole pattern's, hop ranges after single hops included, and starts afresh in
// a later MATCH that names a path a WITH dropped.
TEST_F(FiveNodes, PathsOfSeveralHops) {
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH p = (a:Entity {name: 'alice'})-[:RELATES_TO]->(b)-[:RELATES_TO*1..2]->(c) "
       "RETURN p",
       {"alice-bob-carol", "alice-bob-carol-alice"}},
      {"MATCH p = (a:Entity {name: 'alice'})-[*1..1]->(b)-[*1..1]->(c)-[]->(d) RETURN p",
       {"alice-bob-carol-alice"}},
      {"MATCH p = (a:Entity {name: 'alice'})-[:RELATES_TO]->(b) WITH b "
       "MATCH p = (b)-[:RELATES_TO]->(c) RETURN p",
       {"bob-carol"}},
      {"MATCH p = (a:Entity {name: 'alice'})-[:RELATES_TO]->(b) WITH b "
       "MATCH p = (b)-[:RELATES_TO*1..1]->(c) RETURN p",
       {"bob-carol"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(rows(q), want) << q;
}

// Inline properties of a hop range hold for every relationship walked (a walk of none meets
// them), named or not.
TEST_F(FiveNodes, PropertiesOfAHopRange) {
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH (a:Entity {name: 'alice'})-[*1..3 {fact: 'ab'}]->(x) RETURN x.name", {"'bob'"}},
      {"MATCH (a:Entity {name: 'alice'})-[:RELATES_TO*0..2 {fact: 'bc'}]->(x) RETURN x.name",
       {"'alice'"}},
      {"MATCH (a:Entity {name: 'bob'})-[r*1..2 {fact: 'bc'}]->(x) RETURN x.name, r",
       {"'carol' [bc]"}},
      {"MATCH (a:Entity {name: 'alice'})-[*1..2 {fact: 'ab'}]->(x)-[s]->(y) RETURN y.name",
       {"'carol'"}},
      {"MATCH (a:Entity {name: 'alice'})-[*1..3 {fact: $none}]->(x) RETURN x.name", {}},
  };
  for (const auto& [q, want] : cases) {
    auto r = read(q, {{"none", Value()}});
    ASSERT_TRUE(r) << q << ": " << r.error().display();
    EXPECT_EQ(texts(r->rows), want) << q;
  }
}

// A name a WITH dropped is a new variable to a later OPTIONAL MATCH: where the pattern does not
// match it is null, not the value the row held before the WITH.
TEST_F(FiveNodes, OptionalMatchOfANameAWithDropped) {
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH (a:Entity {name: 'alice'}) WITH a.name AS n OPTIONAL MATCH (a:Community) "
       "WHERE a.age > 100 RETURN n, a.name",
       {"'alice' null"}},
      {"MATCH (a:Entity {name: 'alice'}) WITH a.name AS n OPTIONAL MATCH (a:Community) "
       "WHERE a.age > 100 RETURN n, count(a) AS c",
       {"'alice' 0"}},
      {"MATCH (a:Entity {name: 'alice'})-[r]->(b) WITH b.name AS n OPTIONAL MATCH "
       "(b:Community)-[r]->(c) RETURN n, b.name, r",
       {"'bob' null null"}},
      {"MATCH (a:Entity {name: 'alice'}) WITH a.name AS n OPTIONAL MATCH (a:Community) "
       "RETURN n, a.name",
       {"'alice' 'dave'"}},
      // A name still in scope is the pattern's to compare, never to null: it keeps its value when
      // the pattern finds nothing, wherever it stands in the pattern.
      {"MATCH (a:Entity {name: 'alice'}) OPTIONAL MATCH (b)-[:NOPE]->(a) RETURN a.name, b",
       {"'alice' null"}},
      {"MATCH (a:Entity {name: 'alice'}) OPTIONAL MATCH (a)-[:NOPE]->(b) RETURN a.name, b",
       {"'alice' null"}},
      {"MATCH (a:Entity {name: 'alice'})-[r]->(b) OPTIONAL MATCH (b)-[r]->(c) RETURN a.name, "
       "b.name, c",
       {"'alice' 'bob' null"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(rows(q), want) << q;
}

}  // namespace
}  // namespace kelvarin::exec

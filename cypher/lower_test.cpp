#include "cypher/lower.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cypher/parser.h"

namespace kelvarin::cypher {
namespace {

// The plans of a script in their text form, or the error that stopped it.
std::string lowered(std::string_view text) {
  auto statements = parse_script(text);
  if (!statements) return "parse error: " + statements.error().message;
  auto plans = lower(*statements);
  if (!plans) return "error: " + plans.error().display();
  std::string out;
  for (const auto& p : *plans) out += plan_text(p);
  return out;
}

struct Case {
  const char* query;
  const char* plan;
};

void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(lowered(c.query), c.plan) << c.query;
}

// Every clause shape of statement lowering.
TEST(LowerStatement, ClauseShapes) {
  run_table({
      {"RETURN 1", "error: RETURN has no preceding clause to read rows from"},
      {"WITH 1 AS x RETURN x", "error: WITH has no preceding clause to read rows from"},
      {"OPTIONAL MATCH (n) RETURN n",
       "error: OPTIONAL MATCH has no preceding clause to read rows from"},
      {"UNWIND [1, 2] AS x RETURN x",
       "Project [x]\n"
       "  Unwind [1, 2] AS x\n"},
      {"MATCH (n) UNWIND n.xs AS x RETURN x",
       "Project [x]\n"
       "  Unwind n.xs AS x\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN count(n)",
       "Aggregate group=[] aggs=[count=count(n)]\n"
       "  AllNodesScan n\n"},
      {"MATCH (n) RETURN count(DISTINCT n) AS c",
       "Aggregate group=[] aggs=[c=count(DISTINCT n) DISTINCT]\n"
       "  AllNodesScan n\n"},
      {"MATCH (n) RETURN n.name, count(n) AS c ORDER BY c DESC LIMIT 5",
       "Sort [c DESC] top_k=5\n"
       "  Aggregate group=[n.name] aggs=[c=count(n)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN sum(n.x) + 1, avg(n.y) * 2",
       "Aggregate group=[] aggs=[expr=(sum(n.x) + 1), expr_1=(avg(n.y) * 2)]\n"
       "  AllNodesScan n\n"},
      {"MATCH (n) RETURN COUNT(n)",
       "Project [COUNT(n)]\n"
       "  AllNodesScan n\n"},
      {"MATCH (n) RETURN DISTINCT n.x AS x ORDER BY x",
       "Sort [x ASC]\n"
       "  Project [n.x AS x] DISTINCT\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) WITH n, n.x AS x WHERE x > 1 RETURN x LIMIT 3",
       "Limit 3\n"
       "  Project [x]\n"
       "    Filter (x > 1)\n"
       "      Project [n, n.x AS x]\n"
       "        AllNodesScan n\n"},
      {"MATCH (n) OPTIONAL MATCH (n)-[:R]->(m) RETURN n, m",
       "Project [n, m]\n"
       "  Optional\n"
       "    AllNodesScan n\n"
       "    Expand (n)-[:R]->(m)\n"},
      {"MATCH (n) SET n.x = 1",
       "write\n"
       "Chain\n"
       "  AllNodesScan n\n"
       "  SetOps [AssignProp { target: Property(Ident(\"n\"), \"x\"), value: Literal(Int(1)) }]\n"},
      {"MATCH (n) DETACH DELETE n",
       "write\n"
       "Chain\n"
       "  AllNodesScan n\n"
       "  DeleteOps DETACH [n]\n"},
      {"CREATE (c {uuid: $w})",
       "write\n"
       "CreateOps [PathPattern { name: None, elements: [Node(NodePattern { var: Some(\"c\"), "
       "labels: [], label_disjunction: false, props: Some(Map([(\"uuid\", Param(\"w\"))])) })] "
       "}]\n"},
      {"MERGE (a:A)",
       "write\n"
       "MergeNode NodePattern { var: Some(\"a\"), labels: [\"A\"], label_disjunction: false, "
       "props: None }\n"},
      {"MERGE ()-[:T]->()",
       "write\n"
       "MergeEdge NodePattern { var: None, labels: [], label_disjunction: false, props: None } "
       "RelPattern { var: None, types: [\"T\"], direction: Out, var_length: None, props: None } "
       "NodePattern { var: None, labels: [], label_disjunction: false, props: None }\n"},
      {"MERGE (a)-[:T]->(b)-[:U]->(c)",
       "error: unsupported MERGE pattern shape: expected a single node or a single edge "
       "(node-rel-node), got 5 pattern elements"},
      {"CALL db.indexes() YIELD name AS n RETURN n",
       "Project [n]\n"
       "  ProcedureCall db.indexes() YIELD [name AS n]\n"},
      {"MATCH (n) CALL db.create.setNodeVectorProperty(n, 'name_embedding', $v) RETURN n",
       "write\n"
       "Project [n]\n"
       "  Chain\n"
       "    AllNodesScan n\n"
       "    SetVectorOp n.name_embedding = $v\n"},
      {"MATCH (n) CALL db.create.setNodeVectorProperty(n, $p, $v)",
       "Chain\n"
       "  AllNodesScan n\n"
       "  ProcedureCall db.create.setNodeVectorProperty(n, $p, $v) YIELD []\n"},
      {"MATCH (n) CALL (n) { MATCH (n)-[:R]->(m) DETACH DELETE m } IN TRANSACTIONS OF 10 ROWS",
       "write\n"
       "Chain\n"
       "  AllNodesScan n\n"
       "  ChunkedSubquery scope=[n] batch=10\n"
       "    Expand (n)-[:R]->(m)\n"
       "    DeleteOps DETACH [m]\n"},
      {"CALL () { UNWIND [1] AS x } IN TRANSACTIONS OF 10 ROWS",
       "error: clause not supported inside a chunked (CALL ... IN TRANSACTIONS) subquery body: "
       "Unwind { expr: List([Literal(Int(1))]), alias: \"x\" }"},
      {"MATCH (n) DROP INDEX idx",
       "Chain\n"
       "  AllNodesScan n\n"
       "  NoOp DROP INDEX idx\n"},
      {"CALL () { DROP INDEX i } IN TRANSACTIONS OF 1 ROWS",
       "ChunkedSubquery scope=[] batch=1\n"
       "  NoOp DROP INDEX i\n"},
      {"CREATE INDEX idx IF NOT EXISTS FOR (n:Entity) ON (n.name); "
       "CREATE FULLTEXT INDEX ft FOR (n:E) ON EACH [n.name]; DROP INDEX idx",
       "NoOp CREATE INDEX idx\n"
       "NoOp CREATE FULLTEXT INDEX ft\n"
       "NoOp DROP INDEX idx\n"},
      // A procedure's yielded variable restated with conditions filters the rows, no scan.
      {"CALL db.index.fulltext.queryNodes($i, $q) YIELD node, score "
       "MATCH (node:Entity) WHERE node.group_id = $g RETURN node, score",
       "Project [node, score]\n"
       "  Filter ((node.group_id = $g) AND node:Entity)\n"
       "    ProcedureCall db.index.fulltext.queryNodes($i, $q) YIELD [node, score]\n"},
  });
}

TEST(LowerStatement, NoClausesIsAnEmptyStatement) {
  auto plan = lower_statement(Statement{Statement::Query{}});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(), "a statement must have at least one clause");
}

TEST(LowerStatement, LaterStatementsAreNotLoweredAfterAnError) {
  EXPECT_EQ(lowered("MATCH (n) RETURN n; RETURN 1; MERGE ()"),
            "error: RETURN has no preceding clause to read rows from");
}

TEST(LowerStatement, QueryIsWrite) {
  struct W {
    const char* text;
    bool write;
  };
  for (const auto& c : std::vector<W>{
           {"MATCH (n) SET n.x = 1", true},
           {"CALL () { CREATE (m) } IN TRANSACTIONS OF 10 ROWS", true},
           {"MATCH (n) RETURN n; MERGE (m:A)", true},
           {"MATCH (n", true},
           {"MATCH (n) RETURN n", false},
           {"CREATE INDEX idx FOR (n:Entity) ON (n.name)", false},
           // The vector-setting procedures store vectors, whatever shape their arguments take.
           {"MATCH (n) CALL db.create.setNodeVectorProperty(n, 'name_embedding', $v)", true},
           {"MATCH (n) CALL db.create.setNodeVectorProperty(n, $p, $v)", true},
           {"MATCH ()-[r]->() CALL db.create.setRelationshipVectorProperty(r, 'fact_embedding', "
            "$v)",
            true},
           {"UNWIND $rows AS row CALL { MATCH (n {uuid: row.id}) CALL "
            "db.create.setNodeVectorProperty(n, 'name_embedding', row.v) } IN TRANSACTIONS OF 10 "
            "ROWS",
            true},
           {"CALL db.index.fulltext.queryNodes('idx', 'q') YIELD node RETURN node", false},
       }) {
    EXPECT_EQ(query_is_write(c.text), c.write) << c.text;
  }
}

// Every access path of a leading node, hops, composition and the errors of match lowering.
TEST(LowerMatch, AccessPaths) {
  run_table({
      {"MATCH (n:Entity {name: $a}) WHERE n.group_id = $g RETURN n",
       "Project [n]\n"
       "  Filter (n.group_id = $g)\n"
       "    RangeIndexScan n Entity#2 = $a\n"},
      {"MATCH (n:Episodic) WHERE n.valid_at = $t RETURN n",
       "Project [n]\n"
       "  RangeIndexScan n Episodic#13 = $t\n"},
      {"MATCH (n) WHERE n.uuid = $id AND n.x > 1 RETURN n",
       "Project [n]\n"
       "  Filter (n.x > 1)\n"
       "    UuidSeek n [] uuid=$id\n"},
      {"MATCH (n:Saga {uuid: $id, name: $s}) RETURN n",
       "Project [n]\n"
       "  Filter (n.name = $s)\n"
       "    UuidSeek n [Saga] uuid=$id\n"},
      {"MATCH (n) WHERE $id = n.uuid RETURN n",
       "Project [n]\n"
       "  Filter ($id = n.uuid)\n"
       "    AllNodesScan n\n"},
      {"MATCH (n:Entity|Saga) WHERE n.name = 'x' RETURN n",
       "Project [n]\n"
       "  Filter (n.name = 'x')\n"
       "    LabelScan n [Entity, Saga]\n"},
      {"MATCH (n:Thing) WHERE n.name = 'x' RETURN n",
       "Project [n]\n"
       "  Filter (n.name = 'x')\n"
       "    LabelScan n [Thing]\n"},
      // A WHERE equality on a later pattern's leading node is consumed there.
      {"MATCH (a), (b:Entity) WHERE b.name = $n RETURN a, b",
       "Project [a, b]\n"
       "  Chain\n"
       "    AllNodesScan a\n"
       "    RangeIndexScan b Entity#2 = $n\n"},
      // A seek's value is evaluated before the row holds the node or the names the MATCH binds
      // after it: an equality that reads one of them stays in the filter.
      {"MATCH (n:Entity), (m:Entity) WHERE n.name = m.name RETURN n",
       "Project [n]\n"
       "  Filter (n.name = m.name)\n"
       "    Chain\n"
       "      LabelScan n [Entity]\n"
       "      LabelScan m [Entity]\n"},
      {"MATCH (n:Entity) WHERE n.name = n.summary RETURN n",
       "Project [n]\n"
       "  Filter (n.name = n.summary)\n"
       "    LabelScan n [Entity]\n"},
      {"MATCH (n)-[]->(m) WHERE n.uuid = m.ref RETURN n",
       "Project [n]\n"
       "  Filter (n.uuid = m.ref)\n"
       "    Chain\n"
       "      AllNodesScan n\n"
       "      Expand (n)-[]->(m)\n"},
      {"MATCH (m:Entity), (n:Entity) WHERE n.name = m.name RETURN n",
       "Project [n]\n"
       "  Chain\n"
       "    LabelScan m [Entity]\n"
       "    RangeIndexScan n Entity#2 = m.name\n"},
      {"MATCH (a)-[]->(b), (b)-[]->(c) RETURN c",
       "Project [c]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[__anon0]->(b)\n"
       "    Expand (b)-[]->(c) distinct_from=[__anon0]\n"},
      {"MATCH p = (a)-[:T]->(b)-[:U*2]->(c) RETURN p",
       "Project [p]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[__anon0:T]->(b) path=p\n"
       "    Expand (b)-[:U*2..2]->(c) path=p distinct_from=[__anon0]\n"},
      {"MATCH (a:A)-[:T|U]->(b:B {x: 1})<-[r {w: 2}]-(c) WHERE a.y = 2 RETURN c",
       "Project [c]\n"
       "  Filter ((((a.y = 2) AND b:B) AND (b.x = 1)) AND (r.w = 2))\n"
       "    Chain\n"
       "      Chain\n"
       "        LabelScan a [A]\n"
       "        Expand (a)-[__anon0:T|U]->(b)\n"
       "      Expand (b)<-[r]-(c) distinct_from=[__anon0]\n"},
      {"MATCH (a)-[]->(:A|B) RETURN a",
       "Project [a]\n"
       "  Filter (__anon0:A OR __anon0:B)\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[]->(__anon0)\n"},
      {"MATCH (a) MATCH (a) RETURN a",
       "error: restating bound variable 'a' in a single-node pattern is not supported in M1"},
      // Edge uuid seek, and the general path for a hop range.
      {"MATCH (a)-[r:RELATES_TO {uuid: $u, weight: 1}]->(b:Entity) RETURN a, r, b",
       "Project [a, r, b]\n"
       "  Filter ((r.weight = 1) AND b:Entity)\n"
       "    EdgeUuidSeek edge=r [RELATES_TO] uuid=$u src=a dst=b\n"},
      {"MATCH (a)-[r:RELATES_TO*1..2 {uuid: $u}]->(b:Entity) RETURN a",
       "Project [a]\n"
       "  Filter ((size([__anon0 IN r WHERE (__anon0.uuid = $u)]) = size(r)) AND b:Entity)\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[r:RELATES_TO*1..2]->(b)\n"},
  });
}

TEST(LowerMatch, RelationshipsOfOneMatchAreDistinct) {
  run_table({
      // A single relationship has nothing to differ from: no name, no list.
      {"MATCH (a)-[]->(b) RETURN b",
       "Project [b]\n"
       "  Chain\n"
       "    AllNodesScan a\n"
       "    Expand (a)-[]->(b)\n"},
      // The counted two hops: the first hop's hidden name is listed on the second, and the
      // count still reads only what the last hop binds.
      {"MATCH (a {uuid: $p})-[:RELATES_TO]->()-[:RELATES_TO]->(c) RETURN count(c)",
       "Aggregate group=[] aggs=[count=count(c)]\n"
       "  Chain\n"
       "    Chain\n"
       "      UuidSeek a [] uuid=$p\n"
       "      Expand (a)-[__anon1:RELATES_TO]->(__anon0)\n"
       "    Expand (__anon0)-[:RELATES_TO]->(c) distinct_from=[__anon1]\n"},
      // Each hop lists every relationship before it; the last stays unnamed.
      {"MATCH (a)-[r]->(b)-[]->(c)-[]->(d) RETURN d",
       "Project [d]\n"
       "  Chain\n"
       "    Chain\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[r]->(b)\n"
       "      Expand (b)-[__anon0]->(c) distinct_from=[r]\n"
       "    Expand (c)-[]->(d) distinct_from=[r, __anon0]\n"},
      // A variable-length relationship is listed and lists the ones before it.
      {"MATCH (a)-[]->(b)-[*1..2]->(c)-[s]->(d) RETURN d",
       "Project [d]\n"
       "  Chain\n"
       "    Chain\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[__anon0]->(b)\n"
       "      Expand (b)-[__anon1*1..2]->(c) distinct_from=[__anon0]\n"
       "    Expand (c)-[s]->(d) distinct_from=[__anon0, __anon1]\n"},
      // Comma-separated parts are one pattern.
      {"MATCH (a)-[r]->(b), (c)-[]->(d) RETURN d",
       "Project [d]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[r]->(b)\n"
       "    Chain\n"
       "      AllNodesScan c\n"
       "      Expand (c)-[]->(d) distinct_from=[r]\n"},
      // Separate clauses are separate patterns, an OPTIONAL MATCH too.
      {"MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) OPTIONAL MATCH (c)-[t]->(d)-[]->(e) RETURN e",
       "Project [e]\n"
       "  Optional\n"
       "    Chain\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[r]->(b)\n"
       "      Expand (b)-[s]->(c)\n"
       "    Chain\n"
       "      Expand (c)-[t]->(d)\n"
       "      Expand (d)-[]->(e) distinct_from=[t]\n"},
      // A relationship bound by an earlier clause is listed by the name this MATCH binds it to.
      {"MATCH (a)-[r]->(b) MATCH (a)-[r]->(b)-[s]->(c) RETURN c",
       "Project [c]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[r]->(b)\n"
       "    Filter ((__anon0 = r) AND (__anon1 = b))\n"
       "      Chain\n"
       "        Expand (a)-[__anon0]->(__anon1)\n"
       "        Expand (b)-[s]->(c) distinct_from=[__anon0]\n"},
      // An edge seek first is named for the later parts; after another part it takes the
      // general path.
      {"MATCH ()-[{uuid: $u}]->(b), (b)-[]->(c) RETURN c",
       "Project [c]\n"
       "  Chain\n"
       "    EdgeUuidSeek edge=__anon0 [] uuid=$u src=_ dst=b\n"
       "    Expand (b)-[]->(c) distinct_from=[__anon0]\n"},
      {"MATCH (a)-[r]->(b), ()-[{uuid: $u}]->(c) RETURN c",
       "Project [c]\n"
       "  Filter (__anon1.uuid = $u)\n"
       "    Chain\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[r]->(b)\n"
       "      Chain\n"
       "        AllNodesScan __anon0\n"
       "        Expand (__anon0)-[__anon1]->(c) distinct_from=[r]\n"},
      // The hidden names never reach RETURN *.
      {"MATCH (a)-[]->(b)-[]->(c) RETURN *",
       "Project [a, b, c]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[__anon0]->(b)\n"
       "    Expand (b)-[]->(c) distinct_from=[__anon0]\n"},
  });
}

TEST(LowerMatch, AnonymousNamesCountAcrossTheStatement) {
  EXPECT_EQ(lowered("MATCH ()-[]->() MATCH (a) CALL (a) { MATCH (a)-[]->() DELETE a } IN "
                    "TRANSACTIONS OF 1 ROWS"),
            "write\n"
            "Chain\n"
            "  Chain\n"
            "    Chain\n"
            "      AllNodesScan __anon0\n"
            "      Expand (__anon0)-[]->(__anon1)\n"
            "    AllNodesScan a\n"
            "  ChunkedSubquery scope=[a] batch=1\n"
            "    Expand (a)-[]->(__anon2)\n"
            "    DeleteOps [a]\n");
}

TEST(LowerMatch, MalformedPatterns) {
  using K = PlanError::Kind;
  LowerCtx ctx;
  EXPECT_EQ(lower_match({}, std::nullopt, ctx).error().kind, K::EmptyPattern);
  EXPECT_EQ(lower_match({PathPattern{}}, std::nullopt, ctx).error().kind, K::EmptyPattern);
  NodePattern n;
  n.var = "a";
  RelPattern r;
  EXPECT_EQ(lower_match({PathPattern{std::nullopt, {r, n}}}, std::nullopt, ctx).error().kind,
            K::PatternMustStartWithNode);
  EXPECT_EQ(lower_match({PathPattern{std::nullopt, {n, r}}}, std::nullopt, ctx).error().kind,
            K::PatternNotAlternating);
  EXPECT_EQ(lower_match({PathPattern{std::nullopt, {n, n, n}}}, std::nullopt, ctx).error().kind,
            K::PatternNotAlternating);
  EXPECT_EQ(lower_merge({r}).error().kind, K::PatternMustStartWithNode);
  EXPECT_EQ(lower_merge({n, n, n}).error().kind, K::PatternNotAlternating);
  EXPECT_EQ(lower_merge({}).error().display(),
            "unsupported MERGE pattern shape: expected a single node or a single edge "
            "(node-rel-node), got 0 pattern elements");
}

TEST(LowerMatch, ExpressionRoutines) {
  auto expr = [](std::string_view text) {
    auto st = parse_script(std::string("RETURN ") + std::string(text));
    return std::get<Clause::Return>(st->at(0).as<Statement::Query>()->clauses[0].v).items[0].expr;
  };
  std::vector<std::string> leaves;
  for (const auto& e : split_and(expr("a AND (b OR c) AND d AND e"))) {
    leaves.push_back(expr_text(e));
  }
  EXPECT_EQ(leaves, (std::vector<std::string>{"a", "(b OR c)", "d", "e"}));
  EXPECT_EQ(expr_text(*rebuild_and({ident("x"), ident("y"), ident("z")})), "((x AND y) AND z)");
  EXPECT_FALSE(rebuild_and({}));
  EXPECT_EQ(equality_parts(expr("n.k = 1 + 2"), "n")->first, "k");
  EXPECT_FALSE(equality_parts(expr("m.k = 1"), "n"));
  EXPECT_FALSE(equality_parts(expr("n.k < 1"), "n"));
  EXPECT_TRUE(props_to_conjuncts("n", expr("$p")).empty());
  EXPECT_EQ(node_index_id("created_at", "Saga"), 12);
  EXPECT_FALSE(node_index_id("Name", "Entity"));
}

// ---- Faults mended ----

// Variables already in the row, however they got there, are never rebound by a scan.
TEST(LowerFaults, VariablesBoundByYieldUnwindAndWithAreBound) {
  run_table({
      {"CALL db.index.fulltext.queryNodes($i, $q) YIELD node, score "
       "MATCH (node)-[:R]->(m) RETURN m",
       "Project [m]\n"
       "  Chain\n"
       "    ProcedureCall db.index.fulltext.queryNodes($i, $q) YIELD [node, score]\n"
       "    Expand (node)-[:R]->(m)\n"},
      // A path named over a yielded node binds the path.
      {"CALL db.index.fulltext.queryNodes($i, $q) YIELD node MATCH p = (node:E) RETURN p",
       "Project [p]\n"
       "  Chain\n"
       "    ProcedureCall db.index.fulltext.queryNodes($i, $q) YIELD [node]\n"
       "    Filter node:E\n"
       "      Expand (node)-[*0..0]->(__anon0) path=p\n"},
      {"CALL db.index.fulltext.queryNodes($i, $q) YIELD node AS x MATCH (x)-[:R]->(m) RETURN m",
       "Project [m]\n"
       "  Chain\n"
       "    ProcedureCall db.index.fulltext.queryNodes($i, $q) YIELD [node AS x]\n"
       "    Expand (x)-[:R]->(m)\n"},
      {"UNWIND $nodes AS n MATCH (n)-[:R]->(m) RETURN m",
       "Project [m]\n"
       "  Chain\n"
       "    Unwind $nodes AS n\n"
       "    Expand (n)-[:R]->(m)\n"},
      {"MATCH (a) WITH a AS x MATCH (x)-[:R]->(m) RETURN m",
       "Project [m]\n"
       "  Chain\n"
       "    Project [a AS x]\n"
       "      AllNodesScan a\n"
       "    Expand (x)-[:R]->(m)\n"},
      {"UNWIND $nodes AS n MATCH (n)",
       "error: restating bound variable 'n' in a single-node pattern is not supported in M1"},
      // A variable the WITH did not keep is no longer in the row: a new MATCH binds it afresh.
      {"MATCH (a) WITH 1 AS k MATCH (a) RETURN a, k",
       "Project [a, k]\n"
       "  Chain\n"
       "    Project [1 AS k]\n"
       "      AllNodesScan a\n"
       "    AllNodesScan a\n"},
      // A hop's end node or relationship already bound is compared, not overwritten.
      {"MATCH (a), (b) MATCH (a)-[:KNOWS]->(b) RETURN a, b",
       "Project [a, b]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      AllNodesScan b\n"
       "    Filter (__anon0 = b)\n"
       "      Expand (a)-[:KNOWS]->(__anon0)\n"},
      // Inside OPTIONAL MATCH too: a missing match leaves b as it was.
      {"MATCH (a), (b) OPTIONAL MATCH (a)-[:R]->(b) RETURN a, b",
       "Project [a, b]\n"
       "  Optional\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      AllNodesScan b\n"
       "    Filter (__anon0 = b)\n"
       "      Expand (a)-[:R]->(__anon0)\n"},
      {"MATCH (a)-[:T]->(a) RETURN a",
       "Project [a]\n"
       "  Filter (__anon0 = a)\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[:T]->(__anon0)\n"},
      {"MATCH (a)-[r]->(b) MATCH (c)-[r]->(d) RETURN c",
       "Project [c]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[r]->(b)\n"
       "    Filter (__anon0 = r)\n"
       "      Chain\n"
       "        AllNodesScan c\n"
       "        Expand (c)-[__anon0]->(d)\n"},
  });
}

TEST(LowerFaults, EdgeUuidSeek) {
  run_table({
      // The arrow decides which end is the edge's source.
      {"MATCH (a)<-[r:T {uuid: $u}]-(b) RETURN a, b",
       "Project [a, b]\n"
       "  EdgeUuidSeek edge=r [T] uuid=$u src=b dst=a\n"},
      {"MATCH (a)-[r:T {uuid: $u}]->(b) RETURN a, b",
       "Project [a, b]\n"
       "  EdgeUuidSeek edge=r [T] uuid=$u src=a dst=b\n"},
      // Undirected, it matches the edge both ways round: the general path gives both rows.
      {"MATCH (a)-[r:T {uuid: $u}]-(b) RETURN a, b",
       "Project [a, b]\n"
       "  Filter (r.uuid = $u)\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[r:T]-(b)\n"},
      // A uuid that reads an end node of the pattern is read once the row holds it.
      {"MATCH (a)-[r:T {uuid: b.ref}]->(b) RETURN a",
       "Project [a]\n"
       "  Filter (r.uuid = b.ref)\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[r:T]->(b)\n"},
      {"MATCH (a:Entity {uuid: $x}) MATCH (a)-[r:T {uuid: a.ref}]->(b) RETURN a, b",
       "Project [a, b]\n"
       "  Chain\n"
       "    UuidSeek a [Entity] uuid=$x\n"
       "    Filter (__anon0 = a)\n"
       "      EdgeUuidSeek edge=r [T] uuid=a.ref src=__anon0 dst=b\n"},
      // An endpoint bound earlier is checked, not overwritten.
      {"MATCH (a:Entity {uuid: $x}) MATCH (a)-[r:T {uuid: $u}]->(b) RETURN a, b",
       "Project [a, b]\n"
       "  Chain\n"
       "    UuidSeek a [Entity] uuid=$x\n"
       "    Filter (__anon0 = a)\n"
       "      EdgeUuidSeek edge=r [T] uuid=$u src=__anon0 dst=b\n"},
      {"MATCH (b:Entity {uuid: $x}) MATCH (a)<-[:T {uuid: $u}]-(b) RETURN a",
       "Project [a]\n"
       "  Chain\n"
       "    UuidSeek b [Entity] uuid=$x\n"
       "    Filter (__anon0 = b)\n"
       "      EdgeUuidSeek edge=_ [T] uuid=$u src=__anon0 dst=a\n"},
      {"MATCH (a)-[r:T {uuid: $u}]->(a) RETURN a",
       "Project [a]\n"
       "  Filter (__anon0 = a)\n"
       "    EdgeUuidSeek edge=r [T] uuid=$u src=a dst=__anon0\n"},
      // Unnamed end nodes keep their labels and properties; an unnamed relationship's other
      // properties are conditions.
      {"MATCH (:Entity)-[:T {uuid: $u, w: 2}]->(:Saga {name: 's'}) RETURN 1",
       "Project [1]\n"
       "  Filter ((((__anon1.w = 2) AND __anon0:Entity) AND __anon2:Saga) AND "
       "(__anon2.name = 's'))\n"
       "    EdgeUuidSeek edge=__anon1 [T] uuid=$u src=__anon0 dst=__anon2\n"},
      {"MATCH ()-[:T {uuid: $u}]->() RETURN 1",
       "Project [1]\n"
       "  EdgeUuidSeek edge=_ [T] uuid=$u src=_ dst=_\n"},
      // The same for a relationship on the general path.
      {"MATCH (a)-[:T {w: 1}]->(b) RETURN a",
       "Project [a]\n"
       "  Filter (__anon0.w = 1)\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[__anon0:T]->(b)\n"},
      // A named path needs the hop that binds it.
      {"MATCH p = (a)-[r:T {uuid: $u}]->(b) RETURN p",
       "Project [p]\n"
       "  Filter (r.uuid = $u)\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[r:T]->(b) path=p\n"},
  });
}

TEST(LowerFaults, StarProjectsEveryNamedVariableInBindingOrder) {
  run_table({
      {"MATCH (a:A)-[:T]->(b)<-[r]-(c) RETURN *",
       "Project [a, b, r, c]\n"
       "  Chain\n"
       "    Chain\n"
       "      LabelScan a [A]\n"
       "      Expand (a)-[__anon0:T]->(b)\n"
       "    Expand (b)<-[r]-(c) distinct_from=[__anon0]\n"},
      {"MATCH (n)-[r]->(m) WITH n, m.x AS x RETURN *",
       "Project [n, x]\n"
       "  Project [n, m.x AS x]\n"
       "    Chain\n"
       "      AllNodesScan n\n"
       "      Expand (n)-[r]->(m)\n"},
      {"UNWIND [1] AS x WITH *, 2 AS y RETURN *, x + y AS z",
       "Project [x, y, (x + y) AS z]\n"
       "  Project [x, 2 AS y]\n"
       "    Unwind [1] AS x\n"},
      {"CALL db.indexes() YIELD name, type AS t MATCH p = (a)-[]->() RETURN *",
       "Project [name, t, a, p]\n"
       "  Chain\n"
       "    ProcedureCall db.indexes() YIELD [name, type AS t]\n"
       "    Chain\n"
       "      AllNodesScan a\n"
       "      Expand (a)-[]->(__anon0) path=p\n"},
      {"CREATE (a)-[r:T]->(b) RETURN *",
       "write\n"
       "Project [a, r, b]\n"
       "  CreateOps [PathPattern { name: None, elements: [Node(NodePattern { var: Some(\"a\"), "
       "labels: [], label_disjunction: false, props: None }), Rel(RelPattern { var: Some(\"r\"), "
       "types: [\"T\"], direction: Out, var_length: None, props: None }), Node(NodePattern { var: "
       "Some(\"b\"), labels: [], label_disjunction: false, props: None })] }]\n"},
      {"MATCH (n) RETURN count(*)",
       "Aggregate group=[] aggs=[count=count(*)]\n"
       "  AllNodesScan n\n"},
      // A chunked subquery's own variables stay inside it.
      {"MATCH (n) CALL (n) { MATCH (n)-[r]->(m) SET m.x = 1 } IN TRANSACTIONS OF 5 ROWS "
       "RETURN *",
       "write\n"
       "Project [n]\n"
       "  Chain\n"
       "    AllNodesScan n\n"
       "    ChunkedSubquery scope=[n] batch=5\n"
       "      Expand (n)-[r]->(m)\n"
       "      SetOps [AssignProp { target: Property(Ident(\"m\"), \"x\"), value: Literal(Int(1)) "
       "}]\n"},
  });
}

// A name bound to a node, a relationship, a list of relationships or a path stands for that in
// every later pattern; in a place of another kind it could never match, so it is refused, also
// when a projection passed it on under an alias.
TEST(LowerFaults, PatternNamesKeepTheirKind) {
  run_table({
      {"MATCH (a)-[a]->(b) RETURN a",
       "error: variable 'a' is bound to a node and cannot stand for a relationship"},
      {"MATCH (r)-[r]->(b) RETURN r",
       "error: variable 'r' is bound to a node and cannot stand for a relationship"},
      {"MATCH (a)-[r]->(r) RETURN r",
       "error: variable 'r' is bound to a relationship and cannot stand for a node"},
      {"MATCH (a) MATCH (b)-[a]->(c) RETURN a",
       "error: variable 'a' is bound to a node and cannot stand for a relationship"},
      {"MATCH (n) WITH n AS x MATCH (a)-[x]->(b) RETURN x",
       "error: variable 'x' is bound to a node and cannot stand for a relationship"},
      {"MATCH (a)-[r]->(b) WITH r MATCH (r)-[]->(c) RETURN c",
       "error: variable 'r' is bound to a relationship and cannot stand for a node"},
      {"MATCH (a)-[r]->(b) WITH r MATCH (r) RETURN r",
       "error: variable 'r' is bound to a relationship and cannot stand for a node"},
      {"MATCH (a)-[r*1..2]->(b) MATCH (c)-[r]->(d) RETURN r",
       "error: variable 'r' is bound to a list of relationships and cannot stand for a "
       "relationship"},
      {"MATCH (a)-[r]->(b) MATCH (c)-[r*1..2]->(d) RETURN r",
       "error: variable 'r' is bound to a relationship and cannot stand for a list of "
       "relationships"},
      {"MATCH p = (a)-[]->(b) MATCH (p)-[]->(c) RETURN c",
       "error: variable 'p' is bound to a path and cannot stand for a node"},
      {"MATCH p = (a)-[]->(b) MATCH ()-[p]->() RETURN p",
       "error: variable 'p' is bound to a path and cannot stand for a relationship"},
      // Inside a subquery body, from the names it imports.
      {"MATCH (a)-[r]->(b) CALL (r) { MATCH (r)-[]->(c) SET c.x = 1 } IN TRANSACTIONS OF 5 "
       "ROWS",
       "error: variable 'r' is bound to a relationship and cannot stand for a node"},
      // A name a projection computed or an UNWIND bound has no known kind: it is compared.
      {"UNWIND $xs AS x MATCH (a)-[x]->(b) RETURN a",
       "Project [a]\n"
       "  Chain\n"
       "    Unwind $xs AS x\n"
       "    Filter (__anon0 = x)\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[__anon0]->(b)\n"},
      // A WITH that drops a name frees it for any kind.
      {"MATCH (a)-[r]->(b) WITH a MATCH (r)-[]->(a) RETURN r",
       "Project [r]\n"
       "  Chain\n"
       "    Project [a]\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[r]->(b)\n"
       "    Filter (__anon0 = a)\n"
       "      Chain\n"
       "        AllNodesScan r\n"
       "        Expand (r)-[]->(__anon0)\n"},
      // The same kind again is compared, as before.
      {"MATCH (a)-[r]->(b) WITH r AS s MATCH ()-[s]->() RETURN s",
       "Project [s]\n"
       "  Chain\n"
       "    Project [r AS s]\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[r]->(b)\n"
       "    Filter (__anon2 = s)\n"
       "      Chain\n"
       "        AllNodesScan __anon0\n"
       "        Expand (__anon0)-[__anon2]->(__anon1)\n"},
  });
}

// The relationships of one MATCH are distinct, so one relationship variable named twice there
// could never match; across clauses it is the bound relationship, compared (the plan of that case
// is a row of VariablesBoundByYieldUnwindAndWithAreBound).
TEST(LowerFaults, RelationshipNamedTwiceInOneClause) {
  run_table({
      {"MATCH (a)-[r]->(b)-[r]->(c) RETURN r",
       "error: relationship variable 'r' names two relationships of one MATCH, whose "
       "relationships are all distinct"},
      {"MATCH (a)-[r]->(b), (c)-[r]->(d) RETURN r",
       "error: relationship variable 'r' names two relationships of one MATCH, whose "
       "relationships are all distinct"},
      {"MATCH (a)-[r*]->(b)<-[r*]-(c) RETURN r",
       "error: relationship variable 'r' names two relationships of one MATCH, whose "
       "relationships are all distinct"},
  });
}

// A path, an UNWIND and a YIELD bind new names: binding a bound name again would overwrite the
// row's value.
TEST(LowerFaults, NamesDeclaredTwice) {
  run_table({
      {"MATCH p = (a)-[]->(b), p = (c)-[]->(d) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH p = (a)-[]->(b) MATCH p = (c)-[]->(d) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH p = (a)-[]->(b) WITH p MATCH p = (c)-[]->(d) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH p = (p)-[]->(b) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH p = (a)-[p]->(b) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH p = (a)-[]->(p:Entity) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH (p) MATCH p = (a)-[]->(b) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      // A created path too: it would overwrite the matched one.
      {"MATCH p = (a)-[]->(b) CREATE p = (c)-[:T]->(d) RETURN p",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"CREATE p = (a)-[:T]->(b), p = (c)-[:T]->(d)",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"CREATE p = (p)-[:T]->(b)",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH (a) CALL (a) { MATCH p = (a)-[]->(b) CREATE p = (c)-[:T]->(d) } IN TRANSACTIONS "
       "OF 5 ROWS",
       "error: variable 'p' is already bound and cannot be declared again"},
      {"MATCH (n) UNWIND [1] AS n RETURN n",
       "error: variable 'n' is already bound and cannot be declared again"},
      {"UNWIND [1] AS x UNWIND [2] AS x RETURN x",
       "error: variable 'x' is already bound and cannot be declared again"},
      {"MATCH (n) CALL db.index.fulltext.queryNodes('i', 'q') YIELD node AS n RETURN n",
       "error: variable 'n' is already bound and cannot be declared again"},
      {"CALL db.index.fulltext.queryNodes('i', 'q') YIELD node AS n, score AS n RETURN n",
       "error: variable 'n' is already bound and cannot be declared again"},
      {"CALL db.index.fulltext.queryNodes('i', 'q') YIELD node, node RETURN node",
       "error: variable 'node' is already bound and cannot be declared again"},
      {"CALL db.index.fulltext.queryRelationships('i', 'q') YIELD relationship AS x, score AS x "
       "RETURN x",
       "error: variable 'x' is already bound and cannot be declared again"},
      {"MATCH (n) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1]) YIELD a AS x, "
       "b AS x RETURN x",
       "error: variable 'x' is already bound and cannot be declared again"},
      {"UNWIND [1] AS i CALL (i) { CALL db.index.fulltext.queryNodes('i', 'q') YIELD node AS x, "
       "score AS x } IN TRANSACTIONS OF 5 ROWS",
       "error: variable 'x' is already bound and cannot be declared again"},
      // After a WITH that drops it, the name is free again.
      {"UNWIND [1] AS x WITH 1 AS y UNWIND [2] AS x RETURN x, y",
       "Project [x, y]\n"
       "  Unwind [2] AS x\n"
       "    Project [1 AS y]\n"
       "      Unwind [1] AS x\n"},
  });
}

// MERGE binds its node or relationship, never its pattern as a path: a clause reading the path
// name finds it unbound while planning, in a statement and in a chunked body alike, and a MERGE
// that only names its path still plans.
TEST(LowerFaults, MergeBindsNoPath) {
  const char* unbound = "error: variable 'p' is not bound";
  run_table({
      {"MERGE p = (a {uuid: $u}) RETURN p", unbound},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE p = (a)-[r:T {uuid: $r}]->(b) RETURN p",
       unbound},
      {"UNWIND [1] AS i CALL (i) { MERGE p = (a {uuid: $u}) SET p.x = 1 } IN TRANSACTIONS OF 5 "
       "ROWS",
       unbound},
      {"MERGE p = (a {uuid: $u}) RETURN a",
       "write\nProject [a]\n  MergeNode NodePattern { var: Some(\"a\"), labels: [], "
       "label_disjunction: false, props: Some(Map([(\"uuid\", Param(\"u\"))])) }\n"},
  });
}

// A named path of one node is the path of no relationships: a walk of no hops binds it.
TEST(LowerFaults, PathOfOneNodeIsBound) {
  run_table({
      {"MATCH p = (n) RETURN p",
       "Project [p]\n"
       "  Chain\n"
       "    AllNodesScan n\n"
       "    Expand (n)-[*0..0]->(__anon0) path=p\n"},
      {"MATCH p = (:Entity {uuid: $u}) RETURN p",
       "Project [p]\n"
       "  Chain\n"
       "    UuidSeek __anon0 [Entity] uuid=$u\n"
       "    Expand (__anon0)-[*0..0]->(__anon1) path=p\n"},
      // Of a bound node too: the path is new even though its node is not.
      {"MATCH (n) OPTIONAL MATCH p = (n:Entity) RETURN p",
       "Project [p]\n"
       "  Optional\n"
       "    AllNodesScan n\n"
       "    Filter n:Entity\n"
       "      Expand (n)-[*0..0]->(__anon0) path=p\n"},
      {"MATCH (n) MATCH (n)",
       "error: restating bound variable 'n' in a single-node pattern is not supported in M1"},
      {"MATCH (m) OPTIONAL MATCH p = (n {uuid: m.x}) RETURN p",
       "Project [p]\n"
       "  Optional\n"
       "    AllNodesScan m\n"
       "    Chain\n"
       "      UuidSeek n [] uuid=m.x\n"
       "      Expand (n)-[*0..0]->(__anon0) path=p\n"},
  });
}

// Conjunct lists grow a plan's expressions without any nesting in the text: a plan deeper than
// every later recursive walk can take is refused, and nothing recurses on the way.
TEST(LowerFaults, PlansTooDeepAreRefused) {
  std::string props;
  for (int i = 0; i < 5000; ++i) props += fmt::format("{}k{}: {}", i ? ", " : "", i, i);
  EXPECT_EQ(
      lowered("MATCH (n {" + props + "}) RETURN n"),
      fmt::format("error: statement too deep to plan: more than {} nested levels", kMaxPlanDepth));
  std::string hops = "MATCH (a)";
  for (int i = 0; i < 5000; ++i) hops += "-[]->()";
  EXPECT_EQ(
      lowered(hops + " RETURN a"),
      fmt::format("error: statement too deep to plan: more than {} nested levels", kMaxPlanDepth));
  // Well below the limit the same shapes plan.
  std::string few;
  for (int i = 0; i < 100; ++i) few += fmt::format("{}k{}: {}", i ? ", " : "", i, i);
  auto ok = lowered("MATCH (n {" + few + "}) RETURN n");
  EXPECT_EQ(ok.rfind("Project [n]\n  Filter", 0), 0u) << ok;
}

// Every relationship of a MATCH carries the names of those before it, and each pattern and hop
// adds work for every later one: a statement whose relationships or patterns would grow its plan
// with the square of its text is refused before the plan is built.
TEST(LowerFaults, RelationshipsAndPatternsBeyondTheLimitsAreRefused) {
  // MATCH (v0)-[]->()..., (v1)-[]->()..., ...
  auto match = [](std::string_view v, int count, int hops) {
    std::string s = "MATCH ";
    for (int p = 0; p < count; ++p) {
      s += fmt::format("{}({}{})", p ? ", " : "", v, p);
      for (int h = 0; h < hops; ++h) s += "-[]->()";
    }
    return s;
  };
  const std::string too_many = fmt::format(
      "error: too many relationships to plan: their MATCH clauses require more than {} pairs of "
      "them to differ",
      kMaxDistinctRelationshipPairs);
  const std::string too_deep =
      fmt::format("error: statement too deep to plan: more than {} nested levels", kMaxPlanDepth);
  const int past_depth = static_cast<int>(kMaxPlanDepth) + 1;
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // 10 patterns of 100 hops stay well within the plan's depth.
      {match("a", 10, 100) + " RETURN a0", too_many},
      // The pairs add up over the MATCH clauses of a statement, subquery bodies included; 300
      // relationships make 44850 pairs.
      {match("a", 1, 300) + " " + match("b", 1, 300) + " RETURN a0", too_many},
      {"MATCH (x) CALL (x) { " + match("b", 1, 300) + " DELETE b0 } IN TRANSACTIONS OF 1 ROWS " +
           match("c", 1, 300) + " RETURN x",
       too_many},
      {match("a", past_depth, 0) + " RETURN a0", too_deep},
      {match("a", 1, past_depth) + " RETURN a0", too_deep},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lowered(c.text).substr(0, 300), c.want) << c.text.substr(0, 80);
  // Below the limits the same shapes plan.
  for (const std::string& m : {match("a", 3, 5), match("a", 1, 300), match("a", 300, 0)}) {
    const std::string ok = lowered(m + " RETURN a0");
    EXPECT_EQ(ok.rfind("Project [a0]", 0), 0u) << ok.substr(0, 200);
  }
}

// The deepest trees the parser accepts go through lowering, copying, rendering and the rewrite,
// here and in the sanitizer build.
TEST(LowerFaults, DeepestAcceptedTreesLowerCopyAndRender) {
  // n.x + 1 + ... one level short of the limit (a map holding it adds one), and an AND chain of
  // n.x = 1 at the limit.
  std::string chain = "n.x";
  for (std::size_t i = 0; i + 3 < kMaxTreeDepth; ++i) chain += " + 1";
  std::string conj = "n.x = 1";
  for (std::size_t i = 0; i + 3 < kMaxTreeDepth; ++i) conj += " AND n.x = 1";
  const std::string text = fmt::format(
      "MATCH (n {{a: {0}}})-[r {{b: {0}}}]->(m) WHERE {1} WITH n, {0} AS s WHERE s > 1 "
      "RETURN n, s ORDER BY s DESC LIMIT 3",
      chain, conj);
  auto statements = parse_script(text);
  ASSERT_TRUE(statements) << statements.error().message;
  auto plans = lower(*statements);
  ASSERT_TRUE(plans) << plans.error().display();
  EXPECT_LE(plan_depth(plans->at(0).roots[0]), kMaxPlanDepth);
  std::vector<LogicalPlan> copy = *plans;
  EXPECT_EQ(copy, *plans);
  EXPECT_FALSE(plan_text(copy[0]).empty());
  EXPECT_FALSE(
      debug_string(std::get<Clause::Match>(statements->at(0).as<Statement::Query>()->clauses[0].v))
          .empty());
}

}  // namespace
}  // namespace kelvarin::cypher

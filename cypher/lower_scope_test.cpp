// The names each clause may read: what a WITH keeps and drops, what ORDER BY and WHERE see after
// a projection, the clauses of write statements, and the imports of a CALL subquery.
#include "cypher/lower_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cypher/lower.h"
#include "cypher/parser.h"

namespace kelvarin::cypher {
namespace {

// "ok", the plan error's text, or the parse error.
std::string outcome(std::string_view text) {
  auto statements = parse_script(text);
  if (!statements) return "parse error: " + statements.error().message;
  auto plans = lower(*statements);
  if (!plans) return plans.error().display();
  return "ok";
}

std::string plan_of(std::string_view text) {
  auto statements = parse_script(text);
  if (!statements) return "parse error: " + statements.error().message;
  auto plans = lower(*statements);
  if (!plans) return "error: " + plans.error().display();
  return plan_text(plans->at(0));
}

struct Case {
  const char* query;
  const char* outcome;
};

void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.query), c.outcome) << c.query;
}

constexpr const char* kOk = "ok";

TEST(LowerScope, WithKeepsOnlyWhatItProjects) {
  run_table({
      {"MATCH (a) WITH a.name AS n RETURN a.uuid", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n RETURN n, a", "variable 'a' is not bound"},
      {"MATCH (a)-[r]->(b) WITH a RETURN r", "variable 'r' is not bound"},
      {"MATCH (a) WITH a AS b RETURN a", "variable 'a' is not bound"},
      {"MATCH (a) WITH a, a.name AS n RETURN a, n", kOk},
      {"MATCH (a) WITH a AS b RETURN b", kOk},
      {"MATCH (a)-[r]->(b) WITH * RETURN a, r, b", kOk},
      {"MATCH (a)-[r]->(b) WITH *, 1 AS k RETURN r, k", kOk},
      {"MATCH (a) WITH a.name AS n WITH n RETURN a", "variable 'a' is not bound"},
      {"MATCH (a) WITH count(*) AS c RETURN c", kOk},
      // A later clause reads the dropped name.
      {"MATCH (a) WITH a.name AS n UNWIND a.xs AS x RETURN x", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n UNWIND [1] AS x RETURN a", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n MATCH (b) WHERE b.name = a.name RETURN n",
       "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n MATCH (b {name: a.name}) RETURN n", "variable 'a' is not bound"},
      {"MATCH (a) WITH 1 AS k OPTIONAL MATCH (b) WHERE b.x = a.x RETURN b",
       "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n CALL db.indexes() YIELD name RETURN a, name",
       "variable 'a' is not bound"},
      // A pattern may bind a dropped name afresh; a comprehension's variable may reuse one.
      {"MATCH (a) WITH a.name AS n MATCH (a) WHERE a.name = n RETURN a", kOk},
      {"MATCH (a) WITH a.name AS n OPTIONAL MATCH (a)-[]->(b) RETURN a, b, n", kOk},
      {"MATCH (a) WITH a.name AS n UNWIND [1, 2] AS a RETURN a, n", kOk},
      {"MATCH (a) WITH a.xs AS l RETURN [a IN l WHERE a > 1 | a * 2] AS m", kOk},
      {"MATCH (a) WITH a.xs AS l RETURN [x IN l | a] AS m", "variable 'a' is not bound"},
      // A name no clause ever bound is refused as well, whether or not a row would reach it.
      {"MATCH (a) RETURN x", "variable 'x' is not bound"},
      {"MATCH (a) WITH a.name AS n RETURN x", "variable 'x' is not bound"},
  });
}

// After a plain projection ORDER BY and WHERE see the projected names and every name in scope
// before it; after DISTINCT only what the items computed.
TEST(LowerScope, OrderByAndWhereAfterAProjection) {
  run_table({
      {"MATCH (a) WITH a.name AS n ORDER BY a.age RETURN n", kOk},
      {"MATCH (a) RETURN a.name AS n ORDER BY a.age, n", kOk},
      {"MATCH (a) WITH a.name AS n WHERE a.age > 3 RETURN n", kOk},
      {"MATCH (a) RETURN a.age AS a ORDER BY a", kOk},
      {"MATCH (a) RETURN DISTINCT a.name AS n ORDER BY a.age", "variable 'a' is not bound"},
      {"MATCH (a) RETURN DISTINCT a.name AS n ORDER BY a.name", kOk},
      {"MATCH (a) RETURN DISTINCT a.name AS n ORDER BY n", kOk},
      {"MATCH (a) RETURN DISTINCT a.name ORDER BY a.name DESC", kOk},
      {"MATCH (a) RETURN DISTINCT a.name AS n ORDER BY size(a.name)", kOk},
      {"MATCH (a) WITH DISTINCT a.name AS n WHERE a.age > 3 RETURN n", "variable 'a' is not bound"},
      {"MATCH (a) WITH DISTINCT a.name AS n WHERE n > 'b' RETURN n", kOk},
      {"MATCH (a) WITH DISTINCT a RETURN a.name ORDER BY a.age", kOk},
      {"MATCH (a) WITH a.name AS n RETURN DISTINCT n ORDER BY a.age", "variable 'a' is not bound"},
  });
}

// After an aggregation the rows hold its columns: an ORDER BY key that names a grouping
// expression or an aggregate reads that column.
TEST(LowerScope, OrderByAfterAnAggregationReadsItsColumns) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"MATCH (n) RETURN n.name, count(*) AS c ORDER BY n.name DESC",
       "Sort [n.name DESC]\n"
       "  Aggregate group=[n.name] aggs=[c=count(*)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY n.name, count(*) DESC LIMIT 2",
       "Sort [k ASC, c DESC] top_k=2\n"
       "  Aggregate group=[n.name AS k] aggs=[c=count(*)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN count(n.age) ORDER BY count(n.age)",
       "Sort [count ASC]\n"
       "  Aggregate group=[] aggs=[count=count(n.age)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN n.g AS g, sum(n.x) + 1 ORDER BY sum(n.x) + 1, size(n.g)",
       "Sort [expr ASC, size(g) ASC]\n"
       "  Aggregate group=[n.g AS g] aggs=[expr=(sum(n.x) + 1)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) WITH n.g AS g, count(*) AS c ORDER BY n.g RETURN g, c",
       "Project [g, c]\n"
       "  Sort [g ASC]\n"
       "    Aggregate group=[n.g AS g] aggs=[c=count(*)]\n"
       "      AllNodesScan n\n"},
      // A key or WHERE that restates an aggregating item whose outer part reads a grouping
      // value is that item, as written.
      {"MATCH (n) RETURN n.a AS a, sum(n.b) + n.a AS s ORDER BY sum(n.b) + n.a",
       "Sort [s ASC]\n"
       "  Aggregate group=[n.a AS a] aggs=[s=(sum(n.b) + a)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) WITH n.a, sum(n.b) * n.a AS s WHERE sum(n.b) * n.a > 1 RETURN s",
       "Project [s]\n"
       "  Filter (s > 1)\n"
       "    Aggregate group=[n.a] aggs=[s=(sum(n.b) * n.a)]\n"
       "      AllNodesScan n\n"},
      // Around an aggregate, a grouping value inside a comprehension reads its column, unless the
      // comprehension's variable is spelt like the column and would stand for it.
      {"MATCH (n) RETURN n.k AS a, [x IN [1] | x + n.k][0] + count(*) AS l",
       "Aggregate group=[n.k AS a] aggs=[l=([x IN [1] | (x + a)][0] + count(*))]\n"
       "  AllNodesScan n\n"},
      {"MATCH (n) RETURN n.k AS x, [x IN [1] | x + n.k][0] + count(*) AS l",
       "error: variable 'n' is not bound"},
      // Inside a comprehension too, unless its variable shadows a name the item reads.
      {"MATCH (n) RETURN n.xs AS l, count(*) AS c ORDER BY size([x IN n.xs | x])",
       "Sort [size([x IN l | x]) ASC]\n"
       "  Aggregate group=[n.xs AS l] aggs=[c=count(*)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN n.k AS k, count(*) AS c ORDER BY [x IN [1] WHERE x < n.k | x + n.k]",
       "Sort [[x IN [1] WHERE (x < k) | (x + k)] ASC]\n"
       "  Aggregate group=[n.k AS k] aggs=[c=count(*)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN n.k AS k, count(*) AS c ORDER BY [n IN [{k: 1}] | n.k]",
       "Sort [[n IN [{k: 1}] | n.k] ASC]\n"
       "  Aggregate group=[n.k AS k] aggs=[c=count(*)]\n"
       "    AllNodesScan n\n"},
      {"MATCH (n) RETURN n.k AS x, count(*) AS c ORDER BY [x IN [1] | x + n.k]",
       "error: variable 'n' is not bound"},
      {"MATCH (n) WITH DISTINCT n.xs AS l WHERE size([x IN n.xs WHERE x > 1]) > 0 RETURN l",
       "Project [l]\n"
       "  Filter (size([x IN l WHERE (x > 1)]) > 0)\n"
       "    Project [n.xs AS l] DISTINCT\n"
       "      AllNodesScan n\n"},
  };
  for (const auto& [q, plan] : cases) EXPECT_EQ(plan_of(q), plan) << q;
}

TEST(LowerScope, WriteClausesReadTheNamesInScope) {
  run_table({
      {"MATCH (a) WITH a.name AS n SET a.k = 2 RETURN n", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n SET a = {k: 1}", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n SET a:Label", "variable 'a' is not bound"},
      {"MATCH (a), (b) WITH a SET a.k = b.k", "variable 'b' is not bound"},
      {"MATCH (a) WITH a.name AS n CREATE (x {uuid: a.uuid})", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n MERGE (x {uuid: a.uuid})", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n DELETE a", "variable 'a' is not bound"},
      {"MATCH (a) WITH a.name AS n DETACH DELETE a", "variable 'a' is not bound"},
      {"MATCH (a) WITH 1 AS k CALL db.create.setNodeVectorProperty(a, 'name_embedding', [1.0])",
       "variable 'a' is not bound"},
      {"MATCH (a) SET a.k = 1 WITH a.name AS n RETURN a.k", "variable 'a' is not bound"},
      {"CREATE (a {uuid: $u}) WITH a.uuid AS u RETURN a", "variable 'a' is not bound"},
      {"CREATE (a {uuid: $u}) WITH a SET a.k = 1 RETURN a", kOk},
      {"MERGE (a {uuid: $u}) WITH a, 1 AS k SET a.k = k RETURN a", kOk},
      {"MATCH (a) WITH a, a.name AS n SET a.n = n", kOk},
  });
}

// A CALL subquery's body sees the names it imports and those its own clauses bind.
TEST(LowerScope, SubqueriesSeeWhatTheyImport) {
  run_table({
      {"MATCH (a) CALL (a) { SET a.k = 1 } IN TRANSACTIONS OF 1 ROWS", kOk},
      {"MATCH (a) CALL () { SET a.k = 1 } IN TRANSACTIONS OF 1 ROWS", "variable 'a' is not bound"},
      {"MATCH (a) UNWIND [1] AS i CALL (i) { MATCH (b) WHERE b.uuid = a.uuid SET b.k = i } IN "
       "TRANSACTIONS OF 1 ROWS",
       "variable 'a' is not bound"},
      {"MATCH (a) WITH 1 AS k CALL (a) { SET a.k = k } IN TRANSACTIONS OF 1 ROWS",
       "variable 'a' is not bound"},
      {"UNWIND $ids AS id CALL (id) { CREATE (n {uuid: id}) SET n.k = 4 } IN TRANSACTIONS OF 2 "
       "ROWS",
       kOk},
      {"UNWIND $ids AS id CALL (id) { MERGE (n {uuid: id}) DELETE n } IN TRANSACTIONS OF 2 ROWS",
       kOk},
      {"MATCH (a) CALL (a) { MATCH (a)-[]->(b) SET b.k = 1 } IN TRANSACTIONS OF 1 ROWS", kOk},
      // A name the body does not import is the body's own to bind.
      {"MATCH (a) CALL () { MATCH (a) SET a.k = 1 } IN TRANSACTIONS OF 1 ROWS", kOk},
      {"MATCH (a)-[]->(b) CALL (b) { MATCH (a)-[]->(b) SET a.k = 1 } IN TRANSACTIONS OF 1 ROWS",
       kOk},
  });
}

// `*` projects every named variable of the row, those a user spells like the planner's own
// hidden names included; the hidden names the planner gives unnamed elements stay out.
TEST(LowerScope, StarKeepsUserNamesThatLookHidden) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"MATCH (__anon0) RETURN *",
       "Project [__anon0]\n"
       "  AllNodesScan __anon0\n"},
      {"MATCH (__anon0)-[]->(b)-[]->() RETURN *",
       "Project [__anon0, b]\n"
       "  Chain\n"
       "    Chain\n"
       "      AllNodesScan __anon0\n"
       "      Expand (__anon0)-[__anon1]->(b)\n"
       "    Expand (b)-[]->(__anon2) distinct_from=[__anon1]\n"},
      {"UNWIND [1] AS __anon7 MATCH (a)-[]->() WITH * RETURN *",
       "Project [__anon7, a]\n"
       "  Project [__anon7, a]\n"
       "    Chain\n"
       "      Unwind [1] AS __anon7\n"
       "      Chain\n"
       "        AllNodesScan a\n"
       "        Expand (a)-[]->(__anon8)\n"},
      {"MATCH (__anon18446744069414584319)-[]->() RETURN *",
       "Project [__anon18446744069414584319]\n"
       "  Chain\n"
       "    AllNodesScan __anon18446744069414584319\n"
       "    Expand (__anon18446744069414584319)-[]->(__anon18446744069414584320)\n"},
      {"MATCH (__anon01)-[]->() RETURN *",
       "Project [__anon01]\n"
       "  Chain\n"
       "    AllNodesScan __anon01\n"
       "    Expand (__anon01)-[]->(__anon2)\n"},
  };
  for (const auto& [q, plan] : cases) EXPECT_EQ(plan_of(q), plan) << q;
}

TEST(LowerScope, ExpressionWalks) {
  auto expr = [](std::string_view text) {
    auto st = parse_script(std::string("RETURN ") + std::string(text));
    return std::get<Clause::Return>(st->at(0).as<Statement::Query>()->clauses[0].v).items[0].expr;
  };
  const NameSet known = {"a", "b", "n"};
  const NameSet scope = {"b"};
  struct Walked {
    const char* text;
    std::optional<std::string> plain;
    std::optional<std::string> aggregated;
  };
  const std::vector<Walked> cases = {
      {"b.x + 1", std::nullopt, std::nullopt},
      {"a.x + b.x", "a", std::nullopt},
      {"count(*)", std::nullopt, std::nullopt},
      {"count(a) + 1", "a", "a"},
      {"count(b) + a.x", "a", std::nullopt},
      {"[a IN b.xs | a + 1]", std::nullopt, std::nullopt},
      {"[x IN a.xs | x]", "a", std::nullopt},
      {"[x IN b.xs WHERE x > n.min]", "n", std::nullopt},
      {"{k: coalesce(b, a)}", "a", std::nullopt},
      {"size(collect(a.x))", "a", "a"},
      {"[x IN collect(b.x) | x + n.k]", "n", std::nullopt},
      {"sum([x IN b.xs | x + n.k])", "n", "n"},
      {"zzz + a", "a", std::nullopt},
      {"zzz", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_out_of_scope(expr(c.text), scope, known), c.plain) << c.text;
    EXPECT_EQ(first_out_of_scope_in_aggregate(expr(c.text), scope, known), c.aggregated) << c.text;
  }
}

}  // namespace
}  // namespace kelvarin::cypher

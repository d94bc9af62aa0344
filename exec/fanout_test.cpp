#include "exec/fanout.h"

#include <gtest/gtest.h>

#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec::fanout {
namespace {

using namespace exec::testing;  // NOLINT
using Rows = std::vector<std::string>;

Row row(std::vector<std::pair<std::string, RuntimeValue>> bindings) {
  Row r;
  for (auto& [n, v] : bindings) r.bind(n, std::move(v));
  return r;
}

Rows merged(std::string_view script, const std::vector<Row>& rows,
            const types::ValueMap& params = {}) {
  auto r = merge_fanout_aggregate(script, rows, params);
  if (!r) {
    ADD_FAILURE() << script << ": " << r.error().display();
    return {"<error>"};
  }
  if (!*r) return {"<unchanged>"};
  return texts(**r);
}

TEST(FanoutMerge, Merges) {
  const std::vector<Row> kinds = {row({{"k", S("a")}, {"c", I(2)}}),
                                  row({{"k", S("b")}, {"c", I(1)}}),
                                  row({{"k", S("a")}, {"c", I(5)}})};
  EXPECT_EQ(merged("MATCH (n) RETURN n.kind AS k, count(n) AS c", kinds), (Rows{"'a' 7", "'b' 1"}));
  EXPECT_EQ(merged("MATCH (n) RETURN count(n)",
                   {row({{"count", I(2)}}), row({{"count", I(0)}}), row({{"count", I(4)}})}),
            Rows{"6"});
  EXPECT_EQ(
      merged("MATCH (n) RETURN collect(n.name) AS c",
             {row({{"c", L({S("x"), S("y")})}}), row({{"c", Nul()}}), row({{"c", L({S("z")})}})}),
      Rows{"['x','y','z']"});
  EXPECT_EQ(merged("MATCH (n) RETURN min(n.x) AS lo, max(n.x) AS hi, sum(n.x) AS s",
                   {row({{"lo", I(3)}, {"hi", I(3)}, {"s", I(3)}}),
                    row({{"lo", Nul()}, {"hi", Nul()}, {"s", I(0)}}),
                    row({{"lo", F(1.5)}, {"hi", I(9)}, {"s", F(0.5)}})}),
            Rows{"1.5 9 3.5"});
  EXPECT_EQ(merged("MATCH (n) RETURN min(n.x) AS lo, max(n.x) AS hi",
                   {row({{"lo", Nul()}, {"hi", Nul()}})}),
            Rows{"null null"});
  EXPECT_EQ(merged("MATCH (n) RETURN count(n)", {}), Rows{});
  // COUNT in capitals is no aggregate: a key column.
  EXPECT_EQ(merged("MATCH (n) RETURN COUNT(n) AS c", {row({{"c", I(1)}}), row({{"c", I(1)}})}),
            Rows{"<unchanged>"});
  EXPECT_EQ(merged("CREATE INDEX ix FOR (n:Entity) ON (n.name)", kinds), Rows{"<unchanged>"});
  EXPECT_EQ(merged("MATCH (n) RETURN n.name", kinds), Rows{"<unchanged>"});
  auto overflow = merge_fanout_aggregate("MATCH (n) RETURN sum(n.x) AS s",
                                         {row({{"s", I(INT64_MAX)}}), row({{"s", I(1)}})});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), MergeError::Kind::Exec);
}

TEST(FanoutMerge, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH (n) RETURN avg(n.x)", "avg() (a mean of per-shard means is not the global mean)"},
      {"MATCH (n) RETURN count(DISTINCT n.x)",
       "DISTINCT count() (a value on two shards would be double-counted)"},
      {"MATCH (n) RETURN count(n) + 1", "an aggregate nested inside a larger expression"},
      {"MATCH (n) WITH count(n) AS c RETURN c", "a WITH-aggregate precedes the final RETURN"},
      {"MATCH (n) RETURN DISTINCT count(n)", "RETURN DISTINCT with an aggregate"},
      {"MATCH (n) RETURN count(n) ORDER BY count(n)", "ORDER BY / LIMIT on the aggregate"},
      {"MATCH (n) RETURN count(n) LIMIT 1", "ORDER BY / LIMIT on the aggregate"},
      {"MATCH (n) WITH n LIMIT 5 RETURN count(n)", "a WITH ... LIMIT precedes the aggregate"},
      {"MATCH (n) WITH DISTINCT n.kind AS k RETURN count(k)",
       "a WITH DISTINCT precedes the aggregate"},
      {"MATCH (n) WITH n LIMIT 5 RETURN n.name", "a WITH ... LIMIT precedes the final RETURN"},
      {"MATCH (n) WITH DISTINCT n.kind AS k RETURN k ORDER BY k",
       "a WITH DISTINCT precedes the final RETURN"},
      // Each shard's rows come in the order of the WITH, and the union of them in none.
      {"MATCH (n) WITH n ORDER BY n.t RETURN collect(n.name) AS l",
       "a WITH ... ORDER BY precedes collect()"},
      {"MATCH (n) WITH n ORDER BY n.t RETURN n.k AS k, count(*) AS c, collect(n.name) AS l",
       "a WITH ... ORDER BY precedes collect()"},
      {"MATCH (n) WITH n ORDER BY n.t DESC RETURN n.name",
       "a WITH ... ORDER BY precedes the final RETURN"},
      {"MATCH (n) WITH n ORDER BY n.t RETURN DISTINCT n.kind AS k",
       "a WITH ... ORDER BY precedes the final RETURN"},
      // Rows no shard reads from its own graph come once from every shard.
      {"UNWIND [1, 2] AS x RETURN x", "no MATCH reads the rows from each shard's own graph"},
      {"UNWIND [1, 2] AS x RETURN count(*) AS c",
       "no MATCH reads the rows from each shard's own graph"},
      {"UNWIND [$u] AS u OPTIONAL MATCH (n {uuid: u}) RETURN n.name",
       "no MATCH reads the rows from each shard's own graph"},
      {"UNWIND [$u] AS u OPTIONAL MATCH (n {uuid: u}) RETURN DISTINCT n.name",
       "no MATCH reads the rows from each shard's own graph"},
      {"CALL db.indexes() YIELD name RETURN name",
       "no MATCH reads the rows from each shard's own graph"},
  };
  for (const auto& [script, reason] : cases) {
    auto r = merge_fanout_aggregate(script, {row({{"c", I(1)}})});
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error().kind(), MergeError::Kind::FanoutMerge) << script;
    EXPECT_EQ(r.error().display(),
              "cross-shard aggregate cannot be merged from per-shard partials: " + reason +
                  "; scope the query with a group_id")
        << script;
  }
  auto bad = merge_fanout_aggregate("MATCH (n RETURN n", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), MergeError::Kind::Parse);
}

// A row narrower than the first is an error, never a read past its end.
TEST(FanoutMerge, ShortRows) {
  const std::vector<Row> rows = {row({{"k", S("a")}, {"c", I(1)}}), row({{"k", S("b")}})};
  for (const char* script : {"MATCH (n) RETURN n.k AS k, count(n) AS c",
                             "MATCH (n) RETURN n.k AS k, n.c AS c ORDER BY c LIMIT 1"}) {
    auto r = merge_fanout_aggregate(script, rows);
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error().kind(), MergeError::Kind::FanoutMerge);
    EXPECT_NE(r.error().display().find("row 1 has 1 columns where 2 were expected"),
              std::string::npos)
        << r.error().display();
  }
  auto wide =
      merge_fanout_aggregate("MATCH (n) RETURN count(n)", {row({{"a", I(1)}, {"b", I(2)}})});
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().display().find("projection column count does not match the RETURN clause"),
            std::string::npos);
}

// A non-aggregating ORDER BY ... LIMIT k gives the global top k in order, not k per shard.
TEST(FanoutMerge, GlobalTopK) {
  // Two shards' top 2 each, concatenated.
  const std::vector<Row> rows = {
      row({{"name", S("d")}, {"t", I(40)}}), row({{"name", S("a")}, {"t", I(10)}}),
      row({{"name", S("c")}, {"t", I(30)}}), row({{"name", S("b")}, {"t", I(20)}})};
  EXPECT_EQ(merged("MATCH (n) RETURN n.name AS name, n.t AS t ORDER BY t DESC LIMIT 2", rows),
            (Rows{"'d' 40", "'c' 30"}));
  EXPECT_EQ(merged("MATCH (n) RETURN n.name AS name, n.t AS t ORDER BY n.t LIMIT $k", rows,
                   {{"k", Value(int64_t{3})}}),
            (Rows{"'a' 10", "'b' 20", "'c' 30"}));
  EXPECT_EQ(merged("MATCH (n) RETURN n.name, n.t ORDER BY n.name", rows),
            (Rows{"'a' 10", "'b' 20", "'c' 30", "'d' 40"}));
  EXPECT_EQ(merged("MATCH (n) RETURN n.name AS name LIMIT 1", rows), Rows{"'d' 40"});
  auto hidden = merge_fanout_aggregate("MATCH (n) RETURN n.name ORDER BY n.t LIMIT 2",
                                       {row({{"n.name", S("a")}})});
  ASSERT_FALSE(hidden);
  EXPECT_NE(hidden.error().display().find("ORDER BY n.t is not a returned column"),
            std::string::npos);
}

// A LIMIT count is what each shard made of it: a negative literal and an arithmetic of literals
// and parameters cut the merged rows as they cut each shard's, instead of failing the merge.
TEST(FanoutMerge, LimitCountsAsTheShardsReadThem) {
  const std::vector<Row> rows = {row({{"x", I(3)}}), row({{"x", I(1)}}), row({{"x", I(2)}})};
  const types::ValueMap params = {{"k", Value(int64_t{2})}};
  const std::vector<std::pair<const char*, Rows>> cases = {
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT -1", {}},
      {"MATCH (n) RETURN n.x AS x LIMIT -1", {}},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 1 + 1", {"1", "2"}},
      {"MATCH (n) RETURN n.x AS x ORDER BY x DESC LIMIT $k - 1", {"3"}},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT -$k", {}},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 2 * $k", {"1", "2", "3"}},
  };
  for (const auto& [script, want] : cases) EXPECT_EQ(merged(script, rows, params), want) << script;
  // What a shard refuses stays refused.
  for (const char* script :
       {"MATCH (n) RETURN n.x AS x LIMIT 1.5 + 1", "MATCH (n) RETURN n.x AS x LIMIT 1 / 0"}) {
    EXPECT_FALSE(merge_fanout_aggregate(script, rows, params)) << script;
  }
}

// A key that is not returned is refused even where it renders like a returned column's name: an
// unaliased `n.t + 1` and `toString(n.t)` are columns "expr" and "toString", and ordering by
// another expression of that shape must not sort by them.
TEST(FanoutMerge, HiddenKeyNamedLikeAColumnIsRefused) {
  const std::vector<Row> rows = {row({{"expr", I(1)}, {"toString", S("1")}, {"u", S("a")}}),
                                 row({{"expr", I(2)}, {"toString", S("2")}, {"u", S("b")}})};
  for (const char* script : {
           "MATCH (n) RETURN n.t + 1, toString(n.t), n.u AS u ORDER BY n.t * -1 LIMIT 1",
           "MATCH (n) RETURN n.t + 1, toString(n.t), n.u AS u ORDER BY -n.t",
           "MATCH (n) RETURN n.t + 1, toString(n.t), n.u AS u ORDER BY toString(n.u) DESC",
       }) {
    auto r = merge_fanout_aggregate(script, rows);
    ASSERT_FALSE(r) << script << ": " << (r && *r ? texts(**r).front() : "unchanged");
    EXPECT_NE(r.error().display().find("is not a returned column"), std::string::npos)
        << r.error().display();
  }
  // The returned expressions themselves, and the aliases, still order.
  EXPECT_EQ(merged("MATCH (n) RETURN n.t + 1, toString(n.t), n.u AS u ORDER BY n.t + 1 DESC", rows),
            (Rows{"2 '2' 'b'", "1 '1' 'a'"}));
  EXPECT_EQ(merged("MATCH (n) RETURN n.t + 1, toString(n.t), n.u AS u ORDER BY u DESC", rows),
            (Rows{"2 '2' 'b'", "1 '1' 'a'"}));
}

// An aggregating RETURN's rows hold the grouping values first and then the aggregates, whatever
// order the RETURN lists them in: each column is merged by the item it holds.
TEST(FanoutMerge, GroupingColumnsComeBeforeTheAggregates) {
  // As each shard's engine answers `RETURN count(n) AS c, n.score AS s, max(n.w) AS hi, n.tag AS t`.
  const std::vector<Row> rows = {
      row({{"s", I(1)}, {"t", S("x")}, {"c", I(2)}, {"hi", F(0.5)}}),
      row({{"s", I(2)}, {"t", S("x")}, {"c", I(1)}, {"hi", F(2.5)}}),
      row({{"s", I(1)}, {"t", S("x")}, {"c", I(5)}, {"hi", F(1.5)}}),
  };
  EXPECT_EQ(merged("MATCH (n) RETURN count(n) AS c, n.score AS s, max(n.w) AS hi, n.tag AS t",
                   rows),
            (Rows{"1 'x' 7 1.5", "2 'x' 1 2.5"}));
}

// A returned expression's column is found by its name: a `*` before it stands for as many
// columns as the variables it passes on.
TEST(FanoutMerge, KeysFindTheirColumnsPastAStar) {
  const std::vector<Row> rows = {row({{"a", I(3)}, {"b", S("alice")}, {"s", I(30)}}),
                                 row({{"a", I(5)}, {"b", S("bob")}, {"s", I(50)}}),
                                 row({{"a", I(3)}, {"b", S("carol")}, {"s", I(30)}})};
  EXPECT_EQ(merged("MATCH (n) WITH n.age AS a, n.name AS b RETURN *, a * 10 AS s "
                   "ORDER BY a * 10 DESC",
                   rows),
            (Rows{"5 'bob' 50", "3 'alice' 30", "3 'carol' 30"}));
  EXPECT_EQ(merged("MATCH (n) WITH n.age AS a, n.name AS b RETURN *, a * 10 AS s "
                   "ORDER BY a * 10 LIMIT 1",
                   rows),
            (Rows{"3 'alice' 30"}));
}

// An ORDER BY key reads the names the RETURN binds: an alias that takes over a variable's name
// gives the key that alias's value, so an item reading the variable is not the value the key
// computes, and each shard ordered by something else than that item's column.
TEST(FanoutMerge, KeysReadTheNamesTheReturnBinds) {
  // Each shard's rows, as `WITH n.name AS u, n.age AS s` and then the RETURN bind them.
  const std::vector<Row> renamed = {row({{"s", S("a")}, {"t", I(3)}}),
                                    row({{"s", S("b")}, {"t", I(5)}}),
                                    row({{"s", S("c")}, {"t", I(1)}})};
  EXPECT_EQ(merged("MATCH (n) WITH n.name AS u, n.age AS s RETURN u AS s, s AS t ORDER BY s DESC",
                   renamed),
            (Rows{"'c' 1", "'b' 5", "'a' 3"}));
  EXPECT_EQ(merged("MATCH (n) WITH n.name AS u, n.age AS s RETURN u AS s, s AS t "
                   "ORDER BY s LIMIT 1",
                   renamed),
            (Rows{"'a' 3"}));
  // `-s` is the age itself once s is the negated age: no column holds it.
  const std::vector<Row> negated = {row({{"u", S("a")}, {"s", I(-3)}}),
                                    row({{"u", S("b")}, {"s", I(-5)}}),
                                    row({{"u", S("c")}, {"s", I(-1)}})};
  for (const char* script : {
           "MATCH (n) WITH n.name AS u, n.age AS s RETURN u, -s AS s ORDER BY -s, u LIMIT 2",
           "MATCH (n) WITH n.name AS u, n.age AS s RETURN u, -s AS s ORDER BY -s DESC",
       }) {
    auto r = merge_fanout_aggregate(script, negated);
    ASSERT_FALSE(r) << script << ": " << (r && *r ? texts(**r).front() : "unchanged");
    EXPECT_NE(r.error().display().find("is not a returned column"), std::string::npos)
        << r.error().display();
  }
}

}  // namespace
}  // namespace kelvarin::exec::fanout

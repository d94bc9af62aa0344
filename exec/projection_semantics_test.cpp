// What a projection's names mean through the engine over a real store: grouping values read
// around the aggregates of an item, names refused while the statement is planned (before any row
// or write), an alias that takes over the name of a variable, and `WITH *` over nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::texts;
using testing::US;
using Strings = std::vector<std::string>;

// alice (age 3) -> bob (age 5) -> carol (age 3), all Entity.
class ProjectionSemantics : public testing::EngineWriteFixture {
 protected:
  void SetUp() override {
    EngineWriteFixture::SetUp();
    params_ = {{"a", types::Value(US(1))},
               {"b", types::Value(US(2))},
               {"c", types::Value(US(3))},
               {"r", types::Value(US(8))},
               {"s", types::Value(US(9))}};
    ok("CREATE (a:Entity {uuid: $a, name: 'alice', age: 3}), "
       "(b:Entity {uuid: $b, name: 'bob', age: 5}), (c:Entity {uuid: $c, name: 'carol', age: 3}), "
       "(a)-[:RELATES_TO {uuid: $r, fact: 'ab'}]->(b), (b)-[:RELATES_TO {uuid: $s, fact: 'bc'}]->(c)");
    applied_ = batches().size();
  }

  size_t applied_ = 0;
};

// A grouping value may be read around the aggregates of another item: it is one value per group.
TEST_F(ProjectionSemantics, GroupingValuesAroundAggregates) {
  const std::vector<std::pair<const char*, Strings>> cases = {
      {"MATCH (n:Entity) RETURN n.age, count(*) + n.age AS x ORDER BY n.age", {"3 5", "5 6"}},
      {"MATCH (n:Entity) RETURN n.age AS a, [n.age, count(*)] AS l ORDER BY a",
       {"3 [3,2]", "5 [5,1]"}},
      {"MATCH (n:Entity) WITH n, n.age * 100 + count(*) AS x RETURN n.name, x ORDER BY n.name",
       {"'alice' 301", "'bob' 501", "'carol' 301"}},
      {"MATCH (n:Entity) RETURN n.age AS a, [x IN [1, 2] | x + n.age][0] + count(*) AS s "
       "ORDER BY a",
       {"3 6", "5 7"}},
      {"MATCH (n:Entity) RETURN n.age % 2 AS odd, collect(n.name)[0..n.age % 2 + 1] AS l",
       {"1 ['alice','bob']"}},
      {"MATCH (n:Entity) RETURN count(*) + 1 AS c", {"4"}},
      // The comprehension's own n is not the grouping value.
      {"MATCH (n:Entity) RETURN n.age AS a, size([n IN [7] | n]) + count(*) AS s ORDER BY a",
       {"3 3", "5 2"}},
  };
  for (const auto& [q, want] : cases) {
    EXPECT_EQ(texts(ok(q).rows), want) << q;
    // The scan that reads records in place answers as the plain plan does.
    for (bool fast : {true, false}) {
      auto r = read(q, params_, {}, {}, AclScope::non_pack(), fast);
      ASSERT_TRUE(r) << q << ": " << r.error().display();
      EXPECT_EQ(texts(r->rows), want) << q << (fast ? " (fast)" : " (plain)");
    }
  }
}

// A name the statement cannot read where it stands is refused while planning: no row is read and
// nothing is written, whether or not a row would have reached the name.
TEST_F(ProjectionSemantics, UnboundNamesAreRefusedWhilePlanning) {
  struct Case {
    const char* script;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Entity) RETURN x", "x"},
      {"MATCH (n:Entity) WHERE false RETURN x", "x"},
      {"MATCH (n:Nope) RETURN count(zzz)", "zzz"},
      {"MATCH (n:Entity) WHERE m.age > 1 RETURN count(*)", "m"},
      {"MATCH (n:Entity) RETURN n.age, count(m)", "m"},
      {"UNWIND xs AS x RETURN x", "xs"},
      // After an aggregation only its columns are there.
      {"MATCH (n:Entity) RETURN n.age, count(*) ORDER BY n.name", "n"},
      {"MATCH (n:Entity) RETURN n.age AS a, count(*) AS c ORDER BY sum(n.name)", "n"},
      // Around the aggregates only grouping values have one value per group.
      {"MATCH (n:Entity) RETURN n.name AS k, count(*) + n.age AS x", "n"},
      {"MATCH (n:Entity) RETURN count(*) * n:Entity AS l", "n"},
      {"MATCH (n:Entity) RETURN n.age AS k, count(*) + k AS x", "k"},
      {"MATCH (n:Entity) RETURN count(*) AS c, c + 1 AS d", "c"},
      // Writes.
      {"MATCH (a {uuid: $a}) SET a.k = zz", "zz"},
      {"MATCH (a {uuid: $a}) CREATE (x:Entity {uuid: $c, name: q})", "q"},
      {"MATCH (a {uuid: $a}) CALL (zz) { SET a.k = 1 } IN TRANSACTIONS OF 1 ROWS", "zz"},
  };
  for (const auto& c : cases) {
    auto r = run(c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Plan) << c.script;
    EXPECT_EQ(r.error().display(), std::string("variable '") + c.name + "' is not bound")
        << c.script;
  }
  EXPECT_EQ(batches().size(), applied_);
  // A procedure called without YIELD binds columns of its own, which a later clause may read.
  EXPECT_FALSE(ok("CALL db.indexes() RETURN name").rows.empty());
  EXPECT_FALSE(ok("CALL db.indexes() WITH * RETURN name").rows.empty());
}

// An alias that takes over a variable's name means the alias in the WHERE and ORDER BY that
// follow, as it does after a plain projection: `n.age` after `n.age AS n` reads a property of the
// age, which is refused, and an expression equal to an item's reads the alias's value.
TEST_F(ProjectionSemantics, AliasTakingOverAVariablesName) {
  const std::vector<const char*> refused = {
      "MATCH (n:Entity) RETURN n.age AS n ORDER BY n.age",
      "MATCH (n:Entity) RETURN n.age AS n, count(*) AS c ORDER BY n.age",
      "MATCH (n:Entity) WITH n.age AS n, count(*) AS c WHERE n.age > 3 RETURN n",
      "MATCH (n:Entity) WITH DISTINCT n.age AS n WHERE n.age > 3 RETURN n",
      "MATCH (n:Entity) RETURN DISTINCT n.age AS n ORDER BY n.age",
  };
  for (const char* q : refused) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().display(), "type error: cannot read property .age of Scalar(Int(3))") << q;
  }
  const std::vector<std::pair<const char*, Strings>> cases = {
      {"MATCH (a:Entity) WITH a.age AS x RETURN x * -1 AS x, count(*) AS c ORDER BY x * -1",
       {"-3 2", "-5 1"}},
      {"MATCH (a:Entity) WITH a.age AS x WITH x * -1 AS x, count(*) AS c WHERE x * -1 > 4 "
       "RETURN x, c",
       {"-5 1"}},
      {"MATCH (a:Entity) WITH a.age AS x RETURN DISTINCT x * -1 AS x ORDER BY x * -1", {"-3", "-5"}},
      {"MATCH (a:Entity) WITH a.age AS x WITH DISTINCT x * -1 AS x WHERE x * -1 > 4 RETURN x",
       {"-5"}},
      // An alias naming its own variable takes nothing over.
      {"MATCH (n:Entity) RETURN n AS n, count(*) AS c ORDER BY n.name", {"alice 1", "bob 1",
                                                                          "carol 1"}},
      {"MATCH (n:Entity) RETURN n.age AS a, count(*) AS c ORDER BY n.age DESC", {"5 1", "3 2"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(texts(ok(q).rows), want) << q;
}

// An aggregate has a value only as (part of) an item of a WITH or RETURN, and not inside another
// aggregate's argument, which is computed row by row: elsewhere it is refused while planning, even
// where no row would reach it.
TEST_F(ProjectionSemantics, AggregatesOutsideProjectionItemsAreRefusedWhilePlanning) {
  struct Case {
    const char* script;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Entity) RETURN sum(count(*)) AS s", "count"},
      {"MATCH (n:Entity) RETURN n.age, count(*) + max(collect(n.age)[0]) AS s", "collect"},
      {"MATCH (n:Nope) WHERE count(*) > 1 RETURN n", "count"},
      {"MATCH (n:Entity) RETURN n.name ORDER BY count(*)", "count"},
      {"MATCH (n:Entity) RETURN DISTINCT n.name AS x ORDER BY max(x)", "max"},
      {"MATCH (n:Entity) WITH n WHERE collect(n.age) = [] RETURN n", "collect"},
      {"MATCH (n:Entity) RETURN n.age AS a, count(*) AS c ORDER BY sum(a)", "sum"},
      {"UNWIND collect(1) AS x RETURN x", "collect"},
      {"MATCH (a {uuid: $a}) SET a.k = count(*)", "count"},
      {"MATCH (a {uuid: $a}) CALL (a) { SET a.k = min(1) } IN TRANSACTIONS OF 1 ROWS", "min"},
  };
  for (const auto& c : cases) {
    auto r = run(c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Plan) << c.script;
    EXPECT_EQ(r.error().display(),
              std::string("aggregate function ") + c.name +
                  "() may stand only in the items of a WITH or RETURN, outside another aggregate")
        << c.script;
  }
  EXPECT_EQ(batches().size(), applied_);
  // An aggregate a key or a WHERE names as an item reads that item's column.
  const std::vector<std::pair<const char*, Strings>> kept = {
      {"MATCH (n:Entity) RETURN n.age AS a, count(*) AS c ORDER BY count(*) DESC", {"3 2", "5 1"}},
      {"MATCH (n:Entity) WITH n.age AS a, count(*) AS c WHERE count(*) > 1 RETURN a, c",
       {"3 2"}},
  };
  for (const auto& [q, want] : kept) EXPECT_EQ(texts(ok(q).rows), want) << q;
}

// `*` names the variables in scope; with none there is nothing for it to pass on.
TEST_F(ProjectionSemantics, StarWithNothingInScope) {
  for (const char* q : {"MATCH () WITH * RETURN 1 AS one", "MATCH (:Entity) WITH * RETURN count(*)",
                        "MATCH ()-[]->() WITH DISTINCT * RETURN 1 AS one"}) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Plan) << q;
    EXPECT_EQ(r.error().display(), "WITH * has no variables in scope to project") << q;
  }
  EXPECT_EQ(texts(ok("UNWIND [1] AS x WITH * RETURN x").rows), Strings{"1"});
}

}  // namespace
}  // namespace kelvarin::exec

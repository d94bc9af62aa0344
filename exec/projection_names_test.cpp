// What the WHERE of a projection and `*` read, through the engine over a real store: after an
// aggregation or DISTINCT a WHERE naming a grouping expression reads that item's column, as the
// ORDER BY keys do; a name the projection leaves behind stays refused; and `*` with nothing in
// scope is refused before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::texts;
using testing::US;
using Strings = std::vector<std::string>;

// alice (g x, age 3), bob (g x, age 5), carol (g y, age 4), all Entity.
class ProjectionNames : public testing::EngineWriteFixture {
 protected:
  void SetUp() override {
    EngineWriteFixture::SetUp();
    for (uint8_t i = 1; i <= 9; ++i) params_["u" + std::to_string(i)] = types::Value(US(i));
    ok("CREATE (:Entity {uuid: $u1, name: 'alice', g: 'x', age: 3}), "
       "(:Entity {uuid: $u2, name: 'bob', g: 'x', age: 5}), "
       "(:Entity {uuid: $u3, name: 'carol', g: 'y', age: 4})");
  }
};

// Each pair: the WHERE naming the grouping expression, and the same WHERE naming its column.
TEST_F(ProjectionNames, WhereAfterAggregationReadsGroupingColumns) {
  struct Case {
    const char* by_expression;
    const char* by_column;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Entity) WITH n.g AS g, count(*) AS c WHERE n.g = 'x' RETURN g, c",
       "MATCH (n:Entity) WITH n.g AS g, count(*) AS c WHERE g = 'x' RETURN g, c",
       {"'x' 2"}},
      {"MATCH (n:Entity) WITH n.g, count(*) AS c WHERE n.g = 'y' RETURN c",
       "MATCH (n:Entity) WITH n.g, count(*) AS c WHERE `n.g` = 'y' RETURN c",
       {"1"}},
      {"MATCH (n:Entity) WITH n.g AS g, sum(n.age) AS s WHERE n.g <> 'y' AND s > 5 RETURN g, s",
       "MATCH (n:Entity) WITH n.g AS g, sum(n.age) AS s WHERE g <> 'y' AND s > 5 RETURN g, s",
       {"'x' 8"}},
      {"MATCH (n:Entity) WITH n.g AS g, collect(n.name) AS l WHERE size(n.g) = 1 "
       "RETURN g, size(l) ORDER BY g",
       "MATCH (n:Entity) WITH n.g AS g, collect(n.name) AS l WHERE size(g) = 1 "
       "RETURN g, size(l) ORDER BY g",
       {"'x' 2", "'y' 1"}},
      {"MATCH (n:Entity) WITH DISTINCT n.g AS g WHERE n.g = 'y' RETURN g",
       "MATCH (n:Entity) WITH DISTINCT n.g AS g WHERE g = 'y' RETURN g",
       {"'y'"}},
      // On the write path the filter stands between the aggregation and the write.
      {"MATCH (n:Entity) WITH n.g AS g, count(*) AS c WHERE n.g = 'y' "
       "CREATE (m:Fresh {uuid: $u8, name: g}) RETURN m.name, c",
       "MATCH (n:Entity) WITH n.g AS g, count(*) AS c WHERE g = 'y' "
       "MERGE (m:Fresh {uuid: $u8, name: g}) RETURN m.name, c",
       {"'y' 1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(ok(c.by_expression).rows), c.want) << c.by_expression;
    EXPECT_EQ(texts(ok(c.by_column).rows), c.want) << c.by_column;
  }
}

// A WHERE naming what the projection does not keep reads nothing: refused, as a read of a name
// never bound is.
TEST_F(ProjectionNames, WhereAfterAggregationOrDistinctNamingOtherValuesIsRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"MATCH (n:Entity) WITH n.g AS g, count(*) AS c WHERE n.age > 3 RETURN g",
       "variable 'n' is not bound"},
      {"MATCH (n:Entity) WITH DISTINCT n.g AS g WHERE n.age > 3 RETURN g",
       "variable 'n' is not bound"},
  };
  for (const auto& [q, want] : cases) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().display(), want) << q;
  }
}

// `*` projects the variables in scope; with none there is nothing it could name.
TEST_F(ProjectionNames, StarWithNothingInScopeIsRefused) {
  const std::vector<const char*> refused = {
      "MATCH () RETURN *",
      "MATCH ()-[]->() RETURN *",
      "MATCH (:Entity) RETURN DISTINCT *",
      "MATCH (n:Entity) WITH n.age + 1 RETURN *",
      "MATCH (n:Entity {uuid: $u1}) SET n.k = 1 WITH n.k + 1 RETURN *",
  };
  const size_t before = batches().size();
  for (const char* q : refused) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Plan) << q;
    EXPECT_EQ(r.error().display(), "RETURN * has no variables in scope to project") << q;
  }
  EXPECT_EQ(batches().size(), before);

  const std::vector<std::pair<const char*, Strings>> kept = {
      {"MATCH (n:Entity {name: 'bob'}) RETURN *", {"bob"}},
      {"MATCH (n:Entity) WITH count(*) AS c RETURN *", {"3"}},
      {"MATCH (n:Entity {name: 'carol'}) WITH n.age AS a RETURN *", {"4"}},
      {"UNWIND [1, 2] AS x MATCH () RETURN * ORDER BY x LIMIT 1", {"1"}},
  };
  for (const auto& [q, want] : kept) EXPECT_EQ(texts(ok(q).rows), want) << q;
}

}  // namespace
}  // namespace kelvarin::exec

// Lists and maps that statements build nest at most as deep as a stored value may be read back.
// Every walk over a value recurses once per level; a statement that wraps a list in a list clause
// after clause built values tens of thousands of levels deep and overflowed the stack of the
// thread that turned its answer into result values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/row.h"
#include "exec/testutil/engine_write_fixture.h"

namespace kelvarin::exec {
namespace {

class ValueNesting : public testing::EngineWriteFixture {};

// x starts as a scalar; every clause wraps it one level deeper.
std::string wrapped(const std::string& clause, size_t times) {
  std::string q = "UNWIND [1] AS x ";
  for (size_t i = 0; i < times; ++i) q += clause + " ";
  return q + "RETURN x";
}

TEST_F(ValueNesting, EveryWayOfWrappingStopsAtTheStoredDepth) {
  const std::string too_deep = "type error: lists and maps nest at most 128 levels deep";
  struct Case {
    std::string clause;
    size_t levels;  // that one clause wraps
  };
  const std::vector<Case> cases = {
      {"WITH [x] AS x", 1},        {"WITH {a: x} AS x", 1},       {"WITH [v IN [1] | x] AS x", 1},
      {"WITH collect(x) AS x", 1}, {"WITH [collect(x)] AS x", 2},
  };
  for (const auto& [clause, levels] : cases) {
    auto deepest = run(wrapped(clause, kMaxValueNesting / levels));
    ASSERT_TRUE(deepest) << clause << ": " << deepest.error().display();
    ASSERT_EQ(deepest->rows.size(), 1u) << clause;
    EXPECT_TRUE(deepest->rows[0].get("x")->to_value()) << clause;
    EXPECT_FALSE(nests_deeper_than(*deepest->rows[0].get("x"), kMaxValueNesting)) << clause;
    EXPECT_TRUE(nests_deeper_than(*deepest->rows[0].get("x"), kMaxValueNesting - 1)) << clause;

    auto deeper = run(wrapped(clause, kMaxValueNesting / levels + 1));
    ASSERT_FALSE(deeper) << clause;
    EXPECT_EQ(deeper.error().display(), too_deep) << clause;
  }
}

// The statement that overflowed the stack: a list nested sixty deep, wrapped sixty levels deeper
// in each of some hundreds of clauses, then sorted and returned.
TEST_F(ValueNesting, ClauseAfterClauseFailsInsteadOfOverflowingTheStack) {
  const std::string sixty(60, '[');
  const std::string closed(60, ']');
  std::string q = "UNWIND [0] AS z WITH " + sixty + "1" + closed + " AS x ";
  for (int i = 0; i < 900; ++i) q += "WITH " + sixty + "x" + closed + " AS x ";
  q += "UNWIND [x, x] AS y RETURN y ORDER BY y";
  auto r = run(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "type error: lists and maps nest at most 128 levels deep");
}

TEST(NestsDeeperThan, CountsListAndMapLevels) {
  using types::Value;
  const RuntimeValue scalar = RuntimeValue::scalar(Value(1));
  const RuntimeValue flat = RuntimeValue::list({scalar, RuntimeValue::null()});
  types::ValueMap m;
  m.emplace("a", Value(types::ValueList{Value(1)}));
  const RuntimeValue map_of_list = RuntimeValue::scalar(Value(std::move(m)));
  const RuntimeValue list_of_map = RuntimeValue::list({map_of_list});
  struct Case {
    const RuntimeValue* v;
    size_t depth;
  };
  for (const auto& [v, depth] :
       std::vector<Case>{{&scalar, 0}, {&flat, 1}, {&map_of_list, 2}, {&list_of_map, 3}}) {
    EXPECT_FALSE(nests_deeper_than(*v, depth)) << v->display();
    if (depth > 0) {
      EXPECT_TRUE(nests_deeper_than(*v, depth - 1)) << v->display();
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec

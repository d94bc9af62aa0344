#include "exec/aggregate.h"

#include <gtest/gtest.h>

#include <limits>

#include "exec/testutil/exec_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

class AggregateTest : public ExecFixture {
 protected:
  // One row per value, binding it to x.
  static std::vector<Row> rows_of(std::vector<RuntimeValue> xs) {
    std::vector<Row> rows;
    for (auto& x : xs) {
      Row r;
      r.bind("x", std::move(x));
      rows.push_back(std::move(r));
    }
    return rows;
  }
  ExecResult<RuntimeValue> agg(const std::string& text, const std::vector<Row>& rows) {
    return eval_aggregate_expr(X(text), rows, ctx());
  }
  ExecResult<std::vector<Row>> run(std::vector<Row> input, std::vector<cypher::PlanItem> group,
                                   std::vector<std::pair<std::string, std::string>> aggs) {
    std::vector<cypher::AggItem> items;
    for (auto& [name, text] : aggs) items.push_back({name, X(text), false});
    return aggregate_rows(std::move(input), group, items, ctx());
  }
};

TEST_F(AggregateTest, FunctionsOverOneGroup) {
  types::ValueMap m;
  m.emplace("a", Value(1));
  struct Case {
    std::string text;
    std::vector<RuntimeValue> xs;
    RuntimeValue want;
  };
  const std::vector<Case> cases = {
      {"count(*)", {}, I(0)},
      {"count(x)", {}, I(0)},
      {"sum(x)", {}, I(0)},
      {"avg(x)", {}, Nul()},
      {"min(x)", {}, Nul()},
      {"max(x)", {}, Nul()},
      {"collect(x)", {}, L({})},
      {"count(*)", {Nul(), I(1), I(1)}, I(3)},
      {"count(DISTINCT *)", {I(1), I(1)}, I(2)},  // DISTINCT does not apply to count(*)
      {"count(x)", {Nul(), I(1), SV(Value()), I(1)}, I(2)},
      {"count(DISTINCT x)", {I(1), I(1), F(1.0), Nul()}, I(2)},
      {"count(DISTINCT x)",
       {Nd(U(1), node_record(U(1), "a")), Nd(U(1), node_record(U(1), "b"))},
       I(1)},
      {"collect(DISTINCT x)", {F(0.0), F(-0.0), F(0.0)}, L({F(0.0), F(-0.0)})},
      {"sum(x)", {I(1), I(2)}, I(3)},
      {"sum(x)", {I(1), F(2.5)}, F(3.5)},
      {"sum(x)", {T(1), T(2)}, I(3)},
      {"sum(x)", {Nul(), I(4)}, I(4)},
      {"sum(DISTINCT x)", {I(2), I(2), F(2.0)}, F(4.0)},
      {"avg(x)", {I(1), I(2)}, F(1.5)},
      {"avg(x)", {T(2), T(4)}, F(3.0)},
      {"min(x)", {S("b"), S("a")}, S("a")},
      {"min(x)", {I(3), S("a"), I(1)}, I(1)},
      {"min(x)", {I(1), F(1.0)}, I(1)},  // the earliest of equal values stays
      {"max(x)", {Nd(U(1)), I(5)}, Nd(U(1))},
      {"max(x)", {B(true), I(5)}, B(true)},
      {"max(x)", {I(1), I(9), T(4)}, I(9)},
      {"collect(x)", {Nul(), I(2), Nul(), I(1)}, L({I(2), I(1)})},
      {"count(*) + 1", {I(1), I(1)}, I(3)},
      {"[count(*), sum(x)]", {I(1), I(2)}, L({I(2), I(3)})},
      {"-sum(x)", {I(1), I(2)}, I(-3)},
      {"collect(x)[0]", {I(7), I(8)}, I(7)},
      {"collect(x)[1..]", {I(7), I(8)}, L({I(8)})},
      {"1 + 2", {I(7)}, I(3)},
      {"max(x.a)", {SV(Value(m))}, I(1)},
  };
  for (const auto& c : cases) {
    auto got = agg(c.text, rows_of(c.xs));
    ASSERT_TRUE(got) << c.text << ": " << got.error().display();
    EXPECT_RV(*got, c.want) << c.text;
  }
}

TEST_F(AggregateTest, Failures) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string shape = cypher::debug_string(X("toString(count(*))"));
  struct Case {
    std::string text;
    std::vector<RuntimeValue> xs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sum(x)", {I(1), S("a")}, "type error: sum() over non-numeric values"},
      {"sum(x)", {I(kMax), I(1)}, "arithmetic error: integer overflow"},
      {"sum(x)", {F(0.5), I(kMax), I(1)}, "arithmetic error: integer overflow"},
      {"avg(x)", {I(1), B(true)}, "type error: avg() over non-numeric values"},
      {"count(*) + x", {I(1)}, "variable 'x' is not bound"},
      {"toString(count(*))",
       {I(1)},
       "unsupported in read execution: aggregate expression shape: " + shape},
      {"COUNT(x)", {I(1)}, "unknown function COUNT()"},
      {"count()", {I(1)}, "type error: count() expects an argument"},
      {"sum(nope)", {I(1)}, "variable 'nope' is not bound"},
  };
  for (const auto& c : cases) {
    auto got = agg(c.text, rows_of(c.xs));
    ASSERT_FALSE(got) << c.text << ": " << got->display();
    EXPECT_EQ(got.error().display(), c.error) << c.text;
  }
  EXPECT_TRUE(shape.starts_with("FnCall")) << shape;
}

TEST_F(AggregateTest, GroupingRows) {
  // No grouping items and no input: one row of defaults.
  auto none = run({}, {}, {{"c", "count(*)"}, {"s", "sum(x)"}, {"xs", "collect(x)"}});
  ASSERT_TRUE(none) << none.error().display();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_RV(*(*none)[0].get("c"), I(0));
  EXPECT_RV(*(*none)[0].get("s"), I(0));
  EXPECT_RV(*(*none)[0].get("xs"), L({}));

  // Grouping items and no input: no rows.
  auto empty = run({}, {{X("x"), std::nullopt}}, {{"c", "count(*)"}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Groups in the order of their first rows; 1 and 1.0 apart; one node identity one group.
  auto input = rows_of({I(1), F(1.0), I(1), Nd(U(5), node_record(U(5), "a")), Nul(),
                        Nd(U(5), node_record(U(5), "b")), SV(Value())});
  auto grouped = run(input, {{X("x"), std::nullopt}, {X("1"), std::string("one")}},
                     {{"c", "count(*)"}, {"x", "count(x)"}});
  ASSERT_TRUE(grouped) << grouped.error().display();
  ASSERT_EQ(grouped->size(), 4u);
  const std::vector<std::pair<RuntimeValue, int64_t>> want = {
      {I(1), 2}, {F(1.0), 1}, {Nd(U(5)), 2}, {Nul(), 2}};
  for (size_t i = 0; i < want.size(); ++i) {
    const Row& r = (*grouped)[i];
    // x bound first as the grouping item, then replaced in place by the aggregate named x.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r.bindings()[0].first, "x");
    EXPECT_EQ(r.bindings()[1].first, "one");
    EXPECT_EQ(r.bindings()[2].first, "c");
    EXPECT_RV(*r.get("c"), I(want[i].second)) << i;
  }
  EXPECT_RV(*(*grouped)[0].get("x"), I(2));
  EXPECT_RV(*(*grouped)[3].get("x"), I(0));  // the null group counts no non-null x

  // An unaliased grouping item is named by its rendering.
  auto named = run(rows_of({I(1)}), {{X("x + 1"), std::nullopt}}, {{"n", "count(*)"}});
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)[0].bindings()[0].first, "expr");

  // An evaluation error while computing a key fails the whole aggregation.
  auto bad = run(rows_of({I(1)}), {{X("nope"), std::nullopt}}, {{"c", "count(*)"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "variable 'nope' is not bound");
}

// Grouping many rows into many groups stays one hash lookup per row; the order of first arrival
// and every member are kept.
TEST_F(AggregateTest, ManyGroups) {
  std::vector<RuntimeValue> xs;
  for (int i = 0; i < 20000; ++i) xs.push_back(I((i * 7919) % 5000));
  auto out = run(rows_of(xs), {{X("x"), std::nullopt}}, {{"c", "count(*)"}});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 5000u);
  for (size_t i = 0; i < out->size(); ++i) {
    EXPECT_RV(*(*out)[i].get("x"), I((static_cast<int64_t>(i) * 7919) % 5000));
    EXPECT_RV(*(*out)[i].get("c"), I(4));
  }
}

TEST(GroupTable, FindsByKeyBytes) {
  GroupTable t;
  EXPECT_EQ(t.find_or_add("a"), 0u);
  EXPECT_EQ(t.find_or_add(std::string("a\0b", 3)), 1u);
  EXPECT_EQ(t.find_or_add("a"), 0u);
  EXPECT_EQ(t.find_or_add(std::string("a\0b", 3)), 1u);
  EXPECT_EQ(t.groups().size(), 2u);
}

// Numbers in order of first appearance across several doublings of the table, with keys that
// share all but their last byte, the empty key, embedded NUL bytes and prefixes of one another.
TEST(GroupKeyIndex, NumbersKeysInOrderOfFirstAppearance) {
  std::vector<std::string> keys = {"",   std::string(1, '\0'), std::string("a\0", 2), "a",
                                   "ab", std::string(40, 'k')};
  for (int i = 0; i < 3000; ++i) {
    std::string k(24, 'g');
    k[22] = static_cast<char>(i / 256);
    k[23] = static_cast<char>(i % 256);
    keys.push_back(std::move(k));
  }
  GroupKeyIndex index;
  for (size_t i = 0; i < keys.size(); ++i) {
    bool added = false;
    ASSERT_EQ(index.find_or_add(keys[i], &added), i) << i;
    ASSERT_TRUE(added) << i;
    // Every earlier key still finds its own number after the table grew.
    if ((i & (i - 1)) == 0) {
      for (size_t j = 0; j <= i; ++j) {
        ASSERT_EQ(index.find_or_add(keys[j], &added), j) << i << " " << j;
        ASSERT_FALSE(added);
      }
    }
  }
  EXPECT_EQ(index.size(), keys.size());
  for (size_t j = keys.size(); j-- > 0;) {
    bool added = true;
    EXPECT_EQ(index.find_or_add(keys[j], &added), j);
    EXPECT_FALSE(added);
  }
}

TEST(ContainsAggregate, Shapes) {
  EXPECT_TRUE(contains_aggregate(X("count(*)")));
  EXPECT_TRUE(contains_aggregate(X("toString(sum(x))")));
  EXPECT_TRUE(contains_aggregate(X("{a: collect(x)}")));
  EXPECT_TRUE(contains_aggregate(X("[v IN collect(x) | v]")));
  EXPECT_TRUE(contains_aggregate(X("max(x) IS NULL")));
  EXPECT_TRUE(contains_aggregate(X("collect(x)[0..min(x)]")));
  EXPECT_FALSE(contains_aggregate(X("COUNT(x)")));
  EXPECT_FALSE(contains_aggregate(X("x + size(y)")));
}

TEST(Extreme, IncomparableFirstValueStays) {
  const RuntimeValue xs[] = {B(true), I(1), I(2)};
  EXPECT_RV(extreme(xs, std::weak_ordering::greater), B(true));
  const RuntimeValue ys[] = {I(1), B(true), I(2)};
  EXPECT_RV(extreme(ys, std::weak_ordering::greater), I(2));
  EXPECT_RV(extreme({}, std::weak_ordering::less), Nul());
}

}  // namespace
}  // namespace kelvarin::exec

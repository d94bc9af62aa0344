#include "exec/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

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

// min and max order a column of mixed kinds as ORDER BY does (numbers before strings before
// every other kind), values that order equal by their grouping keys, so neither answer hangs on
// the order the rows come in.
TEST_F(AggregateTest, MinAndMaxOfMixedKindsInEveryOrder) {
  struct Case {
    std::vector<RuntimeValue> xs;
    RuntimeValue min;
    RuntimeValue max;
  };
  const std::vector<Case> cases = {
      {{S("b"), I(3), F(2.5), S("a"), I(-1), Nul()}, I(-1), S("b")},
      {{B(true), I(1), S("a"), I(2)}, I(1), B(true)},
      {{B(true), B(false), Nul()}, B(false), B(true)},
      {{I(1), F(1.0), I(0)}, I(0), F(1.0)},
      {{L({I(2)}), I(7), L({I(1)})}, I(7), L({I(2)})},
  };
  for (const auto& c : cases) {
    std::vector<size_t> order(c.xs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::vector<RuntimeValue> in;
      for (size_t i : order) in.push_back(c.xs[i]);
      auto lo = agg("min(x)", rows_of(in));
      auto hi = agg("max(x)", rows_of(in));
      ASSERT_TRUE(lo && hi);
      EXPECT_RV(*lo, c.min);
      EXPECT_RV(*hi, c.max);
    } while (std::next_permutation(order.begin(), order.end()));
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

// Values of every kind, with the neighbours a key writer gets wrong: 1 and 1.0 and the
// timestamp 1, -0.0 and 0.0, texts that hold another kind's key bytes, the empty text, a text
// past the short-string size, nulls of both forms, lists and maps held as scalars.
std::vector<RuntimeValue> key_values() {
  types::ValueMap m;
  m.emplace("a", Value(1));
  PathValue path;
  path.nodes.emplace_back(U(1), node_record(U(1)));
  path.nodes.emplace_back(U(2), node_record(U(2)));
  path.edges.emplace_back(U(3), edge_record(U(3), U(1), U(2)));
  return {
      Nul(),
      SV(Value()),
      B(false),
      B(true),
      I(0),
      I(1),
      I(-1),
      I(256),
      I(std::numeric_limits<int64_t>::min()),
      I(std::numeric_limits<int64_t>::max()),
      F(1.0),
      F(0.0),
      F(-0.0),
      F(2.5),
      F(std::numeric_limits<double>::quiet_NaN()),
      T(1),
      T(-7),
      S(""),
      S("1"),
      S("g1"),
      S(std::string("\x02\0\0\0\0\0\0\0\x01", 9)),
      S(std::string("a\0b", 3)),
      S(std::string(40, 'k')),
      SV(Value(types::ValueList{Value(1), Value()})),
      SV(Value(m)),
      L({}),
      L({I(1), Nul(), S("g1")}),
      Nd(U(1)),
      Nd(U(2)),
      Ed(U(1), U(2), U(3)),
      RuntimeValue::path(path),
  };
}

TEST(GroupKey, IsTheValueKeyThenTheSeparator) {
  const auto values = key_values();
  for (const auto& v : values) {
    // Appended behind bytes already there, and twice, so that a writer that misplaces its bytes
    // or miscounts the length shows.
    std::string got = "pre";
    append_group_key(v, got);
    append_group_key(v, got);
    std::string want = "pre";
    for (int i = 0; i < 2; ++i) {
      encode_key(v, want);
      want += '\xFE';
    }
    EXPECT_EQ(got, want) << v.display();
  }
}

// Looking values up by value gives every one the group that looking up its key bytes gives,
// over rows of values in a shuffled order with many repeats, across several doublings.
TEST(GroupKeyIndex, ValueLookupsNumberAsKeyLookups) {
  std::vector<RuntimeValue> values = key_values();
  for (int i = 0; i < 600; ++i) {
    values.push_back(I(i % 300));
    values.push_back(F(static_cast<double>(i % 150)));
    values.push_back(S("g" + std::to_string(i % 250)));
    values.push_back(T(i % 100));
  }
  std::mt19937_64 r(7);
  std::vector<size_t> order;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < values.size(); ++i) order.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), r);
  GroupKeyIndex by_value;
  GroupKeyIndex by_key;
  for (size_t i : order) {
    std::string key;
    append_group_key(values[i], key);
    bool added_v = false;
    bool added_k = false;
    const size_t gv = by_value.find_or_add_value(values[i], &added_v);
    const size_t gk = by_key.find_or_add(key, &added_k);
    ASSERT_EQ(gv, gk) << values[i].display();
    ASSERT_EQ(added_v, added_k) << values[i].display();
  }
  EXPECT_EQ(by_value.size(), by_key.size());
}

// The counting aggregation against the general one over the same generated rows: one and two
// grouping items, count(*) and count of a variable, rows that bind their names in different
// orders (the counting one looks where the last row held a name first), grouping items that are
// no variable, and a row that lacks a grouping variable or a counted one.
TEST_F(AggregateTest, CountingAnswersAsGroupingRows) {
  const auto kinds = key_values();
  std::mt19937_64 r(11);
  std::vector<Row> input;
  for (int i = 0; i < 400; ++i) {
    Row row;
    if (r() % 3 == 0) row.bind("pad", I(i));
    row.bind("x", kinds[r() % kinds.size()]);
    if (r() % 4 == 0) row.bind("pad2", S("p"));
    row.bind("y", r() % 5 == 0 ? Nul() : I(static_cast<int64_t>(r() % 3)));
    input.push_back(std::move(row));
  }
  Row lacks_x;
  lacks_x.bind("y", I(1));
  Row lacks_y;
  lacks_y.bind("x", I(1));
  struct Case {
    std::vector<cypher::PlanItem> group;
    std::vector<std::pair<std::string, std::string>> aggs;
    std::vector<Row> extra;  // rows after the generated ones
  };
  const std::vector<Case> cases = {
      {{{X("x"), std::nullopt}}, {{"c", "count(*)"}}, {}},
      {{{X("x"), std::string("g")}}, {{"c", "count(*)"}, {"n", "count(y)"}}, {}},
      {{{X("y"), std::nullopt}, {X("x"), std::nullopt}}, {{"n", "count(x)"}}, {}},
      {{{X("x"), std::nullopt}, {X("y + 1"), std::string("z")}}, {{"c", "count(*)"}}, {}},
      {{{X("[x]"), std::nullopt}}, {{"c", "count(*)"}, {"n", "count(y)"}}, {}},
      {{}, {{"c", "count(*)"}, {"n", "count(y)"}}, {}},
      {{{X("x"), std::nullopt}}, {{"c", "count(*)"}}, {lacks_x}},
      {{{X("x"), std::nullopt}}, {{"n", "count(y)"}}, {lacks_y}},
      {{{X("y"), std::nullopt}, {X("x"), std::nullopt}}, {{"c", "count(*)"}}, {lacks_x}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    std::vector<cypher::AggItem> items;
    for (const auto& [name, text] : c.aggs) items.push_back({name, X(text), false});
    ASSERT_TRUE(CountingAggregation::fits(items)) << n;
    std::vector<Row> rows = input;
    for (const auto& e : c.extra) rows.push_back(e);
    CountingAggregation counting(c.group, items);
    for (const auto& row : rows) counting.add(row, ctx());
    auto fast = counting.finish();
    auto plain = aggregate_rows(rows, c.group, items, ctx());
    ASSERT_EQ(bool(fast), bool(plain)) << n;
    if (!plain) {
      EXPECT_EQ(fast.error().display(), plain.error().display()) << n;
      continue;
    }
    ASSERT_EQ(fast->size(), plain->size()) << n;
    EXPECT_GT(plain->size(), c.group.empty() ? 0u : 10u) << n;
    for (size_t i = 0; i < plain->size(); ++i) {
      const auto& f = (*fast)[i].bindings();
      const auto& p = (*plain)[i].bindings();
      ASSERT_EQ(f.size(), p.size()) << n << " " << i;
      for (size_t j = 0; j < p.size(); ++j) {
        EXPECT_EQ(f[j].first, p[j].first) << n << " " << i;
        EXPECT_RV(f[j].second, p[j].second) << n << " " << i << " " << p[j].first;
      }
    }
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

// A value of a kind that numbers do not compare with ranks above them, first or not.
TEST(Extreme, EveryKindRanks) {
  const RuntimeValue xs[] = {B(true), I(1), I(2)};
  EXPECT_RV(extreme(xs, std::weak_ordering::greater), B(true));
  EXPECT_RV(extreme(xs, std::weak_ordering::less), I(1));
  const RuntimeValue ys[] = {I(1), B(true), I(2)};
  EXPECT_RV(extreme(ys, std::weak_ordering::greater), B(true));
  EXPECT_RV(extreme(ys, std::weak_ordering::less), I(1));
  EXPECT_RV(extreme({}, std::weak_ordering::less), Nul());
}

}  // namespace
}  // namespace kelvarin::exec

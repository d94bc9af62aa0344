#include "exec/ops.h"

#include <gtest/gtest.h>

#include "exec/testutil/held_bytes.h"
#include "exec/testutil/past_deadline.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Rows = std::vector<std::string>;

class OpsTest : public PipelineFixture {
 protected:
  // The rows of a hand-built plan.
  ExecResult<std::vector<std::string>> run(cypher::PlanNode root, QueryLimits limits = {}) {
    cypher::LogicalPlan plan;
    plan.roots.push_back(std::move(root));
    ReadRequest req;
    req.store = &store();
    req.shard = kShard;
    req.limits = limits;
    auto r = execute_read_with_stats(plan, std::move(req));
    if (!r) return exec_fail(std::move(r.error()));
    return texts(r->rows);
  }

  static cypher::PlanNode unwind(std::string list) {
    return cypher::PlanNode::Unwind{{}, X(list), "x"};
  }
};

TEST_F(OpsTest, Ordering) {
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"UNWIND [3, null, 1, 2] AS x RETURN x ORDER BY x", {"1", "2", "3", "null"}},
      {"UNWIND [3, null, 1, 2] AS x RETURN x ORDER BY x DESC", {"null", "3", "2", "1"}},
      {"UNWIND [2, null, 1.5] AS x RETURN x ORDER BY x", {"1.5", "2", "null"}},
      // Equal keys keep their input order.
      {"UNWIND [[1, 'a'], [1.0, 'b'], [0, 'c'], [1, 'd']] AS p RETURN p[1] AS v ORDER BY p[0]",
       {"'c'", "'a'", "'b'", "'d'"}},
      {"UNWIND [1, 'a', 2.5, true, null, 'b', 0, [1], -1, 0.0 / 0.0] AS x RETURN x ORDER BY x",
       {"-1", "0", "1", "2.5", "NaN", "'a'", "'b'", "true", "[1]", "null"}},
      {"UNWIND [1, 1.0, 1, null, null] AS x RETURN DISTINCT x", {"1", "1", "null"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(rows(q), want) << q;
}

// Keys that mix every kind, in many orders, sort without fault (run under the address
// sanitizer) and return every row.
TEST_F(OpsTest, MixedKindSortIsDefined) {
  std::vector<Row> input;
  const std::vector<RuntimeValue> values = {I(3),     F(0.0 / 0.0), S("b"),    B(true), Nul(),
                                            F(-1.5),  S(""),        L({I(1)}), T(7),    I(-9),
                                            F(1e300), S("a"),       B(false),  Nd(U(1))};
  for (int i = 0; i < 2000; ++i) {
    Row r;
    r.bind("k", values[(i * 7919) % values.size()]);
    r.bind("i", I(i));
    input.push_back(std::move(r));
  }
  std::vector<cypher::SortKey> keys = {{var("k"), false}};
  auto sorted = sort_rows(input, keys, ctx());
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->size(), input.size());
  // Numbers first, in order; null last.
  EXPECT_EQ(text_of(*sorted->front().get("k")), "-9");
  EXPECT_EQ(text_of(*sorted->back().get("k")), "null");
  keys[0].second = true;
  auto desc = sort_rows(input, keys, ctx());
  ASSERT_TRUE(desc);
  EXPECT_EQ(text_of(*desc->front().get("k")), "null");
}

TEST_F(OpsTest, TopKAndLimit) {
  auto sorted = [&](std::optional<cypher::Expr> k) {
    return cypher::PlanNode::Sort{unwind("[3, 1, 2]"), {{var("x"), false}}, std::move(k)};
  };
  EXPECT_EQ(run(sorted(lit(2))).value(), (Rows{"1", "2"}));
  EXPECT_EQ(run(sorted(lit(-1))).value(), Rows{});
  // The cut is the LIMIT of its clause: what a LIMIT refuses, it refuses the same way.
  for (auto bad : {litf(1.5), litnull(), lits("1")}) {
    auto r = run(sorted(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "type error: LIMIT expects an integer");
  }
  EXPECT_EQ(run(cypher::PlanNode::Limit{unwind("[3, 1, 2]"), lit(-3)}).value(), Rows{});
  for (auto bad : {litf(1.0), litnull(), lits("1"), var("x")}) {
    auto r = run(cypher::PlanNode::Limit{unwind("[3, 1, 2]"), bad});
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(rows("UNWIND [1, 2, 3] AS x RETURN x LIMIT $n", {{"n", Value(int64_t{2})}}),
            (Rows{"1", "2"}));
}

TEST_F(OpsTest, PlansThatReadNothing) {
  EXPECT_EQ(run(cypher::PlanNode::NoOp{"schema"}).value(), Rows{});
  cypher::LogicalPlan empty;
  ReadRequest req;
  req.store = &store();
  auto r = execute_read_with_stats(empty, std::move(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unsupported in read execution: empty plan");
  auto write =
      run(cypher::PlanNode::Chain{unwind("[1]"), cypher::PlanNode(cypher::PlanNode::DeleteOps{})});
  ASSERT_FALSE(write);
  EXPECT_TRUE(
      write.error().display().starts_with("unsupported in read execution: not a read operator: "))
      << write.error().display();
}

// A list parameter unwinds to the rows the same list written in the query gives, at every depth,
// once per input row; a null parameter gives none, any other value fails as a literal would.
TEST_F(OpsTest, UnwindOfAParameterMatchesTheWrittenList) {
  const Value nested(std::vector<Value>{
      Value(int64_t{1}), Value(std::vector<Value>{Value(int64_t{2}), Value(std::vector<Value>{})}),
      Value(types::ValueMap{{"a", Value("x")}}), Value()});
  const std::vector<std::tuple<std::string, Value, std::string>> cases = {
      {"UNWIND $xs AS x RETURN x", nested, "UNWIND [1, [2, []], {a: 'x'}, null] AS x RETURN x"},
      {"UNWIND $xs AS x RETURN x", Value(std::vector<Value>{}), "UNWIND [] AS x RETURN x"},
      {"UNWIND $xs AS x RETURN x", Value(), "UNWIND null AS x RETURN x"},
      {"UNWIND [1, 2] AS y UNWIND $xs AS x RETURN y, x", nested,
       "UNWIND [1, 2] AS y UNWIND [1, [2, []], {a: 'x'}, null] AS x RETURN y, x"},
      {"UNWIND $xs AS x UNWIND x AS y RETURN y",
       Value(std::vector<Value>{Value(std::vector<Value>{Value(int64_t{3}), Value("z")}),
                                Value(std::vector<Value>{})}),
       "UNWIND [[3, 'z'], []] AS x UNWIND x AS y RETURN y"},
      {"UNWIND $xs AS x RETURN x.a", Value(std::vector<Value>{nested.as_list()[2]}),
       "UNWIND [{a: 'x'}] AS x RETURN x.a"},
  };
  for (const auto& [q, xs, written] : cases) {
    EXPECT_EQ(rows(q, {{"xs", xs}}), rows(written)) << q;
  }
  for (const auto& [params, written] : std::vector<std::pair<types::ValueMap, std::string>>{
           {{{"xs", Value(int64_t{4})}}, "UNWIND 4 AS x RETURN x"},
           {{{"xs", Value("s")}}, "UNWIND 's' AS x RETURN x"},
           {{}, ""},
       }) {
    auto r = read("UNWIND $xs AS x RETURN x", params);
    ASSERT_FALSE(r);
    if (written.empty()) {
      EXPECT_EQ(r.error().display(), ExecError::missing_parameter("xs").display());
    } else {
      EXPECT_EQ(r.error().display(), error(written)) << written;
    }
  }
}

// ORDER BY ... LIMIT k holds about 2k rows, not the input, and returns what the full stable sort
// returns first, ties in input order.
TEST_F(OpsTest, BoundedTopK) {
  std::vector<Value> items;
  for (int64_t i = 0; i < 5000; ++i)
    items.push_back(Value(std::vector<Value>{Value(i % 7), Value(i)}));
  types::ValueMap params{{"xs", Value(std::move(items))}};
  QueryLimits small;
  small.max_rows_held = 4000;
  const std::string q = "UNWIND $xs AS p RETURN p[1] AS i ORDER BY p[0] DESC";
  for (int64_t k : {0, 3, 1500}) {
    params["k"] = Value(k);
    auto top = read(q + " LIMIT $k", params, {}, small);
    ASSERT_TRUE(top) << top.error().display();
    auto full = read(q, params);
    ASSERT_TRUE(full) << full.error().display();
    full->rows.resize(static_cast<size_t>(k));
    EXPECT_EQ(texts(top->rows), texts(full->rows)) << k;
  }
  EXPECT_FALSE(read(q, params, {}, small));
}

TEST(OutputColumns, Names) {
  const std::vector<std::pair<std::string, std::optional<Rows>>> cases = {
      {"MATCH (n) RETURN n.name, count(n)", Rows{"n.name", "count"}},
      {"UNWIND [1] AS x RETURN 1, 2", Rows{"expr", "expr"}},
      {"UNWIND [1] AS x RETURN $p", Rows{"$p"}},
      {"MATCH (n) RETURN n.a.b", Rows{"n.a.b"}},
      {"MATCH (n) RETURN [n][0].x", Rows{"expr.x"}},
      {"MATCH (n) RETURN n.name AS x ORDER BY x LIMIT 2", Rows{"x"}},
      {"MATCH (n) RETURN DISTINCT n", Rows{"n"}},
  };
  for (const auto& [q, want] : cases) {
    auto plans = cypher::lower(*cypher::parse_script(q));
    ASSERT_TRUE(plans) << q;
    EXPECT_EQ(output_columns(plans->back().roots.front()), want) << q;
  }
  EXPECT_EQ(output_columns(cypher::PlanNode::AllNodesScan{"n"}), std::nullopt);
}

// Past a work bound the query fails with an error naming the bound; below it, it runs.
TEST_F(OpsTest, WorkBounds) {
  QueryLimits three;
  three.max_rows_held = 3;
  const std::string held = "query exceeded the limit of 3 rows held (max_rows_held)";
  EXPECT_EQ(error("UNWIND [5, 4, 3, 2, 1] AS x RETURN x ORDER BY x", three),
            "unsupported in read execution: " + held);
  EXPECT_EQ(error("UNWIND [5, 4, 3, 2, 1] AS x RETURN x", three),
            "unsupported in read execution: " + held);
  EXPECT_EQ(error("UNWIND [5, 4, 3, 2, 1] AS x RETURN x, count(*)", three),
            "unsupported in read execution: " + held);
  EXPECT_EQ(error("UNWIND [5, 4, 3, 2, 1] AS x RETURN DISTINCT x LIMIT 4", three),
            "unsupported in read execution: " + held);
  auto limited = read("UNWIND [5, 4, 3, 2, 1] AS x RETURN x LIMIT 3", {}, {}, three);
  ASSERT_TRUE(limited) << limited.error().display();

  for (uint8_t i = 1; i <= 3; ++i) add_node(node_record(U(i), std::string(1, 'a' + i - 1), {1}));
  add_edge(edge(1, 1, 2, "ab"));
  add_edge(edge(2, 2, 3, "bc"));
  add_edge(edge(3, 3, 1, "ca"));
  QueryLimits paths;
  paths.max_paths_expanded = 3;
  const std::string walk =
      "MATCH (a {uuid: '00000000-0000-0000-0000-000000000001'})-[*]->(x) RETURN x";
  EXPECT_EQ(error(walk, paths),
            "unsupported in read execution: query exceeded the limit of 3 paths expanded "
            "(max_paths_expanded)");
  paths.max_paths_expanded = 4;
  auto all = read(walk, {}, {}, paths);
  EXPECT_TRUE(all) << all.error().display();
  // The walk streams: a LIMIT stops it before it makes every path.
  paths.max_paths_expanded = 3;
  EXPECT_TRUE(read(walk + " LIMIT 1", {}, {}, paths));

  for (int i = 0; i < 300; ++i) {
    add_node(node_record(U(static_cast<uint8_t>(i), 9), "n", {2}));
  }
  EXPECT_EQ(
      error("MATCH (a:Episodic), (b:Episodic) RETURN count(*)", deadline_past_at_first_check()),
      "unsupported in read execution: query exceeded its deadline of 1 ms (deadline)");
}

// Rows that each carry a large built value are bounded by their bytes, not only by their number:
// a statement of two hundred bytes sorted a hundred rows of a hundred thousand list elements
// each, three quarters of a gigabyte, and each UNWIND more multiplied it by ten, far below the
// bound on rows held. Every holder of rows counts them: a sort, the top k, grouping (with and
// without a list per group), DISTINCT and the result itself.
TEST_F(OpsTest, RowsHeldAreBoundedByTheirBytes) {
  // Ten rows, each y and its own list of a thousand elements.
  const std::string rows =
      "UNWIND [1] AS x UNWIND " + kTenDigits + " AS y WITH y, " + thousand_of_y() + " AS big ";
  // The bound holds four such rows, as `row_bytes` counts them: ten are past it, two are not.
  QueryLimits small;
  small.max_bytes_held = 4 * thousand_row_bytes();
  const std::string over = "unsupported in read execution: query exceeded the limit of " +
                           std::to_string(small.max_bytes_held) +
                           " bytes held (max_bytes_held)";
  for (const std::string tail : {
           "WITH y, big ORDER BY y RETURN y",
           "WITH y, big ORDER BY y LIMIT 5 RETURN y",
           "RETURN big, count(*) AS n",
           "RETURN y, collect(big) AS c",
           "RETURN DISTINCT y, big",
           "RETURN y, big",
       }) {
    EXPECT_EQ(error(rows + tail, small), over) << tail;
    auto unbounded = read(rows + tail);
    EXPECT_TRUE(unbounded) << tail << ": " << unbounded.error().display();
  }
  // Rows streamed through, a few of them held, or results without the large value stay below
  // the bound.
  for (const std::string tail : {"RETURN count(*) AS n", "RETURN y, big LIMIT 2",
                                 "RETURN y, size(big) AS n", "RETURN DISTINCT y"}) {
    auto r = read(rows + tail, {}, {}, small);
    EXPECT_TRUE(r) << tail << ": " << r.error().display();
  }
}

// The top k gives back the bytes of the rows it cuts: five thousand rows pass through a bound
// that holds half of them.
TEST_F(OpsTest, TopKGivesBackTheBytesOfTheRowsItCuts) {
  const std::string digits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  const std::string q = "UNWIND " + digits + " AS a UNWIND " + digits + " AS b UNWIND " + digits +
                        " AS c UNWIND [0, 1, 2, 3, 4] AS d WITH ((a * 10 + b) * 10 + c) * 5 + d "
                        "AS i RETURN i ORDER BY i % 7";
  QueryLimits part;
  // Each row keeps a, b, c and d beside i.
  Row one;
  for (const char* name : {"a", "b", "c", "d", "i"}) one.bind(name, RuntimeValue::scalar(Value(0)));
  part.max_bytes_held = 2500 * row_bytes(one, 1000);
  auto top = read(q + " LIMIT 3", {}, {}, part);
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(texts(top->rows), (Rows{"0", "7", "14"}));
  auto all = read(q, {}, {}, part);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(),
            "unsupported in read execution: query exceeded the limit of " +
                std::to_string(part.max_bytes_held) + " bytes held (max_bytes_held)");
}

}  // namespace
}  // namespace kelvarin::exec

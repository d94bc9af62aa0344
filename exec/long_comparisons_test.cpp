// Comparisons inside one expression over long values: equality, order and IN over long lists and
// strings, min and max over many long values. None makes a row, so before they counted their
// work none asked whether the deadline had passed or the caller had gone: one `l = m` over two
// lists of millions of elements, or a `x IN $list` of as many, ran to its end past either. Short
// values still compare without asking. And a list parameter read by IN row after row was
// converted and copied for every row; it is converted once for the statement.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exec/aggregate.h"
#include "exec/ops.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::B;
using testing::I;
using testing::Nul;
using testing::S;
using testing::X;

const std::string kGone = "unsupported in read execution: query stopped: its caller ended the call";

QueryLimits gone_caller() {
  QueryLimits l;
  l.caller_gone = [] { return true; };
  return l;
}

// `n` sevens, the last one `last`.
RuntimeValue long_list(size_t n, int64_t last) {
  std::vector<RuntimeValue> items(n, I(7));
  items.back() = I(last);
  return RuntimeValue::list(std::move(items));
}

// `n` bytes "a...a", the last one `last`.
RuntimeValue long_text(size_t n, char last) {
  std::string s(n, 'a');
  s.back() = last;
  return S(std::move(s));
}

// A map of `n` entries k0... all 7, the last one `last`; `nested` puts it under one key of an
// outer map, as a property value read back holds it.
RuntimeValue long_map(size_t n, int64_t last, bool nested = false) {
  types::ValueMap m;
  for (size_t i = 0; i < n; ++i) {
    m.emplace("k" + std::to_string(i), types::Value(i + 1 == n ? last : int64_t{7}));
  }
  if (!nested) return RuntimeValue::scalar(types::Value(std::move(m)));
  types::ValueMap outer;
  outer.emplace("inner", types::Value(std::move(m)));
  return RuntimeValue::scalar(types::Value(std::move(outer)));
}

class LongComparisons : public testing::PipelineFixture {};

// With the caller gone, each long comparison stops at its first check; the same expression over
// short values answers, never asking.
TEST_F(LongComparisons, StopWhenTheCallerHasGone) {
  struct Case {
    const char* expr;
    RuntimeValue l;
    RuntimeValue m;
    RuntimeValue short_answer;  // with `l` and `m` short
    RuntimeValue short_l;
    RuntimeValue short_m;
  };
  const size_t kLong = 100'000;
  const size_t kText = size_t{8} << 20;
  const std::vector<Case> cases = {
      {"l = m", long_list(kLong, 1), long_list(kLong, 2), B(false), long_list(3, 1),
       long_list(3, 2)},
      {"l <> m", long_list(kLong, 1), long_list(kLong, 1), B(false), long_list(3, 1),
       long_list(3, 1)},
      {"[l] = [m]", long_list(kLong, 1), long_list(kLong, 1), B(true), long_list(3, 1),
       long_list(3, 1)},
      {"l = m", long_text(kText, 'b'), long_text(kText, 'c'), B(false), S("ab"), S("ac")},
      {"l < m", long_text(kText, 'b'), long_text(kText, 'c'), B(true), S("ab"), S("ac")},
      {"l >= m", long_text(kText, 'b'), long_text(kText, 'c'), B(false), S("ab"), S("ac")},
      // IN: a long list of short elements, and a short list of long ones.
      {"8 IN l", long_list(kLong, 1), Nul(), B(false), long_list(3, 1), Nul()},
      {"m IN [l]", long_list(kLong, 1), long_list(kLong, 2), B(false), long_list(3, 1),
       long_list(3, 2)},
      {"m IN [l]", long_text(kText, 'b'), long_text(kText, 'c'), B(false), S("ab"), S("ac")},
      // Two long maps were one uncounted step.
      {"l = m", long_map(kLong, 1), long_map(kLong, 2), B(false), long_map(3, 1), long_map(3, 2)},
      {"l <> m", long_map(kLong, 1, true), long_map(kLong, 1, true), B(false),
       long_map(3, 1, true), long_map(3, 1, true)},
      {"m IN [l]", long_map(kLong, 1), long_map(kLong, 2), B(false), long_map(3, 1),
       long_map(3, 2)},
  };
  for (const Case& c : cases) {
    QueryEnv env(gone_caller());
    ctx().set_query_env(&env);
    Row row;
    row.bind("l", c.l);
    row.bind("m", c.m);
    auto stopped = ev(X(c.expr), row);
    Row short_row;
    short_row.bind("l", c.short_l);
    short_row.bind("m", c.short_m);
    auto answered = ev(X(c.expr), short_row);
    ctx().set_query_env(nullptr);
    ASSERT_FALSE(stopped) << c.expr << " over kind " << static_cast<int>(c.l.kind());
    EXPECT_EQ(stopped.error().display(), kGone) << c.expr;
    ASSERT_TRUE(answered) << c.expr << ": " << answered.error().display();
    EXPECT_RV(*answered, c.short_answer);
    // Without bounds the long comparison runs to its answer.
    auto free = ev(X(c.expr), row);
    ASSERT_TRUE(free) << c.expr << ": " << free.error().display();
  }
}

// min and max over many long values stop too; over a few short ones they answer.
TEST_F(LongComparisons, MinAndMaxStopWhenTheCallerHasGone) {
  for (const char* fn : {"min", "max"}) {
    for (const bool long_values : {true, false}) {
      std::vector<Row> rows;
      for (int i = 0; i < (long_values ? 100 : 8); ++i) {
        Row r;
        r.bind("v", long_values ? long_list(10'000, i % 7) : long_list(2, i % 7));
        rows.push_back(std::move(r));
      }
      QueryEnv env(gone_caller());
      ctx().set_query_env(&env);
      auto got = compute_aggregate(fn, {X("v")}, false, rows, ctx());
      ctx().set_query_env(nullptr);
      if (long_values) {
        ASSERT_FALSE(got) << fn;
        EXPECT_EQ(got.error().display(), kGone) << fn;
      } else {
        ASSERT_TRUE(got) << fn << ": " << got.error().display();
        EXPECT_RV(*got, long_list(2, fn[1] == 'i' ? 0 : 6));
      }
    }
  }
}

// IN over a list parameter answers as IN over the same list does, null and equality across
// number kinds included, and reads the parameter converted once: every row borrows one value.
TEST_F(LongComparisons, InOverAListParameter) {
  types::ValueList list = {types::Value(int64_t{1}), types::Value(2.5), types::Value("x"),
                           types::Value(types::ValueList{types::Value(int64_t{3})})};
  types::ValueList with_null = list;
  with_null.emplace_back();
  types::ValueMap params;
  params["list"] = types::Value(list);
  params["with_null"] = types::Value(with_null);
  reset_ctx(AclScope::non_pack(), params);
  const std::vector<std::pair<const char*, RuntimeValue>> cases = {
      {"1.0 IN $list", B(true)},        {"2.5 IN $list", B(true)},
      {"'x' IN $list", B(true)},        {"[3] IN $list", B(true)},
      {"[3.0] IN $list", B(true)},      {"4 IN $list", B(false)},
      {"null IN $list", Nul()},         {"4 IN $with_null", Nul()},
      {"1 IN $with_null", B(true)},     {"$list[0] IN $list", B(true)},
      {"$list = $with_null", B(false)}, {"size($list)", I(4)},
  };
  for (const auto& [expr, want] : cases) {
    auto got = ev(X(expr));
    ASSERT_TRUE(got) << expr << ": " << got.error().display();
    EXPECT_RV(*got, want) << expr;
  }
  const RuntimeValue* first = ctx().param_value("list");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ctx().param_value("list"), first);
  EXPECT_EQ(ctx().param_value("missing"), nullptr);
  EXPECT_FALSE(ev(X("1 IN $missing")));
  // Over the statement's rows.
  EXPECT_EQ(rows("UNWIND [0, 1, 2, 2.5, 'x'] AS v WITH v WHERE v IN $list RETURN v", params),
            (std::vector<std::string>{"1", "2.5", "'x'"}));
}

}  // namespace
}  // namespace kelvarin::exec

// Lists and maps that statements build nest at most as deep as a stored value may be read back.
// Every walk over a value recurses once per level; a statement that wraps a list in a list clause
// after clause built values tens of thousands of levels deep and overflowed the stack of the
// thread that turned its answer into result values. Values are bounded in size as well: a short
// script that doubled a value clause after clause took the node's memory.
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

// 32 MiB doubled four times is 512 MiB, just past the bound: the fifth doubling fails before it
// copies anything, where without the bound thirty of them asked for 32 PiB.
TEST_F(ValueNesting, TextDoubledClauseAfterClauseStopsAtTheSizeBound) {
  const std::string large = "type error: a value built by a statement takes at most " +
                            std::to_string(kMaxValueBytes) + " bytes";
  std::string q = "UNWIND [$s] AS x ";
  for (int i = 0; i < 30; ++i) q += "WITH x + x AS x ";
  q += "RETURN size(x) AS n";
  params_.emplace("s", types::Value(std::string(size_t{32} << 20, 'a')));
  auto r = run(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), large);

  auto three =
      run("UNWIND [$s] AS x WITH x + x AS x WITH x + x AS x WITH x + x AS x "
          "RETURN size(x) AS n");
  ASSERT_TRUE(three) << three.error().display();
  EXPECT_EQ(three->rows[0].get("n")->to_value()->as_int(), int64_t{256} << 20);
}

TEST_F(ValueNesting, ListsAndMapsBuiltPastTheSizeBoundFail) {
  const std::string large = "type error: a value built by a statement takes at most " +
                            std::to_string(kMaxValueBytes) + " bytes";
  params_.emplace("s", types::Value(std::string(size_t{200} << 20, 'a')));
  for (const char* q : {"UNWIND [1] AS i WITH [$s, $s, $s] AS x RETURN size(x) AS n",
                        "UNWIND [1] AS i WITH {a: $s, b: $s, c: $s} AS x RETURN x.a AS n",
                        "UNWIND [1, 2, 3] AS i WITH collect($s) AS x RETURN size(x) AS n"}) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().display(), large) << q;
  }
  auto two = run("UNWIND [1] AS i WITH [$s, $s] AS x RETURN size(x) AS n");
  ASSERT_TRUE(two) << two.error().display();
}

// A list is checked as it grows: one that crosses the bound fails at the element that takes it
// past, and the elements after it are never made. Checked only once whole, a comprehension of
// comprehensions, each inner list below the bound, held the outer list's every element first:
// ten levels of ten digits asked for tens of gigabytes before the check. The last element of
// each list here would fail on its own; the list fails on its size before reaching it.
TEST_F(ValueNesting, ListsFailAtTheElementThatCrossesTheSizeBound) {
  const std::string large = "type error: a value built by a statement takes at most " +
                            std::to_string(kMaxValueBytes) + " bytes";
  params_.emplace("s", types::Value(std::string(kMaxValueBytes / 2, 'a')));
  for (const char* q : {"UNWIND [1] AS i WITH [$s, $s, 1 / 0] AS x RETURN size(x) AS n",
                        "UNWIND [1] AS i WITH [j IN [1, 1, 0] | [$s, 1 / j][0]] AS x "
                        "RETURN size(x) AS n",
                        "UNWIND [1, 1, 0] AS j WITH collect([$s, 1 / j][0]) AS x "
                        "RETURN size(x) AS n",
                        "UNWIND [1] AS j WITH [collect($s), collect($s), collect(1 / 0)] AS x "
                        "RETURN size(x) AS n"}) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().display(), large) << q;
  }
}

// Each piece `split` cuts costs a whole element besides its text: cut at every character, a
// text of a sixtieth of the bound asked for several times the bound. Refused before any piece
// is built; the same text cut at a separator it lacks is one piece.
TEST_F(ValueNesting, SplitPastTheSizeBoundFails) {
  const std::string large = "type error: a value built by a statement takes at most " +
                            std::to_string(kMaxValueBytes) + " bytes";
  params_.emplace("s", types::Value(std::string(kMaxValueBytes / sizeof(RuntimeValue), 'a')));
  for (const char* q : {"UNWIND [1] AS i RETURN size(split($s, '')) AS n",
                        "UNWIND [1] AS i RETURN size(split($s, 'a')) AS n"}) {
    auto r = run(q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().display(), large) << q;
  }
  auto one = run("UNWIND [1] AS i RETURN size(split($s, 'b')) AS n");
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->rows[0].get("n")->to_value()->as_int(), 1);
}

// A list of small elements is refused at the same length however it is built: `split` measures
// the list it would cut as `value_size` measures a list a comprehension (or `collect`, through the
// same builder) makes, one whole element per piece besides its text. Each element used to be
// counted at 16 bytes, a quarter of what it takes, while `split` charged a whole element, so
// `split` refused lists the others built.
TEST_F(ValueNesting, AListOfSmallElementsIsRefusedAtTheSameLengthEveryWay) {
  const std::string large = "type error: a value built by a statement takes at most " +
                            std::to_string(kMaxValueBytes) + " bytes";
  // The most one-character texts a list may hold.
  const uint64_t most = (kMaxValueBytes - kValueBytes) / (kValueBytes + 1);
  const char* comprehension = "UNWIND [1] AS i RETURN size([x IN $big | 'a']) AS n";
  for (const uint64_t n : {most, most + 1}) {
    SCOPED_TRACE(n);
    params_.insert_or_assign("big", types::Value(types::ValueList(n, types::Value(int64_t{0}))));
    std::string text(2 * n - 1, ',');
    for (size_t at = 0; at < text.size(); at += 2) text[at] = 'a';
    params_.insert_or_assign("s", types::Value(std::move(text)));
    for (const char* q : {comprehension, "UNWIND [1] AS i RETURN size(split($s, ',')) AS n"}) {
      auto r = run(q);
      if (n == most) {
        ASSERT_TRUE(r) << q << ": " << r.error().display();
        EXPECT_EQ(r->rows[0].get("n")->to_value()->as_int(), static_cast<int64_t>(n)) << q;
      } else {
        ASSERT_FALSE(r) << q;
        EXPECT_EQ(r.error().display(), large) << q;
      }
    }
  }
}

TEST(ValueSize, CountsEachValueAndItsTextsAndStopsPastItsLimit) {
  using types::Value;
  const RuntimeValue one = RuntimeValue::scalar(Value(1));
  const RuntimeValue text = RuntimeValue::scalar(Value(std::string(100, 'x')));
  const RuntimeValue list = RuntimeValue::list({one, text, RuntimeValue::null()});
  types::ValueMap m;
  m.emplace("key", Value(std::string(10, 'y')));
  const RuntimeValue map = RuntimeValue::scalar(Value(std::move(m)));
  struct Case {
    const RuntimeValue* v;
    uint64_t size;
  };
  for (const auto& [v, size] :
       std::vector<Case>{{&one, kValueBytes},
                         {&text, kValueBytes + 100},
                         {&list, kValueBytes + kValueBytes + (kValueBytes + 100) + kValueBytes},
                         {&map, kValueBytes + kMapEntryBytes + 3 + kValueBytes + 10}}) {
    EXPECT_EQ(value_size(*v, kMaxValueBytes), size) << v->display();
  }
  // Past its limit the count stops early: a list of a thousand texts counted to a limit of 500
  // reports more than 500 without walking all of them.
  std::vector<RuntimeValue> many(1000, text);
  const RuntimeValue big = RuntimeValue::list(std::move(many));
  const uint64_t counted = value_size(big, 500);
  EXPECT_GT(counted, 500u);
  EXPECT_LT(counted, 1000u);
}

}  // namespace
}  // namespace kelvarin::exec

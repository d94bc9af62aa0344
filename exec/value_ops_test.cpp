/*
 * Checks the value operators and the sort order against fixed expectations and against the laws a
 * sort needs. Operator results run through tables of cases, where an expected outcome is either a
 * value or the exact text of an error. The ordering tests share one pool of mixed keys: pairs and
 * triples of it are checked for order laws, counted comparisons are matched with plain ones, and
 * random rows drawn from it are sorted. Sorting tests tag rows with ids, so a result can be read
 * as a permutation of the input and ties show whether the sort was stable.
 */
#include "exec/value_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "exec/testutil/exec_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The expected outcome of one operator application: a value, or an error's displayed text.
struct Outcome {
  // Engaged when success is expected, and a null result counts as success: V(Nul()) holds a null
  // value, while an empty optional means that `error` is the text to match.
  std::optional<RuntimeValue> value;
  std::string error;
};
Outcome V(RuntimeValue v) { return {std::move(v), {}}; }
Outcome E(std::string text) { return {std::nullopt, std::move(text)}; }

// The ASSERT macros return from this helper only, so a failing row is reported and the caller's
// loop goes on to the next one. They also stand before `*got` and `got.error()`, which must not be
// read on the wrong kind of result.
void expect_outcome(const ExecResult<RuntimeValue>& got, const Outcome& want,
                    const std::string& what) {
  if (want.value) {
    ASSERT_TRUE(got) << what << ": " << got.error().display();
    EXPECT_RV(*got, *want.value) << what;
  } else {
    ASSERT_FALSE(got) << what << ": got " << got->display();
    EXPECT_EQ(got.error().display(), want.error) << what;
  }
}

// One row per rule, with the operands in source order. A list inside a scalar, SV of a ValueList,
// is a different kind from a runtime list L: it is refused on the right of IN and is unequal to an
// L of the same element.
TEST(ApplyBinary, Table) {
  // The two maps differ only in holding integer 1 or float 1.0. Map scalars compare structurally,
  // so they are unequal, although the runtime lists [1] and [1.0] in the same table are equal.
  types::ValueMap m1;
  m1.emplace("a", Value(1));
  types::ValueMap m1f;
  m1f.emplace("a", Value(1.0));
  struct Case {
    RuntimeValue l;
    BinOp op;
    RuntimeValue r;
    Outcome want;
  };
  // Some rows fix which rule wins. Null IN 5 is a type error, so the right side's kind is checked
  // before null propagates. 1 IN [null, 2] is null because the null might have matched, yet 2 IN
  // [null, 2] is true because a real match settles it. Integer division truncates toward zero: -7
  // / 2 is -3 and -7 % 2 is -1, so that -3 * 2 + -1 gives -7 back. The minimum integer divided by
  // -1 would be 2^63, one past the maximum, hence the overflow error.
  const std::vector<Case> cases = {
      // null propagation
      {Nul(), BinOp::Add, I(1), V(Nul())},
      {S("a"), BinOp::Add, Nul(), V(Nul())},
      {Nul(), BinOp::Eq, Nul(), V(Nul())},
      {SV(Value()), BinOp::Lt, I(1), V(Nul())},
      {Nul(), BinOp::StartsWith, S("a"), V(Nul())},
      // IN
      {Nul(), BinOp::In, L({}), V(Nul())},
      {I(1), BinOp::In, Nul(), V(Nul())},
      {Nul(), BinOp::In, I(5), E("type error: IN expects a list on the right")},
      {I(1), BinOp::In, SV(Value(types::ValueList{Value(1)})),
       E("type error: IN expects a list on the right")},
      {I(1), BinOp::In, L({Nul(), I(2)}), V(Nul())},
      {I(2), BinOp::In, L({Nul(), I(2)}), V(B(true))},
      {I(1), BinOp::In, L({}), V(B(false))},
      {I(1), BinOp::In, L({F(1.0)}), V(B(true))},
      {I(3), BinOp::In, L({I(1), I(2)}), V(B(false))},
      // three-valued logic
      {B(true), BinOp::And, Nul(), V(Nul())},
      {B(false), BinOp::And, Nul(), V(B(false))},
      {Nul(), BinOp::And, B(false), V(B(false))},
      {B(true), BinOp::And, B(true), V(B(true))},
      {B(true), BinOp::Or, Nul(), V(B(true))},
      {B(false), BinOp::Or, Nul(), V(Nul())},
      {B(false), BinOp::Or, B(false), V(B(false))},
      {Nul(), BinOp::Xor, B(true), V(Nul())},
      {B(true), BinOp::Xor, B(false), V(B(true))},
      {B(true), BinOp::Xor, B(true), V(B(false))},
      {B(false), BinOp::And, I(1), E("type error: boolean operator expects booleans")},
      {I(1), BinOp::Or, B(true), E("type error: boolean operator expects booleans")},
      // integer arithmetic
      {I(7), BinOp::Div, I(2), V(I(3))},
      {I(-7), BinOp::Div, I(2), V(I(-3))},
      {I(-7), BinOp::Mod, I(2), V(I(-1))},
      {I(7), BinOp::Div, I(0), E("type error: division by zero")},
      {I(7), BinOp::Mod, I(0), E("type error: modulo by zero")},
      {I(kMin), BinOp::Div, I(-1), E("arithmetic error: integer overflow")},
      {I(kMin), BinOp::Mod, I(-1), E("arithmetic error: integer overflow")},
      {I(kMax), BinOp::Add, I(1), E("arithmetic error: integer overflow")},
      {I(kMin), BinOp::Sub, I(1), E("arithmetic error: integer overflow")},
      {I(kMax), BinOp::Mul, I(2), E("arithmetic error: integer overflow")},
      {I(2), BinOp::Mul, I(3), V(I(6))},
      {I(5), BinOp::Sub, I(7), V(I(-2))},
      // float arithmetic
      {F(7.0), BinOp::Div, I(0), V(F(kInf))},
      {I(2), BinOp::Pow, I(3), V(F(8.0))},
      {F(-7.5), BinOp::Mod, I(2), V(F(-1.5))},
      {I(1), BinOp::Add, F(0.5), V(F(1.5))},
      // timestamps take part as integers; the result is never a timestamp
      {T(10), BinOp::Add, I(1), V(I(11))},
      {T(10), BinOp::Sub, T(4), V(I(6))},
      {B(true), BinOp::Add, I(1), E("type error: arithmetic on non-numeric operands")},
      {L({}), BinOp::Mul, I(1), E("type error: arithmetic on non-numeric operands")},
      // concatenation
      {S("a"), BinOp::Add, I(1), V(S("a1"))},
      {S("a"), BinOp::Add, F(1.0), V(S("a1"))},
      {S("a"), BinOp::Add, B(true), V(S("atrue"))},
      {I(1), BinOp::Add, S("a"), V(S("1a"))},
      {S("a"), BinOp::Add, L({I(1)}),
       E("type error: cannot render List([Scalar(Int(1))]) as text")},
      // equality
      {T(5), BinOp::Eq, I(5), V(B(true))},
      {L({I(1)}), BinOp::Eq, L({F(1.0)}), V(B(true))},
      {SV(Value(m1)), BinOp::Eq, SV(Value(m1f)), V(B(false))},
      {SV(Value(m1)), BinOp::Eq, SV(Value(m1)), V(B(true))},
      {L({Nul()}), BinOp::Eq, L({Nul()}), V(B(false))},
      {F(kNaN), BinOp::Eq, F(kNaN), V(B(false))},
      {F(kNaN), BinOp::Ne, F(kNaN), V(B(true))},
      {Nd(U(1), node_record(U(1), "x")), BinOp::Eq, Nd(U(1), node_record(U(1), "y")), V(B(true))},
      {Nd(U(1)), BinOp::Eq, Nd(U(2)), V(B(false))},
      {Nd(U(1)), BinOp::Eq, Ed(U(1), U(2), U(3)), V(B(false))},
      {S("1"), BinOp::Eq, I(1), V(B(false))},
      {B(true), BinOp::Eq, B(true), V(B(true))},
      {RuntimeValue::path({}), BinOp::Eq, RuntimeValue::path({}), V(B(false))},
      {L({I(1)}), BinOp::Eq, SV(Value(types::ValueList{Value(1)})), V(B(false))},
      // ordering
      {S("B"), BinOp::Lt, S("a"), V(B(true))},
      {S("ab"), BinOp::Gt, S("a"), V(B(true))},
      {I(1), BinOp::Lt, S("a"), V(Nul())},
      {B(true), BinOp::Lt, B(false), V(Nul())},
      {I(1), BinOp::Le, F(1.0), V(B(true))},
      {I(2), BinOp::Ge, T(3), V(B(false))},
      {F(kNaN), BinOp::Lt, I(1), V(Nul())},
      // string predicates
      {S("abc"), BinOp::StartsWith, S(""), V(B(true))},
      {S("abc"), BinOp::Contains, S("B"), V(B(false))},
      {S("abc"), BinOp::EndsWith, S("bc"), V(B(true))},
      {S("abc"), BinOp::Contains, I(1), E("type error: string predicate expects strings")},
  };
  for (const auto& c : cases) {
    const std::string what = c.l.display() + " " + cypher::debug_string(c.op) + " " + c.r.display();
    expect_outcome(apply_binary(c.op, c.l, c.r), c.want, what);
  }
}

TEST(ApplyUnary, Table) {
  struct Case {
    UnaryOp op;
    RuntimeValue v;
    Outcome want;
  };
  // Negating the minimum integer overflows, since its positive counterpart is one past the
  // maximum. A timestamp cannot be negated, although binary arithmetic accepts it as an integer.
  const std::vector<Case> cases = {
      {UnaryOp::Not, Nul(), V(Nul())},
      {UnaryOp::Neg, SV(Value()), V(Nul())},
      {UnaryOp::Not, B(true), V(B(false))},
      {UnaryOp::Not, I(1), E("type error: NOT expects a boolean")},
      {UnaryOp::Neg, I(5), V(I(-5))},
      {UnaryOp::Neg, I(kMin), E("arithmetic error: integer overflow")},
      {UnaryOp::Neg, F(1.5), V(F(-1.5))},
      {UnaryOp::Neg, T(1), E("type error: cannot negate Scalar(Timestamp(1))")},
      {UnaryOp::Neg, S("a"), E("type error: cannot negate Scalar(String(\"a\"))")},
  };
  for (const auto& c : cases) {
    expect_outcome(apply_unary(c.op, c.v), c.want, c.v.display());
  }
}

TEST(DisplayScalar, Table) {
  struct Case {
    RuntimeValue v;
    std::string text;
  };
  // Floats print without an exponent and without a trailing ".0": -1.5e-7 becomes -0.00000015, and
  // 1.0 reads the same as the integer 1.
  const std::vector<Case> cases = {
      {I(-12), "-12"},
      {T(42), "42"},
      {F(1.0), "1"},
      {F(0.1), "0.1"},
      {F(1e21), "1000000000000000000000"},
      {F(-1.5e-7), "-0.00000015"},
      {F(123.456), "123.456"},
      {F(0.0), "0"},
      {F(kNaN), "NaN"},
      {F(kInf), "inf"},
      {F(-kInf), "-inf"},
      {S("x y"), "x y"},
      {B(false), "false"},
  };
  for (const auto& c : cases) {
    auto got = display_scalar(c.v);
    // This ASSERT sits in the test body, so the first value that fails to render ends the whole
    // test, unlike a failing row in the operator tables.
    ASSERT_TRUE(got) << c.v.display();
    EXPECT_EQ(*got, c.text) << c.v.display();
  }
  // Null appears both as the runtime null and as a scalar holding null; both must be refused with
  // an error that quotes the value's debug display.
  for (const auto& bad : {Nul(), SV(Value()), L({}), Nd(U(1))}) {
    auto got = display_scalar(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "type error: cannot render " + bad.display() + " as text");
  }
}

// Keys of one sort position across every kind, NaN and null included.
std::vector<RuntimeValue> mixed_keys() {
  types::ValueMap m;
  m.emplace("a", Value(1));
  // The pool holds near misses on purpose. The largest integer, 2^63 - 1, rounds to 2^63 when
  // converted to a double, so it stands beside that float, and 2^53 + 1 stands beside 2^53 in both
  // kinds. Tests take pairs and triples of this list, so a new key is checked against all the
  // others, at a cost that grows with the cube of the length.
  return {Nul(),
          SV(Value()),
          I(1),
          F(1.0),
          I(2),
          F(1.5),
          T(3),
          F(kNaN),
          F(-kInf),
          F(kInf),
          I(kMax),
          I(kMax - 1),
          // Integers a double cannot tell apart, and doubles beside them.
          I(int64_t{1} << 53),
          I((int64_t{1} << 53) + 1),
          F(9007199254740992.0),
          F(9223372036854775808.0),
          I(kMin),
          F(-9223372036854775808.0),
          T((int64_t{1} << 53) + 1),
          S(""),
          S("a"),
          S("B"),
          S("ab"),
          B(true),
          B(false),
          L({}),
          L({I(1)}),
          L({I(1), Nul()}),
          L({F(1.0), S("a")}),
          L({S("a")}),
          L({B(false)}),
          SV(Value(m)),
          Nd(U(1)),
          Nd(U(2)),
          Ed(U(1), U(2), U(3)),
          RuntimeValue::path({}),
          SV(Value(types::ValueList{})),
          F(-0.0),
          F(0.0)};
}

TEST(CmpKeys, IsAStrictWeakOrderingOverMixedKinds) {
  const auto keys = mixed_keys();
  for (bool desc : {false, true}) {
    const bool flags[] = {desc};
    // Wraps single keys as one-position key lists, so `flags` needs exactly one entry.
    auto less = [&](size_t i, size_t j) {
      return cmp_keys(std::span(&keys[i], 1), std::span(&keys[j], 1), flags) < 0;
    };
    // Equivalence is derived from `less` alone, the way a sort sees it: two keys tie when neither
    // comes before the other.
    auto equiv = [&](size_t i, size_t j) { return !less(i, j) && !less(j, i); };
    const size_t n = keys.size();
    for (size_t i = 0; i < n; ++i) {
      EXPECT_FALSE(less(i, i)) << keys[i].display();
      for (size_t j = 0; j < n; ++j) {
        if (less(i, j)) {
          EXPECT_FALSE(less(j, i)) << keys[i].display() << " " << keys[j].display();
        }
        for (size_t k = 0; k < n; ++k) {
          if (less(i, j) && less(j, k)) {
            EXPECT_TRUE(less(i, k))
                << keys[i].display() << " < " << keys[j].display() << " < " << keys[k].display();
          }
          // Ties must carry over as well. If integers were compared as doubles, 2^53 and 2^53 + 1
          // would both tie with the float 2^53 while differing from each other, and a sort given
          // such an order has undefined behaviour.
          if (equiv(i, j) && equiv(j, k)) {
            EXPECT_TRUE(equiv(i, k))
                << keys[i].display() << " ~ " << keys[j].display() << " ~ " << keys[k].display();
          }
        }
      }
    }
  }
}

// Work for a counted comparison: `units` of it, then the comparison is abandoned.
class Budget final : public CompareWork {
 public:
  // An empty type of its own, so that EXPECT_THROW can tell an abandoned comparison from any other
  // exception.
  struct Abandoned {};
  // `left_` belongs to the base class, so it is assigned in the body rather than in an initializer
  // list.
  explicit Budget(uint64_t units) { left_ = units; }

 private:
  // `spend` calls this when the units asked for equal or exceed those left, so a budget of 8 lets
  // seven single units pass and throws on the eighth. It must throw or refill `left_`, because a
  // plain return would let the comparison carry on with nothing left.
  void spent() override { throw Abandoned{}; }
};

// Counting the work of a comparison changes no order, and a long comparison (long lists alike up
// to their last elements, long strings alike up to their last bytes) spends work as it goes, so
// that the sort it belongs to can abandon it, while comparisons of short keys spend little.
TEST(CmpKeys, CountedComparisonsOrderAlikeAndLongOnesCanBeAbandoned) {
  const auto keys = mixed_keys();
  for (bool desc : {false, true}) {
    const bool flags[] = {desc};
    for (const auto& a : keys) {
      for (const auto& b : keys) {
        // 2^40 units are far more than these keys can use, so the counted comparison runs to its
        // end and its result can be set against the plain one.
        Budget plenty(uint64_t{1} << 40);
        EXPECT_EQ(cmp_keys(std::span(&a, 1), std::span(&b, 1), flags, plenty),
                  cmp_keys(std::span(&a, 1), std::span(&b, 1), flags))
            << a.display() << " " << b.display();
        // The pool's lists have at most two elements and its strings at most two bytes, so a
        // comparison must finish within the seven units this budget allows.
        Budget few(8);
        EXPECT_NO_THROW(cmp_keys(std::span(&a, 1), std::span(&b, 1), flags, few))
            << a.display() << " " << b.display();
      }
    }
  }
  // Only the last of 1000 elements varies, so the order cannot be decided before the preceding 999
  // pairs have been compared.
  auto long_list = [](int64_t last) {
    std::vector<RuntimeValue> items(1000, I(7));
    items.back() = I(last);
    return L(std::move(items));
  };
  // The text is 1 MiB, sixteen blocks of 64 KiB, and differs only in its last byte. At one unit
  // per block that is twice the budget of 8 used below.
  auto long_text = [](char last) {
    std::string s(size_t{1} << 20, 'a');
    s.back() = last;
    return S(s);
  };
  const bool ascending[] = {false};
  // The second pair nests the long list inside a list of one element, so its work arises a level
  // down, and its two sides are equal, so no difference can end the comparison early.
  for (const auto& [a, b] : std::vector<std::pair<RuntimeValue, RuntimeValue>>{
           {long_list(1), long_list(2)},
           {L({long_list(1)}), L({long_list(1)})},
           {long_text('a'), long_text('b')},
       }) {
    Budget few(8);
    EXPECT_THROW(cmp_keys(std::span(&a, 1), std::span(&b, 1), ascending, few), Budget::Abandoned);
    // A fresh budget is needed, since the abandoned comparison left the first one at zero.
    Budget plenty(uint64_t{1} << 40);
    EXPECT_EQ(cmp_keys(std::span(&a, 1), std::span(&b, 1), ascending, plenty),
              cmp_keys(std::span(&a, 1), std::span(&b, 1), ascending));
  }
}

struct Keyed {
  std::vector<RuntimeValue> keys;
  // The row's position in the input. Sorting moves it along with the keys, so it identifies the
  // row afterwards and shows whether ties kept their order.
  int id = 0;
};

// Takes the rows by value and sorts that copy, so a caller can sort the same rows again under
// other flags. `desc_v` needs one flag per key position.
std::vector<int> sorted_ids(std::vector<Keyed> rows, std::vector<bool> desc_v) {
  // A vector<bool> packs its flags into bits and has no array of bool for a span to view, so they
  // are copied into a real one, which must live until the sort is done.
  std::unique_ptr<bool[]> desc(new bool[desc_v.size()]);
  for (size_t i = 0; i < desc_v.size(); ++i) desc[i] = desc_v[i];
  stable_sort_by_keys(
      rows, [](const Keyed& k) { return std::span<const RuntimeValue>(k.keys); },
      std::span<const bool>(desc.get(), desc_v.size()));
  std::vector<int> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

TEST(CmpKeys, SortOrders) {
  // 2, null, 1.5: ascending 1.5, 2, null; descending null, 2, 1.5.
  std::vector<Keyed> rows = {{{I(2)}, 0}, {{Nul()}, 1}, {{F(1.5)}, 2}};
  EXPECT_EQ(sorted_ids(rows, {false}), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(sorted_ids(rows, {true}), (std::vector<int>{1, 0, 2}));
  // An integer and a float of the same value are equal and keep their input order.
  std::vector<Keyed> same = {{{F(1.0)}, 0}, {{I(1)}, 1}, {{T(1)}, 2}};
  EXPECT_EQ(sorted_ids(same, {false}), (std::vector<int>{0, 1, 2}));
  // Descending reverses the comparison's result, not the sorted sequence. Equal stays equal when
  // reversed, so the ids remain 0, 1, 2 instead of turning into 2, 1, 0.
  EXPECT_EQ(sorted_ids(same, {true}), (std::vector<int>{0, 1, 2}));
  // Strings by bytes; the second position breaks ties of the first.
  std::vector<Keyed> two = {{{S("b"), I(1)}, 0}, {{S("B"), I(9)}, 1}, {{S("b"), I(0)}, 2}};
  // "B" is byte 0x42 and sorts before "b" at 0x62, so id 1 leads even though its second key is the
  // largest. The two "b" rows are then decided by 0 before 1, and the second expectation flips
  // just that pair.
  EXPECT_EQ(sorted_ids(two, {false, false}), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(sorted_ids(two, {false, true}), (std::vector<int>{1, 0, 2}));
  // Mixed kinds: numbers, then NaN, then strings, then the other kinds, then nulls.
  std::vector<Keyed> mixed = {{{S("a")}, 0},  {{B(true)}, 1}, {{Nul()}, 2},
                              {{F(kNaN)}, 3}, {{I(5)}, 4},    {{I(-1)}, 5}};
  EXPECT_EQ(sorted_ids(mixed, {false}), (std::vector<int>{5, 4, 3, 0, 1, 2}));
}

// Booleans and lists sort among themselves: false before true, lists element by element with a
// proper prefix first, booleans before lists.
TEST(CmpKeys, BooleansAndListsSort) {
  std::vector<Keyed> rows = {{{B(true)}, 0},       {{L({I(2)})}, 1}, {{B(false)}, 2},
                             {{L({I(1), I(0)})}, 3}, {{L({I(1)})}, 4}, {{L({})}, 5},
                             {{L({S("a")})}, 6},   {{L({I(1), Nul()})}, 7}};
  // In order: false, true, [], [1], [1, 0], [1, null], [2], ["a"]. Inside a list null still ranks
  // last, so [1, null] follows [1, 0], and numbers precede strings, so [2] comes before ["a"]. No
  // two rows tie, which makes the descending result the exact reverse.
  EXPECT_EQ(sorted_ids(rows, {false}), (std::vector<int>{2, 0, 5, 4, 3, 7, 1, 6}));
  EXPECT_EQ(sorted_ids(rows, {true}), (std::vector<int>{6, 1, 7, 3, 4, 5, 0, 2}));
}

// A sort over many rows of randomly mixed keys, run under the address sanitizer in CI's
// sanitizer build: every row must come back exactly once, in an order consistent with cmp_keys.
TEST(CmpKeys, SortingRandomMixedKeysIsWellDefined) {
  const auto pool = mixed_keys();
  // The fixed seed makes the rows the same on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Keyed> rows;
    for (int i = 0; i < 500; ++i) {
      rows.push_back({{pool[rng() % pool.size()], pool[rng() % pool.size()]}, i});
    }
    // Rounds 0 to 3 already cover all four combinations of the two flags: both descending, both
    // ascending, then each one descending alone.
    const bool flags[] = {round % 2 == 0, round % 3 == 0};
    auto sorted = rows;
    stable_sort_by_keys(
        sorted, [](const Keyed& k) { return std::span<const RuntimeValue>(k.keys); }, flags);
    ASSERT_EQ(sorted.size(), rows.size());
    std::vector<bool> seen(rows.size());
    for (const auto& r : sorted) {
      // Ids run from 0 to 499 and index `seen` directly. With the sizes equal and no id repeated,
      // no row can have been lost.
      ASSERT_FALSE(seen[static_cast<size_t>(r.id)]);
      seen[static_cast<size_t>(r.id)] = true;
    }
    // Checking neighbours is enough because the order is transitive, which the triples test above
    // establishes for this same pool.
    for (size_t i = 1; i < sorted.size(); ++i) {
      const auto o = cmp_keys(sorted[i - 1].keys, sorted[i].keys, flags);
      ASSERT_TRUE(o <= 0);
      if (o == 0) {
        ASSERT_LT(sorted[i - 1].id, sorted[i].id);  // stable
      }
    }
  }
}

// `compare` is narrower than `cmp_keys`: booleans, nulls and lists have a place in a sort, but
// here they have no order and give an empty result.
TEST(Compare, OnlyStringsAndNumbers) {
  EXPECT_EQ(compare(I(1), F(1.0)), std::weak_ordering::equivalent);
  EXPECT_EQ(compare(T(1), I(2)), std::weak_ordering::less);
  EXPECT_EQ(compare(S("B"), S("a")), std::weak_ordering::less);
  EXPECT_FALSE(compare(I(1), S("a")));
  EXPECT_FALSE(compare(F(kNaN), F(kNaN)));
  EXPECT_FALSE(compare(B(false), B(true)));
  EXPECT_FALSE(compare(Nul(), Nul()));
  EXPECT_FALSE(compare(L({I(1)}), L({I(2)})));
}

// Numbers compare by their exact values: as doubles, integers beyond 2^53 (uuid-derived ids
// among them) met their neighbours.
TEST(Compare, NumbersByTheirExactValues) {
  const int64_t big = int64_t{1} << 53;
  using O = std::weak_ordering;
  struct Case {
    RuntimeValue a;
    RuntimeValue b;
    // Empty means the pair is unordered, which here happens only with NaN.
    std::optional<O> want;
  };
  // The fractional rows catch a comparison that merely truncates the float: -1.5 cut to an integer
  // is -1, which would make it tie with -1, yet -1 is greater. The largest integer is less than
  // the float 2^63, though converting it to a double would make the two equal.
  const std::vector<Case> cases = {
      {I(big + 1), I(big), O::greater},
      {I(big + 1), F(9007199254740992.0), O::greater},
      {F(9007199254740992.0), I(big + 1), O::less},
      {I(big), F(9007199254740992.0), O::equivalent},
      {T(big + 1), I(big), O::greater},
      {T(big + 1), I(big + 1), O::equivalent},
      {I(kMax), F(9223372036854775808.0), O::less},
      {I(kMin), F(-9223372036854775808.0), O::equivalent},
      {I(kMin), F(-kInf), O::greater},
      {I(kMax), F(kInf), O::less},
      {I(2), F(1.5), O::greater},
      {I(-2), F(-1.5), O::less},
      {I(-1), F(-1.5), O::greater},
      {I(0), F(-0.0), O::equivalent},
      {I(1), F(kNaN), std::nullopt},
      {F(kNaN), I(1), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string what = c.a.display() + " vs " + c.b.display();
    EXPECT_EQ(compare(c.a, c.b), c.want) << what;
    // An empty `want` compares unequal to `equivalent`, so the NaN rows also require
    // `values_equal` to be false.
    EXPECT_EQ(values_equal(c.a, c.b), c.want == O::equivalent) << what;
    // ORDER BY orders numbers so too (NaN, which `compare` leaves unordered, ranks above them).
    const bool flags[] = {false};
    if (c.want) {
      EXPECT_EQ(cmp_keys(std::span(&c.a, 1), std::span(&c.b, 1), flags), *c.want) << what;
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec

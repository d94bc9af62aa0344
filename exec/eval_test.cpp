/*
 * Pins down what the expression evaluator returns and the exact wording of its errors. Most tests
 * turn Cypher text into a syntax tree, evaluate it against a row bound by hand, and compare either
 * the value or the displayed error. The fixture holds the execution context, so parameters are set
 * by rebuilding that context before evaluation, and embeddings are written to the store under the
 * same shard and uuid the expression will look up. The later tests call the conversion and naming
 * helpers directly, without a row or context.
 */
#include "exec/eval.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/coding.h"
#include "exec/testutil/exec_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

// Tests of expressions derive from the fixture for its store and context; the plain TEST cases
// further down need neither.
class EvalTest : public ExecFixture {};

TEST_F(EvalTest, ExpressionForms) {
  types::ValueMap params;
  // A parameter set to Null evaluates to Null, whereas one that was never set is an error, which
  // the Errors test checks with $missing.
  params.emplace("p", Value(5));
  params.emplace("nothing", Value());
  params.emplace("xs", Value(types::ValueList{Value(1), Value()}));
  reset_ctx(AclScope::non_pack(), params);
  Row row;
  row.bind("x", I(2));
  row.bind("n", Nd(U(1)));
  // Serves twice: as the expected result of {a: 1, a: 2}, where the later duplicate key wins, and
  // as the map bound to y, whose absent key k reads as Null.
  types::ValueMap m2;
  m2.emplace("a", Value(2));
  struct Case {
    std::string text;
    RuntimeValue want;
  };
  // Negative positions count from the end and slice bounds are clamped: for three elements, -2
  // becomes index 1 and gives [2, 3], while -10..-1 becomes 0..2 and gives [1, 2]. An index out of
  // range is Null, and a reversed slice is empty. A null base decides the result before the bounds
  // are looked at, so null[null..'x'] is Null although 'x' is no valid bound. A comprehension's
  // filter keeps an element only when it yields true; a string or Null drops it without an error.
  const std::vector<Case> cases = {
      {"null", Nul()},
      {"1.5", F(1.5)},
      {"'s'", S("s")},
      {"$p", I(5)},
      {"$nothing", Nul()},
      {"$xs", L({I(1), Nul()})},
      {"x + 1", I(3)},
      {"-x", I(-2)},
      {"x IS NULL", B(false)},
      {"null IS NULL", B(true)},
      {"y.k IS NOT NULL", B(false)},
      {"[x, n][1]", Nd(U(1))},
      {"[1, 2, 3][-1]", I(3)},
      {"[1, 2, 3][5]", Nul()},
      {"{a: 1}['b']", Nul()},
      {"{a: 1, a: 2}", SV(Value(m2))},
      {"{a: 1}.a", I(1)},
      {"{a: [1]}.a", L({I(1)})},
      {"null.a", Nul()},
      {"[1, 2, 3][-2..]", L({I(2), I(3)})},
      {"[1, 2, 3][2..1]", L({})},
      {"[1, 2, 3][..10]", L({I(1), I(2), I(3)})},
      {"[1, 2, 3][-10..-1]", L({I(1), I(2)})},
      {"null[1..2]", Nul()},
      {"null[null..'x']", Nul()},
      {"[v IN [1, 2, 3] WHERE v > 1 | v * 10]", L({I(20), I(30)})},
      {"[v IN [1, 2, 3] WHERE 'yes']", L({})},
      {"[v IN [1, null] WHERE v = 1]", L({I(1)})},
      {"[x IN [7] | x]", L({I(7)})},
      {"[v IN null | v]", Nul()},
      {"[[x IN [1] | x], x]", L({L({I(1)}), I(2)})},  // the comprehension's x stays inside it
  };
  // Binding y after the table is built is fine, since the cases hold only text and nothing is
  // evaluated until the loop below.
  row.bind("y", SV(Value(m2)));
  for (const auto& c : cases) {
    // ASSERT stops at the first failed evaluation because the next line dereferences the result,
    // which holds no value on error.
    auto got = ev(X(c.text), row);
    ASSERT_TRUE(got) << c.text << ": " << got.error().display();
    EXPECT_RV(*got, c.want) << c.text;
  }
}

TEST_F(EvalTest, Errors) {
  Row row;
  row.bind("n", Nd(U(1)));
  row.bind("e", Ed(U(2), U(1), U(3)));
  // The label error embeds the edge's display text, so the expected message is built from the
  // bound value itself.
  const std::string e_text = row.get("e")->display();
  struct Case {
    std::string text;
    std::string error;
  };
  // Null is tolerated as the base of a slice but not as a bound: [1, 2, 3][null..2] fails, while
  // null[1..2] in the forms test is Null. An index must be an integer, so even 1.0 is refused.
  const std::vector<Case> cases = {
      {"$missing", "parameter $missing is not set"},
      {"nope", "variable 'nope' is not bound"},
      {"{a: n}", "type error: map value must be a scalar"},
      {"{a: [n]}", "type error: map value must be a scalar"},
      {"[1, 2, 3][1.0]", "type error: invalid index expression"},
      {"'abc'[0]", "type error: invalid index expression"},
      {"n[0]", "type error: invalid index expression"},
      {"[1, 2, 3][null..2]", "type error: slice bound must be an integer, got Null"},
      {"[1, 2, 3][1..'a']",
       "type error: slice bound must be an integer, got Scalar(String(\"a\"))"},
      {"'abc'[0..1]", "type error: cannot slice Scalar(String(\"abc\"))"},
      {"(1).a", "type error: cannot read property .a of Scalar(Int(1))"},
      {"e:Entity", "type error: label check on non-node " + e_text},
      {"[v IN 5 | v]", "type error: list comprehension over non-list Scalar(Int(5))"},
      {"count(1)", "aggregate function used outside an aggregation context"},
      {"collect(n)", "aggregate function used outside an aggregation context"},
      // The first error ends the evaluation: the right operand is never looked at.
      {"nope + $missing", "variable 'nope' is not bound"},
      // No short-circuit: an error on the right fails even where the left decides.
      {"false AND nope", "variable 'nope' is not bound"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(X(c.text), row), c.error) << c.text;
}

TEST_F(EvalTest, PropertyAccessOnRecords) {
  // The two arguments of U end up at opposite ends of the uuid: 0xAB is the last byte and 0x12 the
  // first, hence the text 12000000-...-0000000000ab.
  auto rec = node_record(U(0xAB, 0x12), "alice");
  set_attr(rec.mutable_attributes(), "age", Value(30));
  set_attr(rec.mutable_attributes(), "name", Value("shadowed"));
  // Unlike name, labels is not a built-in property key, so this attribute stays readable as
  // n.labels.
  set_attr(rec.mutable_attributes(), "labels", Value("an attribute"));
  auto edge = edge_record(U(9), U(1), U(2));
  // Only the valid time is set here; the invalid and expired times stay unset and must read as
  // Null, not as zero timestamps.
  edge.set_t_valid_us(77);
  edge.add_episodes(UB(U(5)));
  edge.add_episodes(UB(U(6)));
  Row row;
  row.bind("n", Nd(U(0xAB, 0x12), rec));
  row.bind("e", RuntimeValue::edge(U(9), edge));
  struct Case {
    std::string text;
    RuntimeValue want;
  };
  const std::vector<Case> cases = {
      {"n.uuid", S("12000000-0000-0000-0000-0000000000ab")},
      {"n.name", S("alice")},  // the built-in key wins over the attribute
      {"n.group_id", S("g")},
      {"n.summary", S("s")},
      {"n.created_at", T(1000)},
      {"n.created_at_us", T(1000)},
      {"n.age", I(30)},
      {"n.labels", S("an attribute")},
      {"n.nothing", Nul()},
      {"n.name_embedding", Nul()},
      {"e.uuid", S("00000000-0000-0000-0000-000000000009")},
      {"e.fact", S("f")},
      {"e.created_at", T(2000)},
      {"e.t_created_us", T(2000)},
      {"e.valid_at", T(77)},
      {"e.invalid_at", Nul()},
      {"e.expired_at", Nul()},
      {"e.episodes",
       L({S("00000000-0000-0000-0000-000000000005"), S("00000000-0000-0000-0000-000000000006")})},
      {"e.src", Nul()},
  };
  for (const auto& c : cases) {
    auto got = ev(X(c.text), row);
    ASSERT_TRUE(got) << c.text << ": " << got.error().display();
    EXPECT_RV(*got, c.want) << c.text;
  }
  // A stored uuid of the wrong length.
  auto bad = node_record(U(1));
  // The bound value keeps the good key U(1) and only the record's field is 15 bytes long, so the
  // error shows that n.uuid is read from the record.
  bad.set_uuid(std::string(15, 'x'));
  Row r2;
  r2.bind("n", Nd(U(1), bad));
  EXPECT_EQ(err(X("n.uuid"), r2), "'stored uuid is not 16 bytes' is not a valid uuid");
  // A stored attribute without a kind does not convert.
  auto nokind = node_record(U(1));
  (*nokind.mutable_attributes())["k"] = v1::PValue();
  Row r3;
  // A present attribute without a kind is an error, whereas an absent one, such as n.nothing
  // above, is Null.
  r3.bind("n", Nd(U(1), nokind));
  EXPECT_EQ(err(X("n.k"), r3), "value conversion: PValue has no `kind` set");
}

TEST_F(EvalTest, EmbeddingsComeFromTheStore) {
  std::string blob;
  // Builds the stored form of a vector: each float's bit pattern as four little-endian bytes,
  // eight bytes for the two values.
  for (float f : {1.0f, -0.5f}) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    common::put_le32(blob, bits);
  }
  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 0, U(1)), blob);
  // Ten bytes are two whole floats and two bytes over, so reading this vector must fail instead of
  // dropping the remainder.
  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 1, U(2)), "1234567890");
  reset_ctx();
  Row row;
  row.bind("n", Nd(U(1)));
  row.bind("e", Ed(U(2), U(1), U(3)));
  EXPECT_RV(ok(X("n.name_embedding"), row), L({F(1.0), F(-0.5)}));
  EXPECT_RV(ok(X("n.fact_embedding"), row), Nul());
  EXPECT_EQ(err(X("e.fact_embedding"), row),
            "malformed data: v_vec embedding is not a whole f32 blob");
}

TEST_F(EvalTest, LabelChecks) {
  // Ids 1 and 2 are the built-in Entity and Episodic labels.
  Row row;
  // A check with several labels holds only if the node carries all of them, so Entity:Saga is
  // false here. Names are matched case-sensitively, a label the node lacks gives false and not an
  // error, and a Null operand gives Null.
  row.bind("n", Nd(U(1), node_record(U(1), "n", {1, 2})));
  row.bind("m", Nul());
  EXPECT_RV(ok(X("n:Entity"), row), B(true));
  EXPECT_RV(ok(X("n:Entity:Episodic"), row), B(true));
  EXPECT_RV(ok(X("n:Entity:Saga"), row), B(false));
  EXPECT_RV(ok(X("n:NeverInterned"), row), B(false));
  EXPECT_RV(ok(X("n:entity"), row), B(false));
  EXPECT_RV(ok(X("m:Entity"), row), Nul());
}

TEST(UuidForms, Table) {
  const std::string want = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted lengths are 32 plain, 36 hyphenated, 38 in braces and 45 with the prefix. Length
  // alone is not enough: 01234567089ab-... has 36 characters but a digit where the first hyphen
  // belongs, and the last plain case has 32 but ends in g.
  const std::vector<Case> cases = {
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"{01234567-89ab-cdef-0123-456789abcdef}", true},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
      {"01234567-89ab-cdef-0123-456789abcde", false},        // 35 characters
      {"01234567-89ab-cdef-0123-456789abcdef0", false},      // 37
      {"{0123456789abcdef0123456789abcdef}", false},         // braces need hyphens
      {"urn:uuid:0123456789abcdef0123456789abcdef", false},  // so does the prefix
      {"URN:UUID:01234567-89ab-cdef-0123-456789abcdef", false},
      {"01234567089ab-cdef-0123-456789abcdef", false},  // hyphen misplaced
      {"0123456789abcdef0123456789abcdeg", false},
      {"{01234567-89ab-cdef-0123-456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto u = value_to_uuid16(S(c.text));
    if (c.ok) {
      ASSERT_TRUE(u) << c.text;
      // Converting back to text shows that every accepted spelling yields the same 16 bytes,
      // printed in lower case with hyphens.
      auto text =
          uuid_value(std::string_view(reinterpret_cast<const char*>(u->bytes().data()), 16));
      ASSERT_TRUE(text);
      EXPECT_EQ(text->as_string(), "01234567-89ab-cdef-0123-456789abcdef") << c.text;
    } else {
      ASSERT_FALSE(u) << c.text;
      EXPECT_EQ(u.error().display(), "'" + c.text + "' is not a valid uuid");
    }
  }
  // A value that is not a string is reported by its display form, in the same error as a malformed
  // text.
  auto not_text = value_to_uuid16(I(5));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().display(), "'Scalar(Int(5))' is not a valid uuid");
  EXPECT_FALSE(bytes_to_uuid(std::string(15, 'a')));
  EXPECT_FALSE(bytes_to_uuid(std::string(17, 'a')));
  EXPECT_TRUE(bytes_to_uuid(std::string(16, 'a')));
  EXPECT_EQ(uuid_value(std::string(17, 'a')).error().display(),
            "'stored uuid is not 16 bytes' is not a valid uuid");
}

TEST(AsF32Vector, Conversions) {
  // Integers and timestamps are narrowed by their number, so T(2) becomes 2.0f; an empty list is a
  // valid, empty vector.
  auto v = as_f32_vector(L({I(1), F(0.5), T(2)}));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{1.0f, 0.5f, 2.0f}));
  EXPECT_TRUE(as_f32_vector(L({}))->empty());
  EXPECT_EQ(as_f32_vector(I(1)).error().display(),
            "type error: expected a vector (list of numbers), got Scalar(Int(1))");
  EXPECT_EQ(as_f32_vector(L({S("a")})).error().display(),
            "type error: vector elements must be numbers");
}

// An element that is no finite 32-bit float once narrowed cannot be compared with anything.
TEST(AsF32Vector, NonFiniteElementsAreRefused) {
  const std::string prefix =
      "type error: vector element must be a finite number within the 32-bit float range, got ";
  struct Case {
    double x;
    std::string shown;
  };
  // 3.5e38 is finite as a double but exceeds the largest 32-bit float, about 3.4028235e38. The
  // message shows the original double, not the infinity it would narrow to. The valid 1.0 in front
  // makes the check reach a later element.
  for (const auto& c : std::vector<Case>{
           {std::numeric_limits<double>::quiet_NaN(), "Scalar(Float(nan))"},
           {std::numeric_limits<double>::infinity(), "Scalar(Float(inf))"},
           {-std::numeric_limits<double>::infinity(), "Scalar(Float(-inf))"},
           {3.5e38, "Scalar(Float(3.5e+38))"},
           {-1e300, "Scalar(Float(-1e+300))"},
       }) {
    auto v = as_f32_vector(L({F(1.0), F(c.x)}));
    ASSERT_FALSE(v) << c.shown;
    EXPECT_EQ(v.error().display(), prefix + c.shown);
  }
  // Losing precision is no error, only leaving the range is: 1e-300 underflows to 0, and INT64_MAX
  // rounds to the nearest float, 2 to the power 63.
  auto edges = as_f32_vector(L({F(3.4028234e38), F(-3.4028234e38), F(1e-300), I(INT64_MAX)}));
  ASSERT_TRUE(edges) << edges.error().display();
  EXPECT_EQ(*edges,
            (std::vector<float>{3.4028234e38f, -3.4028234e38f, 0.0f, 9223372036854775807.0f}));
}

TEST(RenderName, Table) {
  EXPECT_EQ(render_name(X("n")), "n");
  EXPECT_EQ(render_name(X("$p")), "$p");
  EXPECT_EQ(render_name(X("n.name")), "n.name");
  EXPECT_EQ(render_name(X("n.a.b")), "n.a.b");
  // The name is built from the base outwards: an index expression has no name of its own and
  // becomes "expr", to which the property adds ".x". A call gives its function name without
  // arguments.
  EXPECT_EQ(render_name(X("xs[0].x")), "expr.x");
  EXPECT_EQ(render_name(X("count(*)")), "count");
  EXPECT_EQ(render_name(X("1 + 2")), "expr");
}

}  // namespace
}  // namespace kelvarin::exec

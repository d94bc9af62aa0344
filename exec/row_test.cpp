/*
 * Pins down the row and value behaviour that other code can rely on: the order and lookup of a
 * row's bindings, projection and taking of columns, conversion between plain and runtime values,
 * the exact bytes of a grouping key, and the display text. The tests build their own inputs and
 * share no state, so they can run in any order. Key bytes and display strings are compared
 * literally, so a change of either format shows up here.
 */
#include "exec/row.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/testutil/hex.h"
#include "exec/testutil/exec_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

TEST(Row, RebindingKeepsThePositionAndTakesTheNewValue) {
  Row r;
  r.bind("a", I(1));
  r.bind("b", I(2));
  // The name is already bound, so this overwrites slot 0 instead of appending: the row stays at
  // two columns, with a = 3 still ahead of b.
  r.bind("a", I(3));
  // Asserted rather than expected, so that a wrong size ends the test before the indexing below
  // reads past the bindings.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.bindings()[0].first, "a");
  EXPECT_RV(r.bindings()[0].second, I(3));
  EXPECT_EQ(r.bindings()[1].first, "b");
  // An unbound name gives a null pointer, which differs from a column bound to a null value, such
  // as project_to makes for a missing name.
  EXPECT_EQ(r.get("c"), nullptr);
  EXPECT_EQ(r.get("A"), nullptr);  // names are case-sensitive
}

TEST(Row, ProjectTo) {
  Row r;
  r.bind("a", I(1));
  r.bind("b", I(2));
  // Four names give three columns in the order of the list, not of the row: the second "b" is
  // dropped and "missing" is kept as null.
  Row p = r.project_to({"b", "missing", "b", "a"});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p.bindings()[0].first, "b");
  EXPECT_RV(p.bindings()[0].second, I(2));
  EXPECT_EQ(p.bindings()[1].first, "missing");
  EXPECT_RV(p.bindings()[1].second, Nul());
  EXPECT_EQ(p.bindings()[2].first, "a");
  EXPECT_TRUE(r.project_to({}).empty());
  EXPECT_EQ(r.size(), 2u);  // the source is unchanged
}

// Taking the columns of a row gives what projecting it gives, whether the names come in the
// row's order (taken in place), out of it, repeated or unbound.
TEST(Row, TakeColumnsAnswersAsProjectTo) {
  Row r;
  r.bind("a", I(1));
  // Forty characters exceed the inline buffer of the common standard libraries, so this value owns
  // heap memory and a column moved from too early would show.
  r.bind("b", S(std::string(40, 'b')));
  r.bind("c", L({I(3), S("c")}));
  r.bind("d", Nd(U(4)));
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"c"},
      {"a", "c"},
      {"c", "d"},
      {"a", "b", "c", "d"},
      {"d", "a"},
      {"b", "b"},
      {"a", "missing"},
      {"b", "d", "missing"},
      {"missing"},
      {"d", "c", "b", "a"},
  };
  for (const auto& names : lists) {
    const Row want = r.project_to(names);
    // take_columns consumes the row it is called on, so each list gets a fresh copy and r stays
    // whole for the next.
    Row copy = r;
    const Row got = std::move(copy).take_columns(names);
    ASSERT_EQ(got.size(), want.size()) << fmt::format("{}", fmt::join(names, ","));
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.bindings()[i].first, want.bindings()[i].first);
      EXPECT_RV(got.bindings()[i].second, want.bindings()[i].second)
          << fmt::format("{}", fmt::join(names, ","));
    }
  }
}

TEST(RuntimeValueConversion, FromValueAndBack) {
  const Value v(types::ValueList{Value(1), Value(), Value(types::ValueList{Value(2)})});
  RuntimeValue rv = RuntimeValue::from_value(v);
  // The list is opened at both levels: each element is a runtime value of its own, and the plain
  // null turns into Null, not a Scalar.
  EXPECT_EQ(rv.display(), "List([Scalar(Int(1)), Null, List([Scalar(Int(2))])])");
  auto back = rv.to_value();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);

  // A map keeps its nested list and null as plain values.
  types::ValueMap m;
  m.emplace("k", Value(types::ValueList{Value()}));
  EXPECT_EQ(RuntimeValue::from_value(Value(m)).kind(), RuntimeValue::Kind::Scalar);

  // Nothing partial: a list holding a node gives none.
  EXPECT_FALSE(L({I(1), Nd(U(1))}).to_value());
  // The node sits two levels down, so the refusal of the inner list must carry up to the outer
  // one.
  EXPECT_FALSE(L({L({Nd(U(1))})}).to_value());
  EXPECT_FALSE(Nd(U(1)).to_value());
  EXPECT_FALSE(Ed(U(1), U(2), U(3)).to_value());
  EXPECT_FALSE(RuntimeValue::path({}).to_value());
  EXPECT_EQ(*Nul().to_value(), Value());
  EXPECT_EQ(*SV(Value()).to_value(), Value());
}

TEST(GroupingKey, Bytes) {
  types::ValueMap map_a_true;
  map_a_true.emplace("a", Value(true));
  types::ValueMap map2;
  // "b" goes in before "a", yet the expected key lists 61 before 62: the order of insertion must
  // not split equal maps into different groups.
  map2.emplace("b", Value(1));
  map2.emplace("a", Value("x"));
  PathValue path;
  path.nodes = {{U(1), {}}, {U(2), {}}};
  path.edges = {{U(3), {}}};
  const std::string u1 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
  const std::string u2 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02";
  const std::string u3 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03";
  struct Case {
    RuntimeValue v;
    std::string hex;
  };
  // Equal numbers of different types stay apart: 1 starts with 05 02 and 1.0 with 05 03. So do 0.0
  // and -0.0, which differ in the sign bit. In a path, ff divides the nodes from the edges and is
  // written even when both are empty.
  const std::vector<Case> cases = {
      {Nul(), "00"},
      {SV(Value()), "00"},
      {L({}), "04"},
      {S(""), "05 04"},
      {S("ab"), "05 04 61 62"},
      {I(-1), "05 02 ff ff ff ff ff ff ff ff"},
      {I(1), "05 02 00 00 00 00 00 00 00 01"},
      {F(1.0), "05 03 3f f0 00 00 00 00 00 00"},
      {F(-0.0), "05 03 80 00 00 00 00 00 00 00"},
      {F(0.0), "05 03 00 00 00 00 00 00 00 00"},
      {T(1), "05 05 00 00 00 00 00 00 00 01"},
      {B(true), "05 01 01"},
      {B(false), "05 01 00"},
      {SV(Value(map_a_true)), "05 07 61 00 01 01 fe"},
      {SV(Value(types::ValueMap{})), "05 07"},
      {SV(Value(map2)), "05 07 61 00 04 78 fe 62 00 02 00 00 00 00 00 00 00 01 fe"},
      {SV(Value(types::ValueList{Value(1), Value()})), "05 06 02 00 00 00 00 00 00 00 01 fe 00 fe"},
      {L({I(1), Nul(), L({})}), "04 05 02 00 00 00 00 00 00 00 01 fe 00 fe 04 fe"},
      {Nd(U(1)), "01 " + u1},
      {Ed(U(1), U(2), U(3)), "02 " + u1},
      {RuntimeValue::path(path), "03 " + u1 + " " + u2 + " ff " + u3},
      {RuntimeValue::path({}), "03 ff"},
  };
  for (const auto& c : cases) {
    // encode_key must append to what the buffer holds. Were it to clear the buffer, the one-byte
    // key of null would be shorter than the three bytes skipped below, and substr would throw.
    std::string out = "pre";
    encode_key(c.v, out);
    EXPECT_EQ(common::testutil::spaced_hex(std::string_view(out).substr(3)), c.hex)
        << c.v.display();
  }
  // Identity alone: the same node with another record is the same key.
  std::string a;
  // Separate buffers, because a second key written to the first would be appended to it.
  std::string b;
  encode_key(Nd(U(1), node_record(U(1), "x")), a);
  encode_key(Nd(U(1), node_record(U(1), "y")), b);
  EXPECT_EQ(a, b);
}

TEST(RuntimeValueDisplay, Renderings) {
  EXPECT_EQ(Nul().display(), "Null");
  EXPECT_EQ(I(5).display(), "Scalar(Int(5))");
  EXPECT_EQ(S("a\"b").display(), "Scalar(String(\"a\\\"b\"))");
  EXPECT_EQ(L({I(1), Nul()}).display(), "List([Scalar(Int(1)), Null])");
  const std::string node = Nd(U(1)).display();
  EXPECT_TRUE(
      node.starts_with("Node { uuid: Uuid16([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                       "0, 1]), record: NodeRecord { uuid: ["))
      << node;
  // Just the start and the end are fixed, so the fields of the record in between can change
  // without breaking this test.
  EXPECT_TRUE(node.ends_with(" }")) << node;
  const std::string edge = Ed(U(1), U(2), U(3)).display();
  EXPECT_TRUE(edge.starts_with("Edge { uuid: Uuid16([")) << edge;
  // An unset optional field is printed as None rather than left out.
  EXPECT_NE(edge.find("t_valid_us: None"), std::string::npos) << edge;
  EXPECT_EQ(RuntimeValue::path({}).display(), "Path { nodes: [], edges: [] }");
}

}  // namespace
}  // namespace kelvarin::exec

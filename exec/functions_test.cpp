/*
 * Checks the scalar functions through query text rather than by calling `call_function` directly:
 * each expression is evaluated against a hand-built row and its value or full error text compared.
 * `fixture_row` stores the nodes first, resets the context and then binds the row, because
 * startNode and endNode need nodes beyond what the edge value holds. Two table-driven tests share
 * that row, one for results and null handling, one for errors. The last two build their own
 * records, to pin label naming and the merging of built-in fields with attributes.
 */
#include "exec/functions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "exec/testutil/exec_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

class FunctionsTest : public ExecFixture {
 protected:
  // A row with a node n (uuid starting 00 .. 00 01), an edge e from n to m, a path p = n-e->m,
  // an edge h whose source is hidden from the caller, and a null z.
  Row fixture_row() {
    // Both halves of the uuid are non-zero so that id() can be told apart: the first eight bytes
    // read big-endian give 1, the value the id(n) case expects, and the 0x42 in the last byte must
    // not show up in it.
    Uuid16::Bytes b{};
    b[7] = 1;
    b[15] = 0x42;
    n_ = Uuid16(b);
    auto n_rec = node_record(n_, "n", {1});
    auto m_rec = node_record(U(2), "m", {2});
    put_node(n_rec);
    put_node(m_rec);
    // This node is really stored, so a Null from startNode(h) can only come from the access check.
    // Without the put_node below, the case would pass merely because the node is absent.
    auto hidden = node_record(U(3), "hidden");
    auto pack = types::AclTag::pack(9).to_bytes();
    // The tag is raw bytes, so the string is built with an explicit length; building it from a
    // bare pointer would stop at the first zero byte.
    hidden.set_acl_tag(std::string(reinterpret_cast<const char*>(pack.data()), pack.size()));
    put_node(hidden);
    reset_ctx();
    Row row;
    row.bind("n", Nd(n_, n_rec));
    row.bind("e", Ed(U(10), n_, U(2)));
    row.bind("h", Ed(U(11), U(3), U(2)));
    // U(99) is never stored, which gives the absent endpoint its own case beside the hidden one.
    // Both must answer Null, so a caller cannot tell them apart.
    row.bind("dangling", Ed(U(12), U(99), U(2)));
    PathValue p;
    p.nodes = {{n_, n_rec}, {U(2), m_rec}};
    p.edges = {{U(10), edge_record(U(10), n_, U(2))}};
    row.bind("p", RuntimeValue::path(p));
    // A scalar that holds null, which is a different runtime value from the literal `null`
    // (`Nul()`). The functions differ in how they treat it, so both tests use z.
    row.bind("z", SV(Value()));
    return row;
  }
  // Set by `fixture_row`. The expected values name it, so a case table must be built after that
  // call.
  Uuid16 n_;
};

TEST_F(FunctionsTest, ResultsAndNullRules) {
  Row row = fixture_row();
  struct Case {
    std::string text;
    RuntimeValue want;
  };
  // The split cases fix the edge rules. Matches are taken left to right without overlap, so 'aaa'
  // by 'aa' consumes the first two characters and leaves "" and "a". An empty separator cuts at
  // every character boundary, both ends included, so 'abc' gives five pieces. In coalesce, 1/0
  // would fail if it were evaluated, so the result 1 shows that evaluation stops at the first
  // non-null argument.
  const std::vector<Case> cases = {
      {"id(n)", I(0x0000000000000001)},
      {"id(e)", I(0)},
      {"id(null)", Nul()},
      {"size('héé')", I(3)},  // three characters in five bytes
      {"size('日本語')", I(3)},
      {"size([])", I(0)},
      {"size([1, null])", I(2)},
      {"size(null)", Nul()},
      {"labels(null)", Nul()},
      {"nodes(p)", L({Nd(n_), Nd(U(2))})},
      {"relationships(p)", L({Ed(U(10), n_, U(2))})},
      {"nodes(null)", Nul()},
      {"relationships(null)", Nul()},
      {"startNode(e)", Nd(n_)},
      {"endNode(e)", Nd(U(2))},
      {"startNode(h)", Nul()},         // not visible to the caller
      {"startNode(dangling)", Nul()},  // absent
      {"startNode(null)", Nul()},
      {"endNode(null)", Nul()},
      {"properties(null)", Nul()},
      {"toString(1.0)", S("1")},
      {"toString(null)", Nul()},
      {"toString(z)", Nul()},
      {"toString(true)", S("true")},
      {"toString(-3)", S("-3")},
      {"toFloat('  2.5 ')", F(2.5)},
      {"toFloat('1e3')", F(1000.0)},
      {"toFloat('.5')", F(0.5)},
      {"toFloat('5.')", F(5.0)},
      {"toFloat('-Infinity')", F(-INFINITY)},
      {"toFloat('abc')", Nul()},
      {"toFloat('.')", Nul()},
      {"toFloat('1e')", Nul()},
      {"toFloat('0x10')", Nul()},
      {"toFloat(true)", Nul()},
      {"toFloat(3)", F(3.0)},
      {"toFloat(2.5)", F(2.5)},
      {"toFloat(null)", Nul()},
      {"toFloat(z)", Nul()},
      {"toFloat([1])", Nul()},
      {"toFloat(n)", Nul()},
      {"coalesce(null, 1, 1/0)", I(1)},
      {"coalesce()", Nul()},
      {"coalesce(null, z)", Nul()},
      {"split('a,b,,c', ',')", L({S("a"), S("b"), S(""), S("c")})},
      {"split('abc', '')", L({S(""), S("a"), S("b"), S("c"), S("")})},
      {"split('é!', '')", L({S(""), S("é"), S("!"), S("")})},
      {"split('abc', 'x')", L({S("abc")})},
      {"split(',a,', ',')", L({S(""), S("a"), S("")})},
      {"split('aaa', 'aa')", L({S(""), S("a")})},
      {"split(1, ',')", Nul()},
      {"split('a', null)", Nul()},
      {"split(z, ',')", Nul()},
      {"vector.similarity.cosine([1, 0], [0, 1])", F(0.0)},
      {"vector.similarity.cosine(null, [0, 1])", Nul()},
      {"vector.similarity.cosine([1], z)", Nul()},
  };
  for (const auto& c : cases) {
    auto got = ev(X(c.text), row);
    // Fatal, since the next line dereferences the result; a wrong value below is only recorded and
    // the loop goes on.
    ASSERT_TRUE(got) << c.text << ": " << got.error().display();
    EXPECT_RV(*got, c.want) << c.text;
  }
  // Kept out of the table because normalising the vectors may leave a rounding error, so it is
  // compared with a tolerance of 1e-6.
  auto same_dir = ok(X("vector.similarity.cosine([1, 0], [1, 0])"), row);
  ASSERT_NE(same_dir.if_float(), nullptr);
  EXPECT_NEAR(*same_dir.if_float(), 1.0, 1e-6);
  // A timestamp is not converted to its number: toFloat gives Null for it, as for other kinds it
  // cannot read.
  auto time = ok(X("toFloat(n.created_at)"), row);
  EXPECT_RV(time, Nul());
}

TEST_F(FunctionsTest, Errors) {
  Row row = fixture_row();
  row.bind("bad", Ed(U(13), U(1), U(2)));
  auto bad_rec = edge_record(U(13), U(1), U(2));
  // Five bytes instead of sixteen, so startNode must report the malformed id as an error and not
  // answer Null as it does for a missing node.
  bad_rec.set_src("short");
  row.bind("bad", RuntimeValue::edge(U(13), bad_rec));
  struct Case {
    std::string text;
    std::string error;
  };
  // Too many arguments are treated differently by function: the cosine refuses a third one, while
  // toString ignores a second, even an unbound variable. An unbound variable that is read, as in
  // coalesce(nope), passes its own error through.
  const std::vector<Case> cases = {
      {"id(5)", "type error: id() expects a node or edge, got Scalar(Int(5))"},
      {"id(z)", "type error: id() expects a node or edge, got Scalar(Null)"},
      {"size(true)", "type error: size() expects a list or string, got Scalar(Bool(true))"},
      {"size(z)", "type error: size() expects a list or string, got Scalar(Null)"},
      // A Scalar holding null is an ordinary wrong-kind value outside toString, toFloat,
      // coalesce, split and the cosine.
      {"labels(z)", "type error: labels() expects a node, got Scalar(Null)"},
      {"nodes(z)", "type error: nodes() expects a path, got Scalar(Null)"},
      {"relationships(z)", "type error: relationships() expects a path, got Scalar(Null)"},
      {"startNode(z)", "type error: startNode() expects an edge, got Scalar(Null)"},
      {"properties(z)", "type error: properties() expects a node or edge, got Scalar(Null)"},
      {"labels(e)", "type error: labels() expects a node, got " + row.get("e")->display()},
      {"labels(1)", "type error: labels() expects a node, got Scalar(Int(1))"},
      {"nodes(1)", "type error: nodes() expects a path, got Scalar(Int(1))"},
      {"relationships(1)", "type error: relationships() expects a path, got Scalar(Int(1))"},
      {"startNode(1)", "type error: startNode() expects an edge, got Scalar(Int(1))"},
      {"endNode(z)", "type error: endNode() expects an edge, got Scalar(Null)"},
      {"startNode(bad)", "'stored uuid is not 16 bytes' is not a valid uuid"},
      {"properties(1)", "type error: properties() expects a node or edge, got Scalar(Int(1))"},
      {"toString([1])", "type error: cannot render List([Scalar(Int(1))]) as text"},
      {"toString({a: 1})", "type error: cannot render Scalar(Map({\"a\": Int(1)})) as text"},
      {"vector.similarity.cosine([1, 0], [1, 0, 0])",
       "type error: vector.similarity.cosine: cosine dimension mismatch: 2 vs 3"},
      {"vector.similarity.cosine([], [])",
       "type error: vector.similarity.cosine: cosine of zero-length vectors is undefined"},
      {"vector.similarity.cosine([1], [1], [1])",
       "type error: vector.similarity.cosine(a, b) expects 2 arguments, got 3"},
      {"vector.similarity.cosine(1, [1])",
       "type error: expected a vector (list of numbers), got Scalar(Int(1))"},
      {"vector.similarity.cosine(['a'], [1])", "type error: vector elements must be numbers"},
      {"foo(1)", "unknown function foo()"},
      {"ID(n)", "unknown function ID()"},
      {"startnode(e)", "unknown function startnode()"},
      {"split('a')", "type error: split() expects 2 arguments, got 1"},
      {"id()", "type error: id() expects 1 argument, got 0"},
      {"coalesce(nope)", "variable 'nope' is not bound"},
      {"toString(1, nope)", ""},  // arguments beyond those read are never evaluated
  };
  for (const auto& c : cases) {
    auto got = ev(X(c.text), row);
    // A case without an expected text must succeed; it skips the checks below, which demand a
    // failure.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().display();
      continue;
    }
    ASSERT_FALSE(got) << c.text << ": " << got->display();
    EXPECT_EQ(got.error().display(), c.error) << c.text;
  }
}

// labels() names every label of the node, custom ones included, not only the built-in four.
TEST_F(FunctionsTest, LabelsNamesEveryLabel) {
  {
    // The inner block destroys the transaction before the context is reset.
    auto txn = store().begin();
    ASSERT_TRUE(graph::SchemaRegistry::persist_interned(txn, store(), kShard,
                                                        {{"Person", 200}, {"Agent", 201}}, {}));
    ASSERT_TRUE(txn.commit());
  }
  reset_ctx();
  Row row;
  row.bind("user_only", Nd(U(1), node_record(U(1), "u", {201, 200})));
  // The names follow the order of the ids in the record: 200, 1, 4 gives Person, Entity, Saga,
  // which is sorted neither by id nor by name.
  row.bind("mixed", Nd(U(2), node_record(U(2), "m", {200, 1, 4})));
  // No label is registered under 999; it is left out of the list without an error.
  row.bind("unknown", Nd(U(3), node_record(U(3), "x", {999})));
  EXPECT_RV(ok(X("labels(user_only)"), row), L({S("Agent"), S("Person")}));
  EXPECT_RV(ok(X("labels(mixed)"), row), L({S("Person"), S("Entity"), S("Saga")}));
  EXPECT_RV(ok(X("labels(unknown)"), row), L({}));
}

TEST_F(FunctionsTest, Properties) {
  auto rec = node_record(U(1), "alice");
  // Collides with the built-in name "alice"; the expected map holds only the attribute's text,
  // while age is added beside the built-in fields.
  set_attr(rec.mutable_attributes(), "name", Value("from attribute"));
  set_attr(rec.mutable_attributes(), "age", Value(3));
  Row row;
  row.bind("n", Nd(U(1), rec));
  auto e = edge_record(U(2), U(1), U(3));
  // The validity time and the episode are set on purpose: neither appears in `want_e`, so
  // properties() must leave them out.
  e.set_t_valid_us(5);
  e.add_episodes(UB(U(7)));
  row.bind("e", RuntimeValue::edge(U(2), e));
  types::ValueMap want_n;
  want_n.emplace("uuid", Value("00000000-0000-0000-0000-000000000001"));
  want_n.emplace("name", Value("from attribute"));
  want_n.emplace("group_id", Value("g"));
  want_n.emplace("summary", Value("s"));
  want_n.emplace("created_at", Value::timestamp(1000));
  want_n.emplace("age", Value(3));
  EXPECT_RV(ok(X("properties(n)"), row), SV(Value(want_n)));
  types::ValueMap want_e;
  want_e.emplace("uuid", Value("00000000-0000-0000-0000-000000000002"));
  want_e.emplace("name", Value("REL"));
  want_e.emplace("fact", Value("f"));
  want_e.emplace("group_id", Value("g"));
  want_e.emplace("created_at", Value::timestamp(2000));
  EXPECT_RV(ok(X("properties(e)"), row), SV(Value(want_e)));
  (*rec.mutable_attributes())["broken"] = v1::PValue();
  // The record now has an attribute whose value has no kind set, so n is bound again to carry it.
  // One such attribute must fail the whole call instead of being dropped from the map.
  row.bind("n", Nd(U(1), rec));
  EXPECT_EQ(err(X("properties(n)"), row), "value conversion: PValue has no `kind` set");
}

}  // namespace
}  // namespace kelvarin::exec

/*
 * Pins down the text debug_string gives for expressions and clauses, then checks copying, depth
 * counting and destruction of the same trees. The rendering tests build nodes by hand and compare
 * whole strings, so a change in names, order or punctuation fails them. The remaining tests use
 * larger trees, grown from the leaf up by moving the tree so far into a new parent.
 */
#include "cypher/ast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::cypher {
namespace {

// A left-deep chain `1 + 1 + ... + 1` of `terms` terms, built without recursion.
Expr add_chain(std::size_t terms) {
  // Each pass moves the tree so far into the left side of a new Add, so nothing already built is
  // copied. With terms = 3 the result is ((1 + 1) + 1); 0 and 1 both give the lone literal.
  Expr e = lit_int(1);
  for (std::size_t i = 1; i < terms; ++i) e = binary(std::move(e), BinOp::Add, lit_int(1));
  return e;
}

NodePattern node(std::optional<std::string> var, std::vector<std::string> labels = {}) {
  NodePattern n;
  // Fields not set here keep their defaults, which the Match case below expects to render as
  // `label_disjunction: false` and `props: None`.
  n.var = std::move(var);
  n.labels = std::move(labels);
  return n;
}

TEST(AstRender, Expressions) {
  struct Case {
    Expr expr;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({lit_int(-3), "Literal(Int(-3))"});
  cases.push_back({Expr::Literal{Literal{LitNull{}}}, "Literal(Null)"});
  cases.push_back({Expr::Literal{Literal{true}}, "Literal(Bool(true))"});
  cases.push_back({Expr::Literal{Literal{1.0}}, "Literal(Float(1.0))"});
  cases.push_back({Expr::Literal{Literal{2.5}}, "Literal(Float(2.5))"});
  cases.push_back({lit_str("a\"b\\c\n\x01"), R"(Literal(Str("a\"b\\c\n\u{1}")))"});
  cases.push_back({param("q"), R"(Param("q"))"});
  cases.push_back({property(ident("n"), "name"), R"(Property(Ident("n"), "name"))"});
  cases.push_back({binary(ident("a"), BinOp::StartsWith, lit_str("x")),
                   R"(Binary(Ident("a"), StartsWith, Literal(Str("x"))))"});
  cases.push_back({Expr::Unary{UnaryOp::Not, ident("a")}, R"(Unary(Not, Ident("a")))"});
  cases.push_back({Expr::IsNull{ident("a"), true}, R"(IsNull(Ident("a"), true))"});
  cases.push_back(
      {Expr::LabelCheck{ident("a"), {"A", "B"}}, R"(LabelCheck(Ident("a"), ["A", "B"]))"});
  cases.push_back({Expr::FnCall{"count", {ident("*")}, true},
                   R"(FnCall { name: "count", args: [Ident("*")], distinct: true })"});
  cases.push_back(
      {Expr::List{{lit_int(1), lit_int(2)}}, "List([Literal(Int(1)), Literal(Int(2))])"});
  cases.push_back({Expr::List{}, "List([])"});
  cases.push_back({Expr::Index{ident("xs"), lit_int(0)}, R"(Index(Ident("xs"), Literal(Int(0))))"});
  // The empty braces leave the upper bound unset, which renders as None rather than being dropped.
  cases.push_back({Expr::Slice{ident("xs"), lit_int(1), {}},
                   R"(Slice { expr: Ident("xs"), from: Some(Literal(Int(1))), to: None })"});
  cases.push_back({Expr::ListComprehension{"x", ident("xs"), {}, ident("x")},
                   R"(ListComprehension { var: "x", source: Ident("xs"), filter: None, )"
                   R"(map: Some(Ident("x")) })"});
  Expr::Map m;
  m.entries.emplace_back("k", lit_int(1));
  cases.push_back({m, R"(Map([("k", Literal(Int(1)))]))"});
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.expr), c.want);
}

TEST(AstRender, ClausesShowTheirFieldsInDeclarationOrder) {
  Clause::Return ret;
  ret.items.push_back({ident("n"), "m"});
  ret.order_by.push_back({ident("n"), true});
  ret.limit = lit_int(5);
  EXPECT_EQ(debug_string(Clause{ret}),
            R"(Return { items: [ProjectionItem { expr: Ident("n"), alias: Some("m") }], )"
            R"(distinct: false, order_by: [(Ident("n"), true)], limit: Some(Literal(Int(5))) })");

  Clause::With with;
  with.items.push_back({ident("n"), std::nullopt});
  with.where_ = binary(ident("n"), BinOp::Gt, lit_int(1));
  EXPECT_EQ(
      debug_string(Clause{with}),
      R"(With { items: [ProjectionItem { expr: Ident("n"), alias: None }], distinct: false, )"
      R"(where_: Some(Binary(Ident("n"), Gt, Literal(Int(1)))), order_by: [], limit: None })");

  EXPECT_EQ(debug_string(Clause{Clause::Unwind{Expr::List{}, "x"}}),
            R"(Unwind { expr: List([]), alias: "x" })");

  Clause::CallProcedure call{"db.indexes", {}, {{"name", std::nullopt}, {"node", "n"}}};
  EXPECT_EQ(debug_string(Clause{call}),
            R"(CallProcedure { name: "db.indexes", args: [], yield_: [("name", None), )"
            R"(("node", Some("n"))] })");

  RelPattern rel;
  rel.types = {"T"};
  rel.direction = Direction::In;
  // At least 1 with no upper bound: the outer Some says a length was given, the inner pair holds
  // its two ends.
  rel.var_length = VarLength{1, std::nullopt};
  PathPattern path{"p", {node("a", {"A"}), rel, node(std::nullopt)}};
  EXPECT_EQ(debug_string(Clause{Clause::Match{true, {path}, std::nullopt}}),
            R"(Match { optional: true, patterns: [PathPattern { name: Some("p"), elements: [)"
            R"(Node(NodePattern { var: Some("a"), labels: ["A"], label_disjunction: false, )"
            R"(props: None }), Rel(RelPattern { var: None, types: ["T"], direction: In, )"
            R"(var_length: Some((Some(1), None)), props: None }), Node(NodePattern { var: None, )"
            R"(labels: [], label_disjunction: false, props: None })] }], where_: None })");

  Clause::Set set;
  set.items.push_back({SetItem::AssignProp{property(ident("n"), "x"), lit_int(1)}});
  set.items.push_back({SetItem::AddLabels{"n", {"A"}}});
  EXPECT_EQ(debug_string(Clause{set}),
            R"(Set([AssignProp { target: Property(Ident("n"), "x"), value: Literal(Int(1)) }, )"
            R"(AddLabels { target: "n", labels: ["A"] }]))");

  Clause::CallSubqueryInTransactions sub{
      {"n"}, {Clause{Clause::Delete{true, {ident("n")}}}}, lit_int(10)};
  EXPECT_EQ(debug_string(Clause{sub}),
            R"(CallSubqueryInTransactions { scope_vars: ["n"], body: [Delete { detach: true, )"
            R"(exprs: [Ident("n")] }], batch_size: Literal(Int(10)) })");
}

TEST(AstCopy, DeepCopyIsIndependentOfItsSource) {
  Expr src = binary(add_chain(50), BinOp::Mul, property(ident("n"), "x"));
  std::string before = debug_string(src);
  {
    // The inner scope destroys the copy before the last check, which therefore also covers what
    // that destruction does to src.
    Expr copy = src;
    EXPECT_EQ(copy, src);
    // Changes a node below the root. Had the copy shared its right subtree with src, both would
    // change and the next check would fail.
    copy.as<Expr::Binary>()->rhs->as<Expr::Property>()->key = "y";
    EXPECT_NE(copy, src);
  }
  EXPECT_EQ(debug_string(src), before);
}

TEST(AstDepth, CountsLevels) {
  // A leaf counts as 1 and the deepest branch decides: the chain of 3 has two Add levels above a
  // leaf, and the outer list reaches 3 through the inner list, not through its literal.
  EXPECT_EQ(expr_depth(lit_int(1)), 1u);
  EXPECT_EQ(expr_depth(add_chain(3)), 3u);
  EXPECT_EQ(expr_depth(Expr::List{{lit_int(1), Expr::List{{ident("x")}}}}), 3u);
}

// Trees deeper than any parser would accept still free without recursion: planning builds
// left-deep AND chains from conjunct lists of any length.
TEST(AstDestroy, VeryDeepTreesFreeWithoutRecursion) {
  { Expr e = add_chain(1'000'000); }
  {
    Expr e = ident("x");
    // Moving the child in keeps each pass cheap; a copy would make the total work grow with the
    // square of the depth.
    for (int i = 0; i < 1'000'000; ++i) e = Expr::Unary{UnaryOp::Not, std::move(e)};
  }
  {
    // Each pass adds two levels, a Map inside a List, so 600,000 stand above the identifier. The
    // children sit in containers here, so freeing has to reach them there too.
    Expr e = ident("x");
    for (int i = 0; i < 300'000; ++i) {
      Expr::Map m;
      m.entries.emplace_back("k", std::move(e));
      Expr::List l;
      l.items.push_back(std::move(m));  // an initializer list would copy
      e = std::move(l);
    }
  }
}

}  // namespace
}  // namespace kelvarin::cypher

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/parser.h"
#include "cypher/testutil/sexpr.h"

namespace kelvarin::cypher {
namespace {

using testutil::render_error;
using testutil::sexpr;

// Parses `text` as one expression: its rendering, then " ; rest @<offset>" when tokens are left
// over; or "error: <message> @<offset>".
std::string expr(std::string_view text) {
  auto toks = lex(text);
  if (!toks) return fmt::format("error: {} @{}", toks.error().message(), toks.error().span.start);
  Parser p(std::move(*toks));
  auto e = p.parse_expression();
  if (!e) return render_error(e.error());
  std::string out = sexpr(*e);
  if (!p.at_end()) out += fmt::format(" ; rest @{}", p.error_here("").span.start);
  return out;
}

struct Case {
  std::string text;
  std::string want;
};

TEST(ExpressionParser, PrecedenceAndGrouping) {
  const std::vector<Case> cases = {
      {"a OR b XOR c AND NOT d = e", "Or(a, Xor(b, And(c, Not(Eq(d, e)))))"},
      {"1 + 2 * 3 ^ 2", "Add(1, Mul(2, Pow(3, 2)))"},
      {"10 - 3 - 2", "Sub(Sub(10, 3), 2)"},
      {"2 ^ 3 ^ 2", "Pow(2, Pow(3, 2))"},
      {"-2 ^ 2", "Pow(Neg(2), 2)"},
      {"2 ^ -3 ^ 2", "Pow(2, Pow(Neg(3), 2))"},
      {"- -1", "Neg(Neg(1))"},
      {"NOT NOT x", "Not(Not(x))"},
      {"a / b % c * d", "Mul(Mod(Div(a, b), c), d)"},
      {"(1 + 2) * 3", "Mul(Add(1, 2), 3)"},
      {"a OR b OR c", "Or(Or(a, b), c)"},
      {"a XOR b XOR c", "Xor(Xor(a, b), c)"},
      {"a + 1 IS NULL", "IsNull(Add(a, 1))"},
      {"x IS NULL IS NOT NULL", "IsNotNull(IsNull(x))"},
      {"x IS NOT NULL", "IsNotNull(x)"},
      {"x IS NULL + 1", "IsNull(x) ; rest @10"},
      // Comparison chains: each middle operand appears twice.
      {"a < b < c", "And(Lt(a, b), Lt(b, c))"},
      {"a < b <= c", "And(Lt(a, b), Le(b, c))"},
      {"a = b = c = d", "And(And(Eq(a, b), Eq(b, c)), Eq(c, d))"},
      {"x IN [1, 2] = true", "And(In(x, [1, 2]), Eq([1, 2], true))"},
      {"(a < b < c) = (d = e) = f", "And(Eq(And(Lt(a, b), Lt(b, c)), Eq(d, e)), Eq(Eq(d, e), f))"},
      {"a <> b", "Ne(a, b)"},
      {"a >= b > c", "And(Ge(a, b), Gt(b, c))"},
      {"name STARTS WITH 'a'", "StartsWith(name, 'a')"},
      {"name ENDS WITH 'a'", "EndsWith(name, 'a')"},
      {"name CONTAINS 'a'", "Contains(name, 'a')"},
      {"name STARTS 'a'", "name ; rest @5"},
      {"x NOT IN [1]", "x ; rest @2"},
      // Primaries.
      {"null true false 1", "null ; rest @5"},
      {"1.5", "1.5f"},
      {"'s'", "'s'"},
      {"$p", "$p"},
      {"*", "*"},
      {"[]", "[]"},
      {"[1, [2, 3]]", "[1, [2, 3]]"},
      {"{}", "{}"},
      {"{a: 1, limit: 2, B: x}", "{a: 1, limit: 2, B: x}"},
      {"{a: 1, a: 2}", "{a: 1, a: 2}"},
      // Calls.
      {"count(*)", "count(*)"},
      {"count(DISTINCT n.x)", "count(DISTINCT Prop(n, x))"},
      {"toLower(n.name)", "toLower(Prop(n, name))"},
      {"f()", "f()"},
      {"f(1, g(2))", "f(1, g(2))"},
      {"vector.similarity.cosine(n.v, $q)", "vector.similarity.cosine(Prop(n, v), $q)"},
      {"(f)(x)", "f(x)"},
      {"xs[0](1)", "Index(xs, 0) ; rest @5"},
      // Property chains, subscripts, labels.
      {"a.b.c", "Prop(Prop(a, b), c)"},
      {"$p.x", "Prop($p, x)"},
      {"(a).b", "Prop(a, b)"},
      {"f(x)[0]", "Index(f(x), 0)"},
      {"a.b[1..2]", "Slice(Prop(a, b), 1, 2)"},
      {"list[0].name", "Prop(Index(list, 0), name)"},
      {"a.b(1).c", "Prop(a.b(1), c)"},
      {"xs[1..3]", "Slice(xs, 1, 3)"},
      {"xs[..3]", "Slice(xs, _, 3)"},
      {"xs[1..]", "Slice(xs, 1, _)"},
      {"xs[..]", "Slice(xs, _, _)"},
      {"xs[0]", "Index(xs, 0)"},
      {"n:Person:Admin", "Labels(n, Person, Admin)"},
      // Lists and comprehensions.
      {"[x IN xs WHERE x > 1 | x * 2]", "Comp(x, xs, Gt(x, 1), Mul(x, 2))"},
      {"[x IN xs]", "Comp(x, xs, _, _)"},
      {"[x IN xs | x.name]", "Comp(x, xs, _, Prop(x, name))"},
      {"[1 IN xs]", "[In(1, xs)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.want) << "text: " << c.text;
}

TEST(ExpressionParser, ErrorsWithMessagesAndPositions) {
  const std::vector<Case> cases = {
      {"+1", "error: expected expression, found Plus @0"},
      {"--1", "error: expected expression, found DashDash @0"},
      {"a = NOT b", "error: expected expression, found NOT @4"},
      {"x IS 5", "error: expected NULL @5"},
      {"x IS NOT 5", "error: expected NULL @9"},
      {"n.limit", "error: expected identifier @2"},
      {"n.", "error: expected identifier @2"},
      {"f(x).", "error: expected identifier @5"},
      {"n:1", "error: expected identifier @2"},
      {"[1, 2,]", "error: expected expression, found ']' @6"},
      {"[1, 2", "error: expected ']' @5"},
      {"(1 + 2", "error: expected ')' @6"},
      {"f(1 2)", "error: expected ')' @4"},
      {"[x IN xs WHERE x > 1 | x * 2", "error: expected ']' @28"},
      {"{'a': 1}", "error: expected identifier @1"},
      {"{a: 1,}", "error: expected identifier @6"},
      {"{a: 1 b: 2}", "error: expected RBrace @6"},
      {"{a 1}", "error: expected Colon @3"},
      {"", "error: expected expression, found end of input @0"},
      {"1 +", "error: expected expression, found end of input @3"},
      {"WHERE", "error: expected expression, found WHERE @0"},
      {")", "error: expected expression, found ')' @0"},
      {"x =~ 'a.*'", "error: unrecognized token @3"},
      {"a[", "error: expected expression, found end of input @2"},
      {"f(DISTINCT)", "f(DISTINCT )"},
      {"f(DISTINCT,)", "error: expected expression, found ',' @10"},
      {"[x IN]", "error: expected expression, found ']' @5"},
      {"MATCH", "error: expected expression, found MATCH @0"},
      {"As", "error: expected expression, found As @0"},
      {"`x` y", "x ; rest @4"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.want) << "text: " << c.text;
}

TEST(ExpressionParser, NestingLimitCountsExpressionsInsideExpressions) {
  // A clause expression is level 1: 63 parentheses around it parse, the 64th fails at the token
  // after it.
  auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_EQ(expr(nested(63)), "1");
  EXPECT_EQ(expr(nested(64)), "error: expression nesting too deep @64");
  // Lists, arguments and map values nest the same way.
  // (The innermost of 64 lists is empty and parses no expression of its own.)
  EXPECT_EQ(expr(std::string(64, '[') + std::string(64, ']')).rfind("error", 0), std::string::npos);
  EXPECT_EQ(expr(std::string(65, '[') + std::string(65, ']')),
            "error: expression nesting too deep @64");
  std::string calls;
  for (int i = 0; i < 64; ++i) calls += "f(";
  calls += "1" + std::string(64, ')');
  EXPECT_EQ(expr(calls), "error: expression nesting too deep @128");
}

// A text of `n` operands joined by `op`.
std::string chain(size_t n, std::string_view operand, std::string_view op) {
  std::string s;
  s.reserve(n * (operand.size() + op.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += op;
    s += operand;
  }
  return s;
}

TEST(ExpressionParser, TreeDepthIsBoundedWhateverBuildsIt) {
  const std::string too_deep =
      fmt::format("expression too deep (more than {} levels)", kMaxTreeDepth);
  const size_t max_ops = kMaxTreeDepth - 1;  // n operators over leaves make n + 1 levels
  // Offset of the k-th (from 1) occurrence of `needle` in `text`.
  auto nth = [](const std::string& text, std::string_view needle, size_t k) {
    size_t at = std::string::npos;
    for (size_t i = 0; i < k; ++i) at = text.find(needle, at == std::string::npos ? 0 : at + 1);
    return at;
  };
  struct DepthCase {
    std::string name;
    std::string ok;          // exactly kMaxTreeDepth levels
    std::string bad;         // one more
    std::string_view token;  // the token that builds the level too many ...
    size_t nth;              // ... is its nth occurrence in `bad`
  };
  const size_t last = max_ops + 1;
  const std::vector<DepthCase> cases = {
      {"left chain", chain(max_ops + 1, "1", "+"), chain(max_ops + 2, "1", "+"), "+", last},
      {"and chain", chain(max_ops + 1, "a", " AND "), chain(max_ops + 2, "a", " AND "), "AND",
       last},
      {"or chain", chain(max_ops + 1, "a", " OR "), chain(max_ops + 2, "a", " OR "), "OR", last},
      {"xor chain", chain(max_ops + 1, "a", " XOR "), chain(max_ops + 2, "a", " XOR "), "XOR",
       last},
      {"comparison chain", chain(max_ops + 1, "a", "<"), chain(max_ops + 2, "a", "<"), "<", last},
      {"product chain", chain(max_ops + 1, "a", "%"), chain(max_ops + 2, "a", "%"), "%", last},
      {"property chain", "a" + chain(max_ops, ".b", ""), "a" + chain(max_ops + 1, ".b", ""), ".",
       last},
      {"subscript chain", "a" + chain(max_ops, "[0]", ""), "a" + chain(max_ops + 1, "[0]", ""), "[",
       last},
      {"slice chain", "a" + chain(max_ops, "[..]", ""), "a" + chain(max_ops + 1, "[..]", ""), "[",
       last},
      {"label chain", "a" + chain(max_ops, ":L", ""), "a" + chain(max_ops + 1, ":L", ""), ":", 1},
      {"IS NULL chain", "a" + chain(max_ops, " IS NULL", ""),
       "a" + chain(max_ops + 1, " IS NULL", ""), "IS", last},
      // Right-associative and prefix runs fail at their first token: it builds the top level.
      {"power chain", chain(max_ops + 1, "2", "^"), chain(max_ops + 2, "2", "^"), "^", 1},
      {"NOT run", chain(max_ops, "NOT", " ") + " x", chain(max_ops + 1, "NOT", " ") + " x", "NOT",
       1},
      {"minus run", chain(max_ops, "-", " ") + " 1", chain(max_ops + 1, "-", " ") + " 1", "-", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expr(c.ok).rfind("error", 0), std::string::npos) << c.name;
    if (c.name == "label chain") {
      EXPECT_EQ(expr(c.bad).rfind("error", 0), std::string::npos) << "one check of many labels";
      continue;
    }
    EXPECT_EQ(expr(c.bad), fmt::format("error: {} @{}", too_deep, nth(c.bad, c.token, c.nth)))
        << c.name;
  }
  // Depth adds up across nesting: a full-depth chain inside a list fails at the bracket.
  EXPECT_EQ(expr("f([" + chain(max_ops, "1", "+") + "])"), fmt::format("error: {} @1", too_deep));
  EXPECT_EQ(expr("[" + chain(max_ops - 1, "1", "+") + "]").rfind("error", 0), std::string::npos);
}

TEST(ExpressionParser, ChainCopiesAreBoundedByTheStatementsTokens) {
  // Chains nested in the operands of chains: each level copies its middle operands, so the tree
  // grows faster than the text (a chain of 5 operands holds 8 of them, 3 of them copies); a few
  // megabytes of text would build gigabytes of nodes. A statement's copies may add as many nodes
  // as it has tokens.
  auto nested = [](int operands, int levels) {
    std::string e = "a";
    for (int l = 0; l < levels; ++l) e = chain(operands, "(" + e + ")", " = ");
    return "RETURN " + e;
  };
  struct Case {
    std::string text;
    bool fits;
  };
  const std::vector<Case> cases = {
      {nested(5, 2), true},
      {nested(3, 3), true},
      // Every middle operand written once fits, however large.
      {"RETURN a < [" + chain(10'000, "x.y", ", ") + "] < [" + chain(10'000, "-1", ", ") + "] < b",
       true},
      {"RETURN " + chain(100, "[" + chain(100, "1", ", ") + "]", " < "), true},
      {nested(5, 3), true},
      // A chain nested three deep in middle operands: short, and a few copies of copies.
      {"RETURN 1 < (2 < (3 < 4 < 5) < 6) < 7", true},
      {"RETURN 0 < (1 < (2 < (3 < (4 < (5 < 6 < 7) < 8) < 9) < 10) < 11) < 12", true},
      {nested(5, 5), false},
  };
  for (const auto& c : cases) {
    auto r = parse_script(c.text);
    if (c.fits) {
      EXPECT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    const size_t tokens = lex(c.text)->size();
    EXPECT_EQ(r.error().message,
              fmt::format("expression too large (its chained comparisons copy more than {} nodes)",
                          tokens + Parser::kChainCopyAllowance));
    // At the operator after the middle operand whose copy is one too many.
    EXPECT_EQ(c.text.substr(r.error().span.start, 1), "=");
  }
}

TEST(ExpressionParser, MillionTermChainsAreRefusedEarly) {
  // The parser stops at the operator that would make the tree too deep instead of building a
  // million-level tree for later stages to recurse into.
  const std::string too_deep =
      fmt::format("expression too deep (more than {} levels)", kMaxTreeDepth);
  struct Case {
    std::string text;
    size_t error_at;
  };
  const std::vector<Case> cases = {
      {"RETURN " + chain(1'000'000, "1", "+"), 7 + 2 * (kMaxTreeDepth - 1) + 1},
      {"MATCH (a) WHERE " + chain(1'000'000, "a", " AND "), 16 + 6 * (kMaxTreeDepth - 1) + 2},
      {"RETURN " + chain(1'000'000, "NOT", " ") + " x", 7},
      {"RETURN " + chain(100'000, "a", "="), 7 + 2 * (kMaxTreeDepth - 1) + 1},
      {"RETURN " + chain(100'000, "2", "^"), 8},
      {"RETURN a" + chain(100'000, ".b", ""), 8 + 2 * (kMaxTreeDepth - 1)},
      {"RETURN " + chain(100'000, "-", " ") + " 1", 7},
  };
  for (const auto& c : cases) {
    auto r = parse_script(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message, too_deep) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().span.start, c.error_at) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace kelvarin::cypher

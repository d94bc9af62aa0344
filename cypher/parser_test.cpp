/*
 * Checks the script parser from source text to stored result. Most cases are rows in two tables:
 * render_script turns each text into a printed form of its statements or an error line with an
 * offset, and that string is compared whole. Other tests call parse_script directly to look at
 * stored fields, error spans, the subquery nesting cap and cut-off text. One test leaves the
 * parser aside and checks how token_text and describe spell tokens. The tests share no state, so
 * they can run in any order.
 */
#include "cypher/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/testutil/sexpr.h"

namespace kelvarin::cypher {
namespace {

using testutil::render_script;

// One table row: text is the script and want the exact string render_script must return for it. In
// the error table want reads "error: message @offset", with the offset counted from zero.
struct Case {
  std::string text;
  std::string want;
};

// The wanted form is normalized, not an echo: empty statements vanish, " ; " joins the rest,
// operators become calls such as Eq(Prop(a, x), 1), and ASC is dropped. Keywords used as names
// come back in lower case, so n.LIMIT gives limit. A hop range shows both bounds with _ for an
// absent one, so *2 gives 2..2 and *..5 gives _..5. What follows an index name and its IF NOT
// EXISTS is shown as token text joined by single spaces.
TEST(StatementParser, Statements) {
  const std::vector<Case> cases = {
      {"", ""},
      {";", ""},
      {";;", ""},
      {"// only a comment\n/* and another */", ""},
      {"MATCH (n) RETURN n;", "MATCH (n) RETURN n"},
      {"MATCH (n) RETURN n", "MATCH (n) RETURN n"},
      {";MATCH (n) RETURN n;;RETURN 1;", "MATCH (n) RETURN n ; RETURN 1"},
      {"RETURN n MATCH (m) RETURN m", "RETURN n MATCH (m) RETURN m"},
      {"OPTIONAL MATCH (a), (b:B) WHERE a.x = 1 RETURN a",
       "OPTIONAL MATCH (a), (b:B) WHERE Eq(Prop(a, x), 1) RETURN a"},
      {"WITH n LIMIT 5 WHERE n.x > 1", "WITH n LIMIT 5 WHERE Gt(Prop(n, x), 1)"},
      {"WITH DISTINCT n AS m, n.x ORDER BY m DESC, n.x ASC LIMIT 3",
       "WITH DISTINCT n AS m, Prop(n, x) ORDER BY m DESC, Prop(n, x) LIMIT 3"},
      {"RETURN DISTINCT x ORDER BY x DESC, y LIMIT $k",
       "RETURN DISTINCT x ORDER BY x DESC, y LIMIT $k"},
      {"RETURN *", "RETURN *"},
      {"UNWIND [1, 2] AS x RETURN x", "UNWIND [1, 2] AS x RETURN x"},
      {"MATCH (n) DETACH DELETE n, m", "MATCH (n) DETACH DELETE n, m"},
      {"MATCH (n) DELETE n", "MATCH (n) DELETE n"},
      {"MERGE (n:A {uuid: $u})", "MERGE (n:A {uuid: $u})"},
      {"CREATE (a)-[:T]->(b), (c)", "CREATE (a)-[:T]->(b), (c)"},
      // SET items.
      {"SET n:$(labels)", "SET n:$(labels)"},
      {"SET n:A:B", "SET n:A:B"},
      {"SET n = $props", "SET n = $props"},
      {"SET n.limit = 1, n.x = n.y + 1", "SET Prop(n, limit) = 1, Prop(n, x) = Add(Prop(n, y), 1)"},
      {"SET n.LIMIT = 1", "SET Prop(n, limit) = 1"},
      // Patterns.
      {"MATCH (a)-[r:T|U*1..3 {w: 1}]->(b)", "MATCH (a)-[r:T|U*1..3 {w: 1}]->(b)"},
      {"MATCH (a)-[*2]->(b)", "MATCH (a)-[*2..2]->(b)"},
      {"MATCH (a)-[*]->(b)", "MATCH (a)-[*_.._]->(b)"},
      {"MATCH (a)-[*..5]->(b)", "MATCH (a)-[*_..5]->(b)"},
      {"MATCH (a)-[*3..]->(b)", "MATCH (a)-[*3.._]->(b)"},
      {"MATCH (a)-[*..]->(b)", "MATCH (a)-[*_.._]->(b)"},
      {"MATCH (a)-[*4294967295]->(b)", "MATCH (a)-[*4294967295..4294967295]->(b)"},
      {"MATCH (a)<-[]-(b)", "MATCH (a)<-[]-(b)"},
      {"MATCH (a)-[]-(b)", "MATCH (a)-[]-(b)"},
      {"MATCH (a)-[r]->(b)<-[s]-(c)", "MATCH (a)-[r]->(b)<-[s]-(c)"},
      {"MATCH (n:A|B)", "MATCH (n:A|B)"},
      {"MATCH ()", "MATCH ()"},
      {"MATCH (:A {k: 'v'})", "MATCH (:A {k: 'v'})"},
      {"MATCH p = (a)-[]->(b) RETURN p", "MATCH p = (a)-[]->(b) RETURN p"},
      // Index statements.
      {"CREATE INDEX person_name IF NOT EXISTS FOR (n:Person) ON (n.name)",
       "CreateIndex(fulltext=false, if_not_exists=true, person_name, \"FOR ( n : Person ) ON ( n "
       ". name )\")"},
      {"CREATE FULLTEXT INDEX ft FOR (n:A|B) ON EACH [n.x, n.y]",
       "CreateIndex(fulltext=true, if_not_exists=false, ft, \"FOR ( n : A | B ) ON EACH [ n . x "
       ", n . y ]\")"},
      {"CREATE INDEX i", "CreateIndex(fulltext=false, if_not_exists=false, i, \"\")"},
      {"CREATE INDEX i $p 1.5 3.0 'a\"b' <= -> <- .. - * = 7 1e300",
       "CreateIndex(fulltext=false, if_not_exists=false, i, \"$p 1.5 3 \"a\\\"b\" LE -> <- .. - "
       "STAR EQ 7 1" +
           std::string(300, '0') + "\")"},
      {"DROP INDEX person_name IF EXISTS", "DropIndex(person_name)"},
      {"DROP INDEX x", "DropIndex(x)"},
      {"MATCH (n) DROP INDEX x", "MATCH (n) DROP INDEX x"},
      // CALL forms.
      {"CALL db.index.fulltext.queryNodes('idx', 'q') YIELD node, score AS s",
       "CALL db.index.fulltext.queryNodes('idx', 'q') YIELD node, score AS s"},
      {"CALL db.INDEX.fulltext.queryNodes('i', $q)", "CALL db.index.fulltext.queryNodes('i', $q)"},
      {"CALL db.indexes()", "CALL db.indexes()"},
      {"CALL x() YIELD limit AS Limit", "CALL x() YIELD limit AS limit"},
      {"CALL (n) { SET n.x = 1 } IN TRANSACTIONS OF 100 ROWS",
       "CALL (n) { SET Prop(n, x) = 1 } IN TRANSACTIONS OF 100 ROWS"},
      {"CALL () { MATCH (m) DELETE m } IN TRANSACTIONS OF 10 ROWS",
       "CALL () { MATCH (m) DELETE m } IN TRANSACTIONS OF 10 ROWS"},
      {"CALL (a, b) { } IN TRANSACTIONS OF $n ROWS", "CALL (a, b) {  } IN TRANSACTIONS OF $n ROWS"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed text tells which row failed, as
  // all rows share this line.
  for (const auto& c : cases) EXPECT_EQ(render_script(c.text), c.want) << "text: " << c.text;
}

// A syntax error's offset points at the token the grammar can't take, or at the end of the
// statement's last token when tokens run out: "MATCH (n" fails at 8, its length. (a)-->(b) and
// (a)<--(b) differ because the first never enters the loop of parse_path_pattern, which wants a
// lone '-' or '<-', so its arrow counts as trailing text at 9. The second does enter it and misses
// '[' at 11.
TEST(StatementParser, ErrorsWithMessagesAndPositions) {
  const std::vector<Case> cases = {
      // Lexical errors keep their own message and position.
      {"MATCH (n) WHERE n.x != 1", "error: unrecognized token @20"},
      {"RETURN 'abc", "error: unterminated string literal @7"},
      {"RETURN 'a\\qb'", "error: invalid escape sequence @7"},
      {"RETURN 99999999999999999999", "error: integer literal too large @7"},
      // The planner's hidden names count up from past the user's: none may be so large that
      // they would wrap around to it.
      {"MATCH (__anon18446744073709551615:X) MATCH (a)-[]->()-[]->(b) RETURN a",
       "error: the name __anon18446744073709551615 is reserved for unnamed parts of patterns @7"},
      {"MATCH (a)-[]->() WITH a AS __anon18446744069414584320 RETURN 1",
       "error: the name __anon18446744069414584320 is reserved for unnamed parts of patterns @27"},
      // Trailing tokens: the first statement is valid, nothing is returned.
      {"MATCH (n) RETURN n; RETURN x y", "error: unexpected trailing tokens after statement @29"},
      {"MATCH (n) RETURN n UNION MATCH (m) RETURN m",
       "error: unexpected trailing tokens after statement @19"},
      {"RETURN n SKIP 1", "error: unexpected trailing tokens after statement @9"},
      {"REMOVE n.x", "error: unexpected trailing tokens after statement @0"},
      {"MERGE (n:A) ON CREATE SET n.x = 1",
       "error: unexpected trailing tokens after statement @12"},
      {"WITH n WHERE n.x > 1 LIMIT 5", "error: unexpected trailing tokens after statement @21"},
      {"ORDER BY x", "error: unexpected trailing tokens after statement @0"},
      {"RETURN x ORDER BY x ASC DESC", "error: unexpected trailing tokens after statement @24"},
      {"MATCH (a)-->(b)", "error: unexpected trailing tokens after statement @9"},
      {"MATCH (a)<--(b)", "error: expected '[' @11"},
      // Patterns.
      {"MATCH (a)<-[]->(b)", "error: expected Minus @13"},
      {"MATCH (a)-(b)", "error: expected '[' @10"},
      {"MATCH (n:A:B)", "error: expected ')' @10"},
      {"MATCH (n $props)", "error: expected ')' @9"},
      {"MATCH (a)-[r:T {w: 1} *1..2]->(b)", "error: expected ']' @22"},
      {"MATCH p (a)", "error: expected '(' @6"},
      {"MATCH p = a", "error: expected '(' @10"},
      {"MATCH (n", "error: expected ')' @8"},
      {"MATCH (n:)", "error: expected identifier @9"},
      {"MATCH (a)-[:]->(b)", "error: expected identifier @12"},
      {"MATCH (a)-[*4294967296]->(b)", "error: hop count out of range (at most 4294967295) @12"},
      {"MATCH (a)-[*1..99999999999]->(b)",
       "error: hop count out of range (at most 4294967295) @15"},
      {"MATCH", "error: expected '(' @5"},
      {"OPTIONAL (n)", "error: expected MATCH @9"},
      {"MATCH (n) WHERE", "error: expected expression, found end of input @15"},
      // Clauses.
      {"DETACH n", "error: expected DELETE @7"},
      {"UNWIND [1, 2] x", "error: expected As @14"},
      {"UNWIND [1] AS 1", "error: expected identifier @14"},
      {"RETURN x ORDER x", "error: expected BY @15"},
      {"RETURN x AS", "error: expected identifier @11"},
      {"RETURN", "error: expected expression, found end of input @6"},
      {"RETURN x,", "error: expected expression, found end of input @9"},
      {"WITH", "error: expected expression, found end of input @4"},
      {"SET n += {a: 1}", "error: expected '=', '.', or ':' after SET target @6"},
      {"SET n", "error: expected '=', '.', or ':' after SET target @5"},
      {"SET n.a.b = 1", "error: expected Eq @7"},
      {"SET n:$(x", "error: expected ')' @9"},
      {"SET 1 = 2", "error: expected identifier @4"},
      {"DROP INDEX", "error: expected identifier @10"},
      {"DROP n", "error: expected Index @5"},
      {"DROP INDEX i IF", "error: expected Exists @15"},
      {"CREATE FULLTEXT n", "error: expected Index @16"},
      {"CREATE INDEX FOR (n:P) ON (n.x)", "error: expected identifier @13"},
      {"CREATE INDEX i IF EXISTS", "error: expected NOT @18"},
      {"CREATE INDEX i IF NOT x", "error: expected Exists @22"},
      {"CALL { SET n.x = 1 }", "error: expected identifier @5"},
      {"CALL db.indexes", "error: expected '(' @15"},
      {"CALL f(1", "error: expected ')' @8"},
      {"CALL f() YIELD", "error: expected identifier @14"},
      {"CALL f() YIELD *", "error: expected identifier @15"},
      {"CALL (n) { SET n.x = 1 } IN TRANSACTIONS OF 100", "error: expected Rows @47"},
      {"CALL (n) { SET n.x = 1 }", "error: expected IN @24"},
      {"CALL (n) { SET n.x = 1 } IN 5", "error: expected Transactions @28"},
      {"CALL (n) { SET n.x = 1 } IN TRANSACTIONS 5", "error: expected Of @41"},
      {"CALL (n) SET n.x = 1", "error: expected LBrace @9"},
      {"CALL (n) { SET n.x = 1 RETURN", "error: expected expression, found end of input @29"},
      {"CALL (n) { SET n.x = 1 UNION }", "error: expected RBrace @23"},
      {"CALL (n { }", "error: expected ')' @8"},
      {"CALL (1) { }", "error: expected identifier @6"},
      // The first failing statement ends the parse.
      {"RETURN 1; RETURN (; RETURN )", "error: expected expression, found end of input @18"},
  };
  // The last row shows where a semicolon cuts: "RETURN (" ends at offset 18, just before it, so
  // the ')' in the next statement can't close the bracket.
  for (const auto& c : cases) EXPECT_EQ(render_script(c.text), c.want) << "text: " << c.text;
}

// Reads the parsed structures themselves, so that a flag such as label_disjunction is checked
// directly and not through its printed form. The query holds two clauses: clauses[0] is the first
// MATCH and clauses[1] the second.
TEST(StatementParser, PatternFieldsAsStored) {
  auto r = parse_script("MATCH (a)-[r:T|U*1..3 {w: 1}]->(b:X|Y) MATCH (c:C)");
  ASSERT_TRUE(r);
  const auto& clauses = (*r)[0].as<Statement::Query>()->clauses;
  const auto& path = clauses[0].as<Clause::Match>()->patterns[0];
  // The size must be right before elements[1] and elements[2] are read, so this is an ASSERT.
  ASSERT_EQ(path.elements.size(), 3u);
  const auto& rel = std::get<RelPattern>(path.elements[1]);
  EXPECT_EQ(rel.var, "r");
  EXPECT_EQ(rel.types, (std::vector<std::string>{"T", "U"}));
  EXPECT_EQ(rel.var_length, (VarLength{1, 3}));
  EXPECT_EQ(rel.direction, Direction::Out);
  ASSERT_TRUE(rel.props);
  EXPECT_TRUE(rel.props->is<Expr::Map>());
  const auto& b = std::get<NodePattern>(path.elements[2]);
  EXPECT_TRUE(b.label_disjunction);
  const auto& c = std::get<NodePattern>(clauses[1].as<Clause::Match>()->patterns[0].elements[0]);
  EXPECT_FALSE(c.label_disjunction);
  EXPECT_EQ(c.labels, (std::vector<std::string>{"C"}));

  auto single = parse_script("MATCH (a)-[:T]->(b)");
  ASSERT_TRUE(single);
  const auto& srel = std::get<RelPattern>(
      (*single)[0].as<Statement::Query>()->clauses[0].as<Clause::Match>()->patterns[0].elements[1]);
  // Without a star var_length stays empty. That is distinct from a bare *, which stores a range
  // whose two bounds are empty.
  EXPECT_FALSE(srel.var_length);
  EXPECT_FALSE(srel.var);
}

TEST(StatementParser, ErrorSpansAtTheEndOfAStatement) {
  // At the end of a statement's tokens the span is empty, at the end of its last token; a
  // statement that is cut by a semicolon ends before the semicolon.
  auto r = parse_script("RETURN 1 +  ; RETURN 2");
  ASSERT_FALSE(r);
  // The '+' sits at offset 9, so its end is 10; the two spaces and the semicolon at 12 don't move
  // the span.
  EXPECT_EQ(r.error().span, (Span{10, 10}));
  r = parse_script("MATCH (n) RETURN n  n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().span, (Span{20, 21}));
  EXPECT_EQ(line_col("MATCH (n)\nRETURN n  n", r.error().span.start),
            (std::pair<uint32_t, uint32_t>{2, 11}));
}

TEST(StatementParser, SubqueryNestingIsCapped) {
  // Builds n CALL blocks, one inside the other, round a single SET. Each opening is ten bytes
  // long, so the CALL at level i, counted from 0, starts at offset 10 * i; changing that string
  // moves the offset checked below.
  auto nested = [](uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += "CALL () { ";
    s += "SET n.x = 1";
    for (uint32_t i = 0; i < n; ++i) s += " } IN TRANSACTIONS OF 1 ROWS";
    return s;
  };
  // The cap is inclusive: exactly kMaxSubqueryDepth levels parse, and one more is refused.
  EXPECT_TRUE(parse_script(nested(kMaxSubqueryDepth)));
  auto deep = parse_script(nested(kMaxSubqueryDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message,
            fmt::format("subquery nesting too deep (more than {} levels)", kMaxSubqueryDepth));
  EXPECT_EQ(deep.error().span.start, 10 * kMaxSubqueryDepth);  // the CALL one level too deep
  // Far deeper text fails the same way, without recursing once per level.
  EXPECT_FALSE(parse_script(nested(100'000)));
}

// Floats are written in plain decimal digits without an exponent, and a whole value loses its
// point, so 3.0 gives 3. The index rows of the Statements table expect the same spelling, down to
// the 300 zeros of 1e300.
TEST(StatementParser, TokenTextAndDescribe) {
  EXPECT_EQ(token_text(Token::floating(3.0)), "3");
  EXPECT_EQ(token_text(Token::floating(0.25)), "0.25");
  EXPECT_EQ(token_text(Token::floating(1e-7)), "0.0000001");
  EXPECT_EQ(token_text(Token::floating(123.456)), "123.456");
  EXPECT_EQ(token_text(Token::floating(1.5e-10)), "0.00000000015");
  EXPECT_EQ(token_text(Token::floating(1e21)), "1000000000000000000000");
  EXPECT_EQ(token_text(Token::floating(1e300)), "1" + std::string(300, '0'));
  EXPECT_EQ(token_text(Token::floating(-2.5)), "-2.5");
  EXPECT_EQ(token_text(Token::floating(std::numeric_limits<double>::infinity())), "inf");
  EXPECT_EQ(token_text(Token::integer(-5)), "-5");
  EXPECT_EQ(token_text(Token::str(std::string("a\\\t\r\n\0b\x01", 8))),
            "\"a\\\\\\t\\r\\n\\0b\\u{1}\"");
  EXPECT_EQ(token_text(Token(TokenKind::DollarLParen)), "DOLLARLPAREN");
  EXPECT_EQ(token_text(Token(TokenKind::Each)), "EACH");
  EXPECT_EQ(token_text(Token(TokenKind::DashDash)), "DASHDASH");
  EXPECT_EQ(token_text(Token::param("p")), "$p");
  // describe differs from token_text: it shows the kind round the value, so the integer 5 is
  // Int(5), and it puts a comma in quotes.
  EXPECT_EQ(describe(Token(TokenKind::Optional)), "Optional");
  EXPECT_EQ(describe(Token(TokenKind::Null)), "NULL");
  EXPECT_EQ(describe(Token(TokenKind::Comma)), "','");
  EXPECT_EQ(describe(Token::ident("x")), "Ident(\"x\")");
  EXPECT_EQ(describe(Token::integer(5)), "Int(5)");
}

// Cutting at every byte lands inside keywords, strings and nested brackets as well as between
// tokens. Some cuts are themselves valid scripts, so success is accepted and only the span of a
// failure is tested, not its message.
TEST(StatementParser, ArbitraryTextNeverCrashes) {
  // Truncations of valid statements at every byte: each parses or fails with a span inside the
  // text.
  const std::vector<std::string> scripts = {
      "MATCH p = (a:A|B {x: [1, 2][0]})-[r:T*1..3]->(b) WHERE a.x STARTS WITH 'q' AND NOT b:C "
      "WITH a, count(DISTINCT b) AS c ORDER BY c DESC LIMIT 5 WHERE c > 1 RETURN *",
      "CALL db.index.fulltext.queryNodes('i', $q) YIELD node, score AS s "
      "CALL (node) { SET node:$(labels), node.k = -2 ^ 2 } IN TRANSACTIONS OF 10 ROWS",
      "CREATE FULLTEXT INDEX ft IF NOT EXISTS FOR (n:A) ON EACH [n.x]; DROP INDEX ft IF EXISTS",
  };
  for (const auto& s : scripts) {
    // ASSERT, because the loop below is meant to cut valid text; a script that fails whole ends
    // the test.
    ASSERT_TRUE(parse_script(s)) << s;
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      // The view has no terminator at its end, and below the full length the next byte is more
      // script, so the parser has to go by the view's length.
      auto r = parse_script(std::string_view(s).substr(0, cut));
      if (!r) {
        // An error at the end of the text may have end equal to cut, so equality is allowed.
        EXPECT_LE(r.error().span.end, cut) << s.substr(0, cut);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::cypher

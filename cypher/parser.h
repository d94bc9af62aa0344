// The Cypher parser: script text to statements.
//
// `parse_script` lexes the whole script, cuts the tokens into statements at semicolons and parses
// each with a fresh `Parser`: recursive descent with one token of look-ahead (two in a few
// places), no backtracking and no recovery; the first error ends the parse. Expressions are in
// parser_expr.cpp, clauses in parser_clauses.cpp, patterns in parser_pattern.cpp.
//
// Every tree it returns is bounded, so that what reads it later may recurse: an expression is at
// most `kMaxTreeDepth` levels deep however it was written (operator chains grow depth without
// any parentheses), at most `kMaxExpressionNesting` expressions nest inside one another, and
// CALL subqueries nest at most `kMaxSubqueryDepth` deep. Runs of prefix operators and `^` chains
// are parsed without recursing per term.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/display_formatter.h"
#include "cypher/ast.h"
#include "cypher/lexer.h"

namespace kelvarin::cypher {

// Expressions parsed inside one another (parentheses, list elements, arguments, map values,
// subscripts); the 65th fails with "expression nesting too deep".
inline constexpr uint32_t kMaxExpressionNesting = 64;

// CALL (...) { ... } subqueries inside one another; the 17th fails with "subquery nesting too
// deep".
inline constexpr uint32_t kMaxSubqueryDepth = 16;

// The only failure of the parser: the message shown to the user and the span it refers to
// (users are shown its start, as a byte offset or through `line_col`).
struct ParseError {
  std::string message;
  Span span;

  std::string display() const { return message; }
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <typename T>
using ParseResult = std::expected<T, ParseError>;

// The name of a token inside parser messages: some keywords in upper case, brackets and the comma
// quoted, every other token in its diagnostic rendering.
std::string describe(const Token& t);

// Source-like text of one token, as CREATE INDEX keeps the rest of its statement.
std::string token_text(const Token& t);

// Parses a whole script into its statements, or returns the first error.
ParseResult<std::vector<Statement>> parse_script(std::string_view text);

// The state of one statement's parse.
class Parser {
 public:
  // Nodes the copies of middle operands of comparison chains may add besides one per token of the
  // statement.
  static constexpr size_t kChainCopyAllowance = 4096;
  explicit Parser(std::vector<Spanned> tokens);

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= tokens_.size(); }

  // ---- Token primitives ----
  // Moves past the current token when it equals `t` (kind and payload).
  bool eat(const Token& t);
  bool eat(TokenKind k) { return eat(Token(k)); }
  // `eat`, or "expected {describe(t)}".
  ParseResult<void> expect(const Token& t);
  ParseResult<void> expect(TokenKind k) { return expect(Token(k)); }
  // The current token (moved past), or nothing at the end.
  std::optional<Token> advance();
  // An Ident's text, or "expected identifier".
  ParseResult<std::string> expect_ident();
  // An Ident's text or a keyword's lower-case word, or "expected identifier".
  ParseResult<std::string> expect_name();

  // A ParseError at the current position: the current token's span; at the end, the empty span
  // at the end of the last token; with no tokens, (0, 0).
  ParseError error_here(std::string message) const;

  // ---- Expressions (parser_expr.cpp) ----
  ParseResult<Expr> parse_expression();
  ParseResult<Expr> parse_map_literal();
  // The arguments of a call whose `(` is consumed, up to and including `)`.
  ParseResult<std::vector<Expr>> parse_args();

  // ---- Statements and clauses (parser_clauses.cpp) ----
  ParseResult<Statement> parse_statement();
  ParseResult<std::vector<Clause>> parse_clause_seq();
  ParseResult<SetItem> parse_set_item();
  ParseResult<ProjectionItem> parse_projection_item();
  ParseResult<std::vector<ProjectionItem>> parse_projection_items();
  ParseResult<std::vector<SortKey>> parse_optional_order_by();
  ParseResult<std::string> parse_drop_index_name();

  // ---- Patterns (parser_pattern.cpp) ----
  ParseResult<NodePattern> parse_node_pattern();
  ParseResult<PathPattern> parse_path_pattern();

 private:
  // An expression and its depth (a leaf is 1), carried so that no tree is walked to measure it.
  struct Sized {
    Expr expr;
    size_t depth = 1;
  };
  using SizedResult = ParseResult<Sized>;

  const Token* peek(size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead].first : nullptr;
  }
  bool at(TokenKind k, size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t != nullptr && t->kind == k;
  }
  Span span_at(size_t index) const { return tokens_[index].second; }
  ParseError error_at(size_t index, std::string message) const;
  ParseError too_deep(size_t index) const;
  // A copy of the middle operand `e` of a comparison chain, or the size error at token `index`
  // once the statement's copies would exceed its budget.
  ParseResult<Expr> copy_chain_operand(const Expr& e, size_t index);
  // `Sized` of a new node over children of depth `child_depth`, or the depth error at the token
  // `index` that builds the node.
  SizedResult node(Expr e, size_t child_depth, size_t index) const;
  // `lhs op rhs` into `lhs`, or the depth error at token `index`. Out of line, so that building
  // the node takes no room in the frames of the recursive descent.
  std::optional<ParseError> join(Sized& lhs, BinOp op, Sized&& rhs, size_t index) const;

  SizedResult expression();
  SizedResult parse_xor();
  SizedResult parse_and();
  SizedResult parse_not();
  SizedResult comparison_chain();
  std::optional<BinOp> try_take_comparison_op();
  SizedResult parse_comparison_operand();
  SizedResult parse_additive();
  SizedResult parse_multiplicative();
  SizedResult parse_power();
  SizedResult parse_unary();
  SizedResult parse_postfix();
  SizedResult parse_primary();
  SizedResult parse_list();
  SizedResult parse_dotted_tail(Sized first);
  SizedResult map_literal();
  // Arguments after `(`, and the deepest of them (0 for none).
  ParseResult<std::pair<std::vector<Expr>, size_t>> args();

  ParseResult<Clause> parse_clause();
  ParseResult<Clause> parse_match();
  ParseResult<Clause> parse_with();
  ParseResult<Clause> parse_return();
  ParseResult<Clause> parse_call();
  ParseResult<Clause> parse_call_subquery();
  ParseResult<Clause> parse_call_procedure();
  ParseResult<Statement> parse_create_index();
  ParseResult<RelPattern> parse_rel_pattern();

  std::vector<Spanned> tokens_;
  size_t pos_ = 0;
  // parse_expression calls now active.
  uint32_t depth_ = 0;
  // CALL subquery bodies now being parsed.
  uint32_t subquery_depth_ = 0;
  // Nodes added so far by copying the middle operands of comparison chains.
  size_t copied_nodes_ = 0;
};

}  // namespace kelvarin::cypher

KELVARIN_DISPLAY_FORMATTER(kelvarin::cypher::ParseError);

// Expressions: the precedence ladder from OR down to primaries and their postfix forms.
//
// Each level returns its expression with its depth, so that a new node's depth is known without
// walking its children. A node deeper than kMaxTreeDepth is refused at the token that builds it
// (the operator of a chain, the first of a run of prefix operators, the bracket of a subscript).
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cypher/parser.h"

namespace kelvarin::cypher {

// Returns the error from the function or lambda it stands in; expression() relies on the lambda
// case. On success the variable is still the wrapper, so the value is reached with * or ->.
#define KV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var).error())

// index is a position in the token list, not a text offset; it picks the token that the error
// points at.
ParseError Parser::too_deep(size_t index) const {
  return error_at(index, fmt::format("expression too deep (more than {} levels)", kMaxTreeDepth));
}

ParseResult<Expr> Parser::copy_chain_operand(const Expr& e, size_t index) {
  // Every node but a copied one consumes a token of its own, so copies adding as many nodes as
  // the statement has tokens leave room for any chain over operands written once, and the fixed
  // allowance for chains nested a few levels deep in middle operands, however short the
  // statement. Chains nested in the operands of chains would otherwise multiply the tree with
  // each level: a few megabytes of text would grow into gigabytes of nodes.
  const size_t budget = tokens_.size() + kChainCopyAllowance;
  // Nodes are counted before the copy is made, so an operand over the budget is never duplicated.
  // The explicit work list keeps the walk from recursing.
  size_t nodes = 0;
  std::vector<const Expr*> work{&e};
  while (!work.empty()) {
    const Expr* x = work.back();
    work.pop_back();
    ++nodes;
    for_each_child(*x, [&](const Expr& c) { work.push_back(&c); });
  }
  // Written as a subtraction, which cannot wrap as long as copied_nodes_ grows only after passing
  // this test and tokens_ does not shrink.
  if (nodes > budget - copied_nodes_) {
    return std::unexpected(error_at(
        index, fmt::format("expression too large (its chained comparisons copy more than {} nodes)",
                           budget)));
  }
  // The total runs across all chains of the parser. In 1 < (2 < (3 < 4 < 5) < 6) < 7 the copies
  // are 4 with 1 node, then the inner chain with 7, then the middle chain with 19, which makes 27.
  copied_nodes_ += nodes;
  return Expr(e);
}

// child_depth is the depth of the deepest child, or 0 for a node without children, so an empty
// list has depth 1 just like a leaf. index names the token to blame when the limit is passed.
Parser::SizedResult Parser::node(Expr e, size_t child_depth, size_t index) const {
  if (child_depth + 1 > kMaxTreeDepth) return std::unexpected(too_deep(index));
  return Sized{std::move(e), child_depth + 1};
}

// Grows lhs in place into the new binary node. The sense is the reverse of the other helpers: a
// value means an error and nullopt means success. The depth is tested before anything is moved, so
// lhs is intact on failure. For 10 - 3 - 2, lhs goes from depth 1 to 2 and then to 3.
[[gnu::noinline]] std::optional<ParseError> Parser::join(Sized& lhs, BinOp op, Sized&& rhs,
                                                         size_t index) const {
  const size_t d = std::max(lhs.depth, rhs.depth);
  if (d + 1 > kMaxTreeDepth) return too_deep(index);
  lhs.expr = binary(std::move(lhs.expr), op, std::move(rhs.expr));
  lhs.depth = d + 1;
  return std::nullopt;
}

// Entry point for the clause parsers. It drops the depth, which matters only while a larger
// expression is being built around this one.
ParseResult<Expr> Parser::parse_expression() {
  KV_TRY(r, expression());
  return std::move(r->expr);
}

ParseResult<Expr> Parser::parse_map_literal() {
  KV_TRY(r, map_literal());
  return std::move(r->expr);
}

// Expects the opening parenthesis to be consumed already, and consumes the closing one.
ParseResult<std::vector<Expr>> Parser::parse_args() {
  KV_TRY(r, args());
  return std::move(r->first);
}

// Entry to the ladder at its loosest level, OR. Parentheses, list items, map values, arguments and
// subscripts all come back through here, so depth_ counts the expressions now open and bounds the
// parser's own recursion. That is separate from kMaxTreeDepth, which bounds the height of the
// tree: a long flat chain is deep in the tree but not nested.
Parser::SizedResult Parser::expression() {
  if (depth_ + 1 > kMaxExpressionNesting) {
    return std::unexpected(error_here("expression nesting too deep"));
  }
  ++depth_;
  // The lambda catches the early returns of the error paths, so that depth_ is lowered again
  // however the parse ends.
  auto r = [&]() -> SizedResult {
    KV_TRY(lhs, parse_xor());
    while (at(TokenKind::Or)) {
      // The operator's index is kept until its right side has been read, because join reports a
      // tree that is too deep at the operator.
      const size_t op = pos_++;
      KV_TRY(rhs, parse_xor());
      if (auto e = join(*lhs, BinOp::Or, std::move(*rhs), op)) return std::unexpected(*e);
    }
    return lhs;
  }();
  --depth_;
  return r;
}

// Sits between OR and AND: a OR b XOR c AND d groups as a OR (b XOR (c AND d)). The loop makes
// chains group to the left.
Parser::SizedResult Parser::parse_xor() {
  KV_TRY(lhs, parse_and());
  while (at(TokenKind::Xor)) {
    const size_t op = pos_++;
    KV_TRY(rhs, parse_and());
    if (auto e = join(*lhs, BinOp::Xor, std::move(*rhs), op)) return std::unexpected(*e);
  }
  return lhs;
}

Parser::SizedResult Parser::parse_and() {
  KV_TRY(lhs, parse_not());
  while (at(TokenKind::And)) {
    const size_t op = pos_++;
    KV_TRY(rhs, parse_not());
    if (auto e = join(*lhs, BinOp::And, std::move(*rhs), op)) return std::unexpected(*e);
  }
  return lhs;
}

// NOT binds looser than comparisons, so NOT d = e negates the whole d = e. For the same reason a =
// NOT b is refused: comparison operands are read below this level.
Parser::SizedResult Parser::parse_not() {
  // A run of NOTs is counted, not recursed into: k of them make at least k + 1 levels.
  const size_t first = pos_;
  size_t count = 0;
  while (at(TokenKind::Not)) {
    ++pos_;
    // kMaxTreeDepth NOTs over even a single leaf would be one level too many, so the run is
    // refused before the rest of it is read.
    if (++count >= kMaxTreeDepth) return std::unexpected(too_deep(first));
  }
  KV_TRY(operand, comparison_chain());
  Sized acc = std::move(*operand);
  // Wraps from the innermost NOT outwards. The NOTs are adjacent tokens, so the one numbered i
  // sits at first + i.
  for (size_t i = count; i-- > 0;) {
    KV_TRY(n,
           node(Expr::Unary{UnaryOp::Not, Box<Expr>(std::move(acc.expr))}, acc.depth, first + i));
    acc = std::move(*n);
  }
  return acc;
}

// Consumes the operator only when it is complete. Otherwise pos_ stays where it was and nullopt
// tells the caller that the chain ends here.
std::optional<BinOp> Parser::try_take_comparison_op() {
  const Token* t = peek();
  if (t == nullptr) return std::nullopt;
  std::optional<BinOp> op;
  size_t len = 1;
  switch (t->kind) {
    case TokenKind::Eq:
      op = BinOp::Eq;
      break;
    case TokenKind::Neq:
      op = BinOp::Ne;
      break;
    case TokenKind::Lt:
      op = BinOp::Lt;
      break;
    case TokenKind::Le:
      op = BinOp::Le;
      break;
    case TokenKind::Gt:
      op = BinOp::Gt;
      break;
    case TokenKind::Ge:
      op = BinOp::Ge;
      break;
    case TokenKind::In:
      op = BinOp::In;
      break;
    case TokenKind::Contains:
      op = BinOp::Contains;
      break;
    case TokenKind::Starts:
      // STARTS counts as an operator only with WITH behind it, and then two tokens are taken. The
      // comma expression puts both assignments under the if.
      if (at(TokenKind::With, 1)) op = BinOp::StartsWith, len = 2;
      break;
    case TokenKind::Ends:
      if (at(TokenKind::With, 1)) op = BinOp::EndsWith, len = 2;
      break;
    default:
      break;
  }
  if (op) pos_ += len;
  return op;
}

Parser::SizedResult Parser::comparison_chain() {
  KV_TRY(left, parse_comparison_operand());
  size_t op_at = pos_;
  auto op = try_take_comparison_op();
  if (!op) return left;
  KV_TRY(right, parse_comparison_operand());
  // a < b <= c is (a < b) AND (b <= c): each middle operand appears twice, as a deep copy. An
  // operand is copied only once the operator after it shows that it is a middle one.
  Sized lhs = std::move(*left);
  Sized rhs = std::move(*right);
  // Holds the comparisons joined so far; it is empty until the first one has been built.
  std::optional<Sized> result;
  while (true) {
    const size_t next_at = pos_;
    // The next operator is taken before the current comparison is built, because it decides
    // whether rhs is copied or moved. In a < b <= c the first round sees <=, copies b and builds a
    // < b; the second sees no operator, moves c and joins b <= c with AND.
    const auto next_op = try_take_comparison_op();
    Expr cmp_rhs;
    if (next_op) {
      KV_TRY(copy, copy_chain_operand(rhs.expr, next_at));
      cmp_rhs = std::move(*copy);
    } else {
      cmp_rhs = std::move(rhs.expr);
    }
    // Uses op, the operator between lhs and rhs, not next_op, which is already consumed. Moving
    // the expressions out leaves the depth fields readable.
    KV_TRY(cmp, node(binary(std::move(lhs.expr), *op, std::move(cmp_rhs)),
                     std::max(lhs.depth, rhs.depth), op_at));
    if (result) {
      // This AND has no token in the text, so it is blamed on the operator of the comparison being
      // added. In a = b = c = d the result has depth 2, then 3, then 4.
      KV_TRY(joined, node(binary(std::move(result->expr), BinOp::And, std::move(cmp->expr)),
                          std::max(result->depth, cmp->depth), op_at));
      result = std::move(*joined);
    } else {
      result = std::move(*cmp);
    }
    if (!next_op) break;
    // The original middle operand becomes the left side of the next comparison, so it has to be
    // moved over before rhs is overwritten.
    lhs = std::move(rhs);
    KV_TRY(next, parse_comparison_operand());
    rhs = std::move(*next);
    op = next_op;
    op_at = next_at;
  }
  return std::move(*result);
}

// Once IS has been read, arithmetic is not resumed: in x IS NULL + 1 the + is left unread.
Parser::SizedResult Parser::parse_comparison_operand() {
  KV_TRY(lhs, parse_additive());
  // IS [NOT] NULL applies to the whole additive expression and may repeat.
  while (at(TokenKind::Is)) {
    const size_t is_at = pos_++;
    const bool negated = eat(TokenKind::Not);
    if (auto r = expect(TokenKind::Null); !r) return std::unexpected(r.error());
    lhs = node(Expr::IsNull{Box<Expr>(std::move(lhs->expr)), negated}, lhs->depth, is_at);
    // A failed result must leave the loop here, since the next round would read through lhs.
    if (!lhs) break;
  }
  return lhs;
}

Parser::SizedResult Parser::parse_additive() {
  KV_TRY(lhs, parse_multiplicative());
  while (at(TokenKind::Plus) || at(TokenKind::Minus)) {
    const BinOp op = at(TokenKind::Plus) ? BinOp::Add : BinOp::Sub;
    const size_t op_at = pos_++;
    KV_TRY(rhs, parse_multiplicative());
    if (auto e = join(*lhs, op, std::move(*rhs), op_at)) return std::unexpected(*e);
  }
  return lhs;
}

// The three operators share one level and group to the left: a / b % c * d is ((a / b) % c) * d. A
// star seen here follows an operand, so it is a multiplication; parse_primary meets it only where
// an operand should start.
Parser::SizedResult Parser::parse_multiplicative() {
  KV_TRY(lhs, parse_power());
  while (true) {
    BinOp op;
    if (at(TokenKind::Star)) {
      op = BinOp::Mul;
    } else if (at(TokenKind::Slash)) {
      op = BinOp::Div;
    } else if (at(TokenKind::Percent)) {
      op = BinOp::Mod;
    } else {
      break;
    }
    const size_t op_at = pos_++;
    KV_TRY(rhs, parse_power());
    if (auto e = join(*lhs, op, std::move(*rhs), op_at)) return std::unexpected(*e);
  }
  return lhs;
}

Parser::SizedResult Parser::parse_power() {
  // Right-associative: the operands are collected, then folded from the right, so a long chain
  // never recurses. k carets make at least k + 1 levels.
  std::vector<Sized> operands;
  std::vector<size_t> carets;
  KV_TRY(first, parse_unary());
  operands.push_back(std::move(*first));
  while (at(TokenKind::Caret)) {
    carets.push_back(pos_++);
    // The first caret builds the topmost node, so it is the one blamed for a chain that is too
    // long.
    if (carets.size() >= kMaxTreeDepth) return std::unexpected(too_deep(carets.front()));
    KV_TRY(next, parse_unary());
    operands.push_back(std::move(*next));
  }
  Sized acc = std::move(operands.back());
  // carets[i] stands between operands[i] and operands[i + 1]. For 2 ^ 3 ^ 2 the fold starts with
  // the last 2, makes 3 ^ 2, then 2 ^ (3 ^ 2).
  for (size_t i = carets.size(); i-- > 0;) {
    const size_t d = std::max(operands[i].depth, acc.depth);
    KV_TRY(n, node(binary(std::move(operands[i].expr), BinOp::Pow, std::move(acc.expr)), d,
                   carets[i]));
    acc = std::move(*n);
  }
  return acc;
}

// Minus binds tighter than ^, so -2 ^ 2 is (-2) ^ 2. A negative number stays a Neg node over a
// positive literal. Like the NOTs, the signs are counted and then wrapped from the inside out.
Parser::SizedResult Parser::parse_unary() {
  const size_t first = pos_;
  size_t count = 0;
  while (at(TokenKind::Minus)) {
    ++pos_;
    if (++count >= kMaxTreeDepth) return std::unexpected(too_deep(first));
  }
  KV_TRY(operand, parse_postfix());
  Sized acc = std::move(*operand);
  for (size_t i = count; i-- > 0;) {
    KV_TRY(n,
           node(Expr::Unary{UnaryOp::Neg, Box<Expr>(std::move(acc.expr))}, acc.depth, first + i));
    acc = std::move(*n);
  }
  return acc;
}

Parser::SizedResult Parser::parse_primary() {
  const Token* t = peek();
  if (t == nullptr) {
    return std::unexpected(error_here("expected expression, found end of input"));
  }
  // The argument is built before the body runs, so tokens_[pos_] in the calls below is still the
  // current token when its text is taken.
  auto leaf = [&](Expr e) -> SizedResult {
    ++pos_;
    return Sized{std::move(e), 1};
  };
  switch (t->kind) {
    case TokenKind::Null:
      return leaf(Expr::Literal{LitNull{}});
    case TokenKind::True:
      return leaf(Expr::Literal{true});
    case TokenKind::False:
      return leaf(Expr::Literal{false});
    case TokenKind::Int:
      return leaf(Expr::Literal{t->int_value});
    case TokenKind::Float:
      return leaf(Expr::Literal{t->float_value});
    case TokenKind::Str:
      // The text is moved out of the token, here and for identifiers and parameters, so the same
      // tokens cannot be parsed a second time.
      return leaf(Expr::Literal{std::move(tokens_[pos_].first.text)});
    case TokenKind::Ident:
      return leaf(Expr::Ident{std::move(tokens_[pos_].first.text)});
    case TokenKind::Param:
      return leaf(Expr::Param{std::move(tokens_[pos_].first.text)});
    // Lets count(*) and RETURN * go through the ordinary expression path.
    case TokenKind::Star:
      return leaf(Expr::Ident{"*"});
    case TokenKind::LParen: {
      // Parentheses make no node of their own.
      ++pos_;
      KV_TRY(inner, expression());
      if (auto r = expect(TokenKind::RParen); !r) return std::unexpected(r.error());
      // With no node for the parentheses, (f)(x) is still a call of f, and the depth does not
      // grow. The nesting count in depth_ does.
      return inner;
    }
    case TokenKind::LBracket:
      return parse_list();
    case TokenKind::LBrace:
      return map_literal();
    default:
      return std::unexpected(error_here("expected expression, found " + describe(*t)));
  }
}

Parser::SizedResult Parser::parse_list() {
  const size_t open = pos_++;
  // A name followed by IN makes this a comprehension, so [x IN xs] is not a list holding one
  // membership test; [(x IN xs)] is. [1 IN xs] is a plain list, as 1 is not a name.
  if (at(TokenKind::Ident) && at(TokenKind::In, 1)) {
    Expr::ListComprehension lc;
    KV_TRY(var, expect_ident());
    lc.var = std::move(*var);
    if (auto r = expect(TokenKind::In); !r) return std::unexpected(r.error());
    KV_TRY(source, expression());
    size_t d = source->depth;
    lc.source = std::move(source->expr);
    // The filter and the map are independent and optional; either stays unset when it is not
    // written.
    if (eat(TokenKind::Where)) {
      KV_TRY(filter, expression());
      d = std::max(d, filter->depth);
      lc.filter = std::move(filter->expr);
    }
    if (eat(TokenKind::Pipe)) {
      KV_TRY(map, expression());
      d = std::max(d, map->depth);
      lc.map = std::move(map->expr);
    }
    if (auto r = expect(TokenKind::RBracket); !r) return std::unexpected(r.error());
    return node(std::move(lc), d, open);
  }
  Expr::List list;
  // A fresh allocation for each literal that is parsed, so two literals with equal items still
  // have different pointers.
  list.written = std::make_shared<char>();
  size_t d = 0;
  // An empty list skips the loop and keeps d at 0. After a comma another item must follow, so [1,
  // 2,] is refused.
  if (!eat(TokenKind::RBracket)) {
    do {
      KV_TRY(item, expression());
      d = std::max(d, item->depth);
      list.items.push_back(std::move(item->expr));
    } while (eat(TokenKind::Comma));
    if (auto r = expect(TokenKind::RBracket); !r) return std::unexpected(r.error());
  }
  return node(std::move(list), d, open);
}

Parser::SizedResult Parser::map_literal() {
  const size_t open = pos_;
  // The brace is checked and not just skipped, because parse_map_literal can bring a caller here
  // on any token.
  if (auto r = expect(TokenKind::LBrace); !r) return std::unexpected(r.error());
  Expr::Map map;
  map.written = std::make_shared<char>();
  size_t d = 0;
  if (!eat(TokenKind::RBrace)) {
    do {
      KV_TRY(key, expect_name());
      if (auto r = expect(TokenKind::Colon); !r) return std::unexpected(r.error());
      KV_TRY(value, expression());
      d = std::max(d, value->depth);
      // Entries are appended in the order written and duplicate keys are kept. Keys come from
      // expect_name, so a keyword such as limit works as a key.
      map.entries.emplace_back(std::move(*key), std::move(value->expr));
    } while (eat(TokenKind::Comma));
    if (auto r = expect(TokenKind::RBrace); !r) return std::unexpected(r.error());
  }
  return node(std::move(map), d, open);
}

// The caller has already consumed the opening parenthesis and any DISTINCT. Returns the arguments
// with the depth of the deepest one, or 0 when there are none.
ParseResult<std::pair<std::vector<Expr>, size_t>> Parser::args() {
  std::vector<Expr> out;
  size_t d = 0;
  if (!at(TokenKind::RParen)) {
    do {
      KV_TRY(arg, expression());
      d = std::max(d, arg->depth);
      out.push_back(std::move(arg->expr));
    } while (eat(TokenKind::Comma));
  }
  if (auto r = expect(TokenKind::RParen); !r) return std::unexpected(r.error());
  return std::pair{std::move(out), d};
}

// Each round wraps the expression so far in one more postfix form, so list[0].name is a property
// of an index. Which forms apply depends on what cur has become.
Parser::SizedResult Parser::parse_postfix() {
  KV_TRY(cur, parse_primary());
  while (!at_end()) {
    const size_t here = pos_;
    const TokenKind k = tokens_[pos_].first.kind;
    // Only a plain name can be called: in xs[0](1) the second bracket pair is left unread.
    if (k == TokenKind::LParen && cur->expr.is<Expr::Ident>()) {
      ++pos_;
      Expr::FnCall call;
      call.name = std::move(cur->expr.as<Expr::Ident>()->name);
      call.distinct = eat(TokenKind::Distinct);
      KV_TRY(a, args());
      call.args = std::move(a->first);
      // The function name is not a child node, so the depth comes from the arguments alone.
      cur = node(std::move(call), a->second, here);
    } else if (k == TokenKind::LBracket) {
      ++pos_;
      Box<Expr> from, to;
      size_t d = cur->depth;
      bool slice = false;
      if (eat(TokenKind::DotDot)) {
        slice = true;
      } else {
        KV_TRY(first, expression());
        d = std::max(d, first->depth);
        from = std::move(first->expr);
        // A '..' after the first expression turns the index into a slice that has a lower bound.
        slice = eat(TokenKind::DotDot);
      }
      // For xs[1..] the closing bracket is consumed in this condition, neither branch runs, and
      // the upper bound stays unset.
      if (slice && !eat(TokenKind::RBracket)) {
        KV_TRY(upper, expression());
        d = std::max(d, upper->depth);
        to = std::move(upper->expr);
        if (auto r = expect(TokenKind::RBracket); !r) return std::unexpected(r.error());
      } else if (!slice) {
        if (auto r = expect(TokenKind::RBracket); !r) return std::unexpected(r.error());
      }
      if (slice) {
        cur = node(Expr::Slice{Box<Expr>(std::move(cur->expr)), std::move(from), std::move(to)}, d,
                   here);
      } else {
        cur = node(Expr::Index{Box<Expr>(std::move(cur->expr)), std::move(from)}, d, here);
      }
    } else if (k == TokenKind::Colon) {
      ++pos_;
      std::vector<std::string> labels;
      // A run of labels becomes one node, so n:A:B adds a single level however many labels follow.
      do {
        KV_TRY(label, expect_ident());
        labels.push_back(std::move(*label));
      } while (eat(TokenKind::Colon));
      cur = node(Expr::LabelCheck{Box<Expr>(std::move(cur->expr)), std::move(labels)}, cur->depth,
                 here);
    } else if (k == TokenKind::Dot && cur->expr.is<Expr::Ident>()) {
      // A dot after a plain name may belong to a dotted function name, which only the tokens
      // further on can tell.
      cur = parse_dotted_tail(std::move(*cur));
    } else if (k == TokenKind::Dot) {
      ++pos_;
      // On any other base the dot can only mean a property, and the key must be an identifier, not
      // a keyword.
      KV_TRY(key, expect_ident());
      cur =
          node(Expr::Property{Box<Expr>(std::move(cur->expr)), std::move(*key)}, cur->depth, here);
    } else {
      break;
    }
    // Catches failures from node and parse_dotted_tail before the next round reads through cur.
    if (!cur) return cur;
  }
  return cur;
}

// Entered with pos_ on the first dot. The names are gathered first and the tree is built only when
// no call follows.
Parser::SizedResult Parser::parse_dotted_tail(Sized first) {
  // a.b.c is a property chain; a.b.c(...) calls the function named "a.b.c".
  std::vector<std::string> parts;
  std::vector<size_t> dots;
  parts.push_back(std::move(first.expr.as<Expr::Ident>()->name));
  while (true) {
    // A dot not followed by an identifier is left unread. In a.b.limit this returns a.b, and
    // parse_postfix then reports the keyword.
    if (at(TokenKind::Dot) && at(TokenKind::Ident, 1)) {
      dots.push_back(pos_);
      parts.push_back(std::move(tokens_[pos_ + 1].first.text));
      pos_ += 2;
    } else if (at(TokenKind::LParen) && parts.size() >= 2) {
      const size_t open = pos_++;
      Expr::FnCall call;
      call.name = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) call.name += "." + parts[i];
      call.distinct = eat(TokenKind::Distinct);
      KV_TRY(a, args());
      call.args = std::move(a->first);
      return node(std::move(call), a->second, open);
    } else {
      break;
    }
  }
  // One part means that the very first dot had no identifier after it. pos_ is still on that dot,
  // so the error goes to the token behind it.
  if (parts.size() == 1) return std::unexpected(error_at(pos_ + 1, "expected identifier"));
  Sized acc{Expr::Ident{std::move(parts[0])}, 1};
  // dots[i - 1] is the dot in front of parts[i]. For a.b.c this builds a.b at depth 2, then its
  // property c at depth 3.
  for (size_t i = 1; i < parts.size(); ++i) {
    KV_TRY(n, node(Expr::Property{Box<Expr>(std::move(acc.expr)), std::move(parts[i])}, acc.depth,
                   dots[i - 1]));
    acc = std::move(*n);
  }
  return acc;
}

#undef KV_TRY

}  // namespace kelvarin::cypher

// Clauses: the clause loop of a statement and of a subquery body, and each clause's form.
#include <fmt/format.h>

#include "cypher/parser.h"

namespace kelvarin::cypher {

// Expands to two statements, a declaration and an if, so it needs a braced scope and a name not
// yet used there. On success the variable still holds the result wrapper, hence the *name at each
// use; on failure the enclosing function returns the error.
#define KV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var).error())
// For steps whose value is not needed. The result lives inside the if, so the macro can be used
// many times in one scope.
#define KV_CHECK(expr) \
  if (auto kv_check_r = (expr); !kv_check_r) return std::unexpected(std::move(kv_check_r).error())

namespace {

// Has to agree with the switch in parse_clause: a kind listed only here ends in "expected clause",
// and a kind handled only there is never reached from the loop. WHERE, ORDER and LIMIT are absent
// because they are read as parts of a clause.
bool starts_clause(TokenKind k) {
  switch (k) {
    case TokenKind::Match:
    case TokenKind::Optional:
    case TokenKind::Merge:
    case TokenKind::Create:
    case TokenKind::Set:
    case TokenKind::Delete:
    case TokenKind::Detach:
    case TokenKind::With:
    case TokenKind::Unwind:
    case TokenKind::Return:
    case TokenKind::Call:
    case TokenKind::Drop:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Zero clauses give an empty vector, not an error. The first clause that fails ends the sequence,
// and the clauses read before it are dropped.
ParseResult<std::vector<Clause>> Parser::parse_clause_seq() {
  // A token that starts no clause is left for the caller: the trailing-token check of the
  // script, or the closing brace of a subquery body.
  std::vector<Clause> out;
  // at_end() has to be tested first, since the index into tokens_ is not checked.
  while (!at_end() && starts_clause(tokens_[pos_].first.kind)) {
    KV_TRY(c, parse_clause());
    out.push_back(std::move(*c));
  }
  return out;
}

// Needs a current token. The switch only looks at it: the cases written out here step over their
// keyword themselves, while the parse_* methods for whole clauses are entered with pos_ still on
// it.
ParseResult<Clause> Parser::parse_clause() {
  switch (tokens_[pos_].first.kind) {
    case TokenKind::Match:
    case TokenKind::Optional:
      return parse_match();
    case TokenKind::Merge: {
      ++pos_;
      KV_TRY(p, parse_path_pattern());
      // MERGE takes a single pattern, so a comma after it is left unread, unlike in CREATE and
      // MATCH.
      return Clause::Merge{std::move(*p)};
    }
    case TokenKind::Create: {
      ++pos_;
      Clause::Create c;
      // Reads at least one pattern, and a comma commits to another, so a trailing comma fails
      // inside parse_path_pattern. The other comma lists in this switch work the same way.
      do {
        KV_TRY(p, parse_path_pattern());
        c.patterns.push_back(std::move(*p));
      } while (eat(TokenKind::Comma));
      return c;
    }
    case TokenKind::Set: {
      ++pos_;
      Clause::Set c;
      do {
        KV_TRY(item, parse_set_item());
        c.items.push_back(std::move(*item));
      } while (eat(TokenKind::Comma));
      return c;
    }
    case TokenKind::Delete:
    case TokenKind::Detach: {
      Clause::Delete c;
      // Both DELETE and DETACH lead here. DETACH is optional and sets the flag; DELETE must then
      // follow, so DETACH alone is an error.
      c.detach = eat(TokenKind::Detach);
      KV_CHECK(expect(TokenKind::Delete));
      do {
        KV_TRY(e, parse_expression());
        c.exprs.push_back(std::move(*e));
      } while (eat(TokenKind::Comma));
      return c;
    }
    case TokenKind::With:
      return parse_with();
    case TokenKind::Return:
      return parse_return();
    case TokenKind::Unwind: {
      ++pos_;
      Clause::Unwind c;
      KV_TRY(e, parse_expression());
      c.expr = std::move(*e);
      // The alias is required here, whereas in a projection item it is optional.
      KV_CHECK(expect(TokenKind::As));
      KV_TRY(alias, expect_ident());
      c.alias = std::move(*alias);
      return c;
    }
    case TokenKind::Call:
      // One token of lookahead decides: CALL ( opens a subquery with its variable list, and CALL
      // followed by anything else is read as a procedure name.
      return at(TokenKind::LParen, 1) ? parse_call_subquery() : parse_call_procedure();
    case TokenKind::Drop: {
      // pos_ has not moved, so this method is entered with DROP still the current token.
      KV_TRY(name, parse_drop_index_name());
      return Clause::DropIndex{std::move(*name)};
    }
    default:
      // parse_clause_seq calls this only on a clause-starting token.
      return std::unexpected(error_here("expected clause"));
  }
}

ParseResult<Clause> Parser::parse_match() {
  Clause::Match c;
  c.optional = eat(TokenKind::Optional);
  KV_CHECK(expect(TokenKind::Match));
  do {
    KV_TRY(p, parse_path_pattern());
    c.patterns.push_back(std::move(*p));
  } while (eat(TokenKind::Comma));
  // One WHERE follows the whole pattern list and is stored on the clause, not on a single pattern.
  if (eat(TokenKind::Where)) {
    KV_TRY(w, parse_expression());
    c.where_ = std::move(*w);
  }
  return c;
}

ParseResult<Clause> Parser::parse_with() {
  // WITH [DISTINCT] items [ORDER BY ...] [LIMIT e] [WHERE e], in exactly this order.
  KV_CHECK(expect(TokenKind::With));
  Clause::With c;
  c.distinct = eat(TokenKind::Distinct);
  KV_TRY(items, parse_projection_items());
  c.items = std::move(*items);
  KV_TRY(order, parse_optional_order_by());
  c.order_by = std::move(*order);
  if (eat(TokenKind::Limit)) {
    KV_TRY(l, parse_expression());
    c.limit = std::move(*l);
  }
  // Because LIMIT is tried before WHERE, in WITH a WHERE a > 1 LIMIT 2 the LIMIT stays unread. It
  // starts no clause, so the clause loop stops there.
  if (eat(TokenKind::Where)) {
    KV_TRY(w, parse_expression());
    c.where_ = std::move(*w);
  }
  return c;
}

// Same shape as WITH but without a WHERE, which would be left unread and stop the clause loop.
ParseResult<Clause> Parser::parse_return() {
  KV_CHECK(expect(TokenKind::Return));
  Clause::Return c;
  c.distinct = eat(TokenKind::Distinct);
  KV_TRY(items, parse_projection_items());
  c.items = std::move(*items);
  KV_TRY(order, parse_optional_order_by());
  c.order_by = std::move(*order);
  if (eat(TokenKind::Limit)) {
    KV_TRY(l, parse_expression());
    c.limit = std::move(*l);
  }
  return c;
}

ParseResult<Clause> Parser::parse_call_subquery() {
  // Bodies are parsed by recursion, so their nesting is capped like expression nesting is.
  if (subquery_depth_ + 1 > kMaxSubqueryDepth) {
    return std::unexpected(error_here(
        fmt::format("subquery nesting too deep (more than {} levels)", kMaxSubqueryDepth)));
  }
  KV_CHECK(expect(TokenKind::Call));
  KV_CHECK(expect(TokenKind::LParen));
  Clause::CallSubqueryInTransactions c;
  // CALL () is accepted and leaves scope_vars empty.
  if (!at(TokenKind::RParen)) {
    do {
      KV_TRY(v, expect_ident());
      c.scope_vars.push_back(std::move(*v));
    } while (eat(TokenKind::Comma));
  }
  KV_CHECK(expect(TokenKind::RParen));
  KV_CHECK(expect(TokenKind::LBrace));
  ++subquery_depth_;
  // Held in a plain variable instead of KV_TRY, because an early return here would skip the
  // decrement and leave the depth one too high.
  auto body = parse_clause_seq();
  --subquery_depth_;
  if (!body) return std::unexpected(std::move(body).error());
  c.body = std::move(*body);
  // The body ends at the first token that starts no clause, and only a closing brace is accepted
  // there. An empty body passes.
  KV_CHECK(expect(TokenKind::RBrace));
  // The whole tail IN TRANSACTIONS OF e ROWS is required, so the batch size has no default here.
  KV_CHECK(expect(TokenKind::In));
  KV_CHECK(expect(TokenKind::Transactions));
  KV_CHECK(expect(TokenKind::Of));
  KV_TRY(batch, parse_expression());
  c.batch_size = std::move(*batch);
  KV_CHECK(expect(TokenKind::Rows));
  return c;
}

ParseResult<Clause> Parser::parse_call_procedure() {
  KV_CHECK(expect(TokenKind::Call));
  Clause::CallProcedure c;
  // Keyword parts give their lower-case word: db.INDEX.fulltext.queryNodes is
  // db.index.fulltext.queryNodes.
  KV_TRY(first, expect_name());
  c.name = std::move(*first);
  while (eat(TokenKind::Dot)) {
    KV_TRY(part, expect_name());
    c.name += '.';
    c.name += *part;
  }
  // Parentheses are required even for a procedure called with no arguments.
  KV_CHECK(expect(TokenKind::LParen));
  if (!at(TokenKind::RParen)) {
    do {
      KV_TRY(a, parse_expression());
      c.args.push_back(std::move(*a));
    } while (eat(TokenKind::Comma));
  }
  KV_CHECK(expect(TokenKind::RParen));
  if (eat(TokenKind::Yield)) {
    do {
      KV_TRY(name, expect_name());
      // Stays empty without AS, so a later reader can tell an unrenamed column from a renamed one.
      // Both names go through expect_name, so keywords are allowed.
      std::optional<std::string> alias;
      if (eat(TokenKind::As)) {
        KV_TRY(a, expect_name());
        alias = std::move(*a);
      }
      c.yield_.emplace_back(std::move(*name), std::move(alias));
    } while (eat(TokenKind::Comma));
  }
  return c;
}

// Tells four forms apart by the token after the target name: n:A:B, n:$(e), n.k = e and n = e.
ParseResult<SetItem> Parser::parse_set_item() {
  static constexpr std::string_view kSetTarget = "expected '=', '.', or ':' after SET target";
  KV_TRY(target, expect_ident());
  if (at_end()) return std::unexpected(error_here(std::string(kSetTarget)));
  if (eat(TokenKind::Colon)) {
    // The dynamic form takes one expression and returns at once; it does not mix with plain labels
    // in the same item.
    if (eat(TokenKind::DollarLParen)) {
      KV_TRY(e, parse_expression());
      KV_CHECK(expect(TokenKind::RParen));
      return SetItem{SetItem::AddDynamicLabels{std::move(*target), std::move(*e)}};
    }
    SetItem::AddLabels add{std::move(*target), {}};
    // The first colon is already consumed, so each round reads a label and then looks for the next
    // colon: n:A:B gives the labels A and B.
    do {
      KV_TRY(label, expect_ident());
      add.labels.push_back(std::move(*label));
    } while (eat(TokenKind::Colon));
    return SetItem{std::move(add)};
  }
  if (eat(TokenKind::Dot)) {
    // One key level only; a keyword key gives its lower-case word (SET n.limit = 1).
    KV_TRY(key, expect_name());
    // After n.a the next token must be '=', so SET n.a.b = 1 fails at the second dot.
    KV_CHECK(expect(TokenKind::Eq));
    KV_TRY(value, parse_expression());
    return SetItem{SetItem::AssignProp{property(ident(std::move(*target)), std::move(*key)),
                                       std::move(*value)}};
  }
  if (eat(TokenKind::Eq)) {
    KV_TRY(value, parse_expression());
    return SetItem{SetItem::AssignProps{std::move(*target), std::move(*value)}};
  }
  return std::unexpected(error_here(std::string(kSetTarget)));
}

ParseResult<ProjectionItem> Parser::parse_projection_item() {
  ProjectionItem item;
  KV_TRY(e, parse_expression());
  item.expr = std::move(*e);
  if (eat(TokenKind::As)) {
    KV_TRY(alias, expect_ident());
    item.alias = std::move(*alias);
  }
  return item;
}

ParseResult<std::vector<ProjectionItem>> Parser::parse_projection_items() {
  std::vector<ProjectionItem> items;
  // RETURN * needs no case of its own: parse_primary turns a star into an identifier named "*". At
  // least one item is required.
  do {
    KV_TRY(item, parse_projection_item());
    items.push_back(std::move(*item));
  } while (eat(TokenKind::Comma));
  return items;
}

ParseResult<std::vector<SortKey>> Parser::parse_optional_order_by() {
  std::vector<SortKey> keys;
  // An empty list means there was no ORDER BY, since ORDER BY itself demands at least one key.
  if (!eat(TokenKind::Order)) return keys;
  KV_CHECK(expect(TokenKind::By));
  do {
    KV_TRY(e, parse_expression());
    const bool desc = eat(TokenKind::Desc);
    // ASC is consumed only to step over it, as ascending is the default: ORDER BY a DESC, b ASC, c
    // gives the flags true, false, false.
    if (!desc) eat(TokenKind::Asc);
    keys.emplace_back(std::move(*e), desc);
  } while (eat(TokenKind::Comma));
  return keys;
}

#undef KV_CHECK
#undef KV_TRY

}  // namespace kelvarin::cypher

// Patterns: path patterns, node patterns and relationship patterns of MATCH, MERGE and CREATE.
#include <fmt/format.h>

#include <limits>

#include "cypher/parser.h"

namespace kelvarin::cypher {

// Leaves var holding the ParseResult itself, so the value is read as *var. It expands to a
// declaration and an if, so it needs a braced scope where that name is still free.
#define KV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var).error())
// A single if whose result is scoped to it, so it can be repeated within one function.
#define KV_CHECK(expr) \
  if (auto kv_check_r = (expr); !kv_check_r) return std::unexpected(std::move(kv_check_r).error())

// Nodes and relationships alternate in elements and a node ends every path, so (a)-[r]->(b) gives
// three elements.
ParseResult<PathPattern> Parser::parse_path_pattern() {
  PathPattern path;
  // Both tokens are checked before either is taken, so a name without '=' is left for
  // parse_node_pattern, which refuses it for want of '('.
  if (at(TokenKind::Ident) && at(TokenKind::Eq, 1)) {
    // The text is moved out of the token, so the name can't be read from there again.
    path.name = std::move(tokens_[pos_].first.text);
    pos_ += 2;
  }
  KV_TRY(first, parse_node_pattern());
  path.elements.emplace_back(std::move(*first));
  while (at(TokenKind::Larrow) || at(TokenKind::Minus)) {
    KV_TRY(rel, parse_rel_pattern());
    path.elements.emplace_back(std::move(*rel));
    KV_TRY(next, parse_node_pattern());
    path.elements.emplace_back(std::move(*next));
  }
  return path;
}

ParseResult<NodePattern> Parser::parse_node_pattern() {
  KV_CHECK(expect(TokenKind::LParen));
  NodePattern n;
  if (at(TokenKind::Ident)) n.var = std::move(tokens_[pos_++].first.text);
  if (eat(TokenKind::Colon)) {
    do {
      KV_TRY(label, expect_ident());
      n.labels.push_back(std::move(*label));
    } while (eat(TokenKind::Pipe));
    // One label leaves this false; A|B sets it.
    n.label_disjunction = n.labels.size() > 1;
  }
  if (at(TokenKind::LBrace)) {
    KV_TRY(props, parse_map_literal());
    n.props = std::move(*props);
  }
  KV_CHECK(expect(TokenKind::RParen));
  return n;
}

ParseResult<RelPattern> Parser::parse_rel_pattern() {
  RelPattern r;
  const bool left = eat(TokenKind::Larrow);
  if (!left) KV_CHECK(expect(TokenKind::Minus));
  // A relationship always has brackets: -->, <-- and -- are not accepted.
  KV_CHECK(expect(TokenKind::LBracket));
  if (at(TokenKind::Ident)) r.var = std::move(tokens_[pos_++].first.text);
  if (eat(TokenKind::Colon)) {
    do {
      KV_TRY(type, expect_ident());
      r.types.push_back(std::move(*type));
    } while (eat(TokenKind::Pipe));
  }
  if (eat(TokenKind::Star)) {
    // A hop bound above the 32-bit range is refused rather than cut to its low 32 bits, which
    // would turn *..4294967296 into "at most 0 hops".
    auto bound = [&]() -> ParseResult<std::optional<uint32_t>> {
      if (!at(TokenKind::Int)) return std::nullopt;
      const int64_t v = tokens_[pos_].first.int_value;
      if (v > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(error_here(fmt::format("hop count out of range (at most {})",
                                                      std::numeric_limits<uint32_t>::max())));
      }
      ++pos_;
      return static_cast<uint32_t>(v);
    };
    KV_TRY(lower, bound());
    // An absent bound stays nullopt: * gives two empty bounds, *3.. gives 3 and none, *2 gives 2
    // and 2.
    VarLength range{*lower, std::nullopt};
    if (eat(TokenKind::DotDot)) {
      KV_TRY(upper, bound());
      range.second = *upper;
    } else {
      range.second = *lower;  // *n is exactly n hops
    }
    r.var_length = range;
  }
  if (at(TokenKind::LBrace)) {
    KV_TRY(props, parse_map_literal());
    r.props = std::move(*props);
  }
  KV_CHECK(expect(TokenKind::RBracket));
  // The opening token decides which end is legal. After <- only '-' may close, so <-[]-> fails at
  // its second arrow.
  if (left) {
    KV_CHECK(expect(TokenKind::Minus));
    r.direction = Direction::In;
  } else if (eat(TokenKind::Arrow)) {
    r.direction = Direction::Out;
  } else {
    KV_CHECK(expect(TokenKind::Minus));
    r.direction = Direction::Undirected;
  }
  return r;
}

#undef KV_CHECK
#undef KV_TRY

}  // namespace kelvarin::cypher

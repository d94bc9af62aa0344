// The script and statement level of the parser, and the token primitives every level uses.
#include "cypher/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.h"

namespace kelvarin::cypher {

namespace {

// A float token's text: plain decimal notation (see common::plain_decimal); infinities and NaN
// as the standard library spells them.
std::string plain_decimal(double v) {
  if (std::isfinite(v)) return common::plain_decimal(v);
  // Sixteen bytes hold the short spellings of infinity and NaN. std::to_chars writes no
  // terminating zero, so the string is built from the returned end pointer.
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::Match:
    case TokenKind::Merge:
    case TokenKind::Create:
    case TokenKind::Set:
    case TokenKind::Delete:
    case TokenKind::Where:
    case TokenKind::With:
    case TokenKind::Unwind:
    case TokenKind::Return:
    case TokenKind::Order:
    case TokenKind::By:
    case TokenKind::Limit:
    case TokenKind::Call:
    case TokenKind::Yield:
    case TokenKind::In:
    case TokenKind::Not:
    case TokenKind::Null: {
      std::string w(keyword_word(t.kind));
      // The shift is unconditional, so a kind may join the cases above only if its word is made of
      // the letters a to z alone: 'm' becomes 'M', but an underscore would become another
      // character.
      for (auto& c : w) c = static_cast<char>(c - 'a' + 'A');
      return w;
    }
    case TokenKind::LParen:
      return "'('";
    case TokenKind::RParen:
      return "')'";
    case TokenKind::LBracket:
      return "'['";
    case TokenKind::RBracket:
      return "']'";
    case TokenKind::Comma:
      return "','";
    // Keywords missing from the list, such as Index, Exists and Drop, land here too, so the errors
    // of expect() name them however display() renders them.
    default:
      return t.display();
  }
}

std::string token_text(const Token& t) {
  switch (t.kind) {
    case TokenKind::Ident:
      return t.text;
    case TokenKind::Param:
      return "$" + t.text;
    case TokenKind::Int:
      return fmt::format("{}", t.int_value);
    case TokenKind::Float:
      return plain_decimal(t.float_value);
    case TokenKind::Str:
      // Quoting keeps a string apart from an identifier with the same characters once the tokens
      // are joined into text.
      return common::debug_quote(t.text);
    case TokenKind::LParen:
      return "(";
    case TokenKind::RParen:
      return ")";
    case TokenKind::LBracket:
      return "[";
    case TokenKind::RBracket:
      return "]";
    case TokenKind::LBrace:
      return "{";
    case TokenKind::RBrace:
      return "}";
    case TokenKind::Colon:
      return ":";
    case TokenKind::Comma:
      return ",";
    case TokenKind::Dot:
      return ".";
    case TokenKind::Pipe:
      return "|";
    case TokenKind::Minus:
      return "-";
    case TokenKind::DotDot:
      return "..";
    case TokenKind::Larrow:
      return "<-";
    case TokenKind::Arrow:
      return "->";
    default: {
      std::string name(kind_name(t.kind));
      for (auto& c : name) {
        // Unlike in describe(), the range check lets characters other than a to z pass through
        // unchanged.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      return name;
    }
  }
}

Parser::Parser(std::vector<Spanned> tokens) : tokens_(std::move(tokens)) {}

// The payload takes part in the comparison, so eat() with a bare kind suits only tokens without
// one. Identifiers are tested by kind through at().
bool Parser::eat(const Token& t) {
  if (at_end() || !(tokens_[pos_].first == t)) return false;
  ++pos_;
  return true;
}

ParseResult<void> Parser::expect(const Token& t) {
  if (eat(t)) return {};
  // A failed eat() leaves the position alone, so the error points at the token that did not match.
  return std::unexpected(error_here("expected " + describe(t)));
}

std::optional<Token> Parser::advance() {
  if (at_end()) return std::nullopt;
  return tokens_[pos_++].first;
}

ParseResult<std::string> Parser::expect_ident() {
  // The text is moved out of the token list, which works because the parser never goes back. Code
  // that returned to this token would find its kind and span intact but not its text.
  if (at(TokenKind::Ident)) return std::move(tokens_[pos_++].first.text);
  return std::unexpected(error_here("expected identifier"));
}

ParseResult<std::string> Parser::expect_name() {
  if (at(TokenKind::Ident)) return std::move(tokens_[pos_++].first.text);
  if (!at_end() && is_keyword(tokens_[pos_].first.kind)) {
    // The word comes from the kind alone, so the user's casing is lost: a name written `Order` is
    // returned as "order".
    return std::string(keyword_word(tokens_[pos_++].first.kind));
  }
  return std::unexpected(error_here("expected identifier"));
}

ParseError Parser::error_at(size_t index, std::string message) const {
  if (index < tokens_.size()) return ParseError{std::move(message), tokens_[index].second};
  if (tokens_.empty()) return ParseError{std::move(message), Span{0, 0}};
  // If the last token spans bytes 10 to 14, an error past the end gets the empty span {14, 14}.
  const uint32_t end = tokens_.back().second.end;
  return ParseError{std::move(message), Span{end, end}};
}

ParseError Parser::error_here(std::string message) const {
  return error_at(pos_, std::move(message));
}

ParseResult<Statement> Parser::parse_statement() {
  if (at(TokenKind::Drop)) {
    auto name = parse_drop_index_name();
    if (!name) return std::unexpected(name.error());
    return Statement::DropIndex{std::move(*name)};
  }
  // Create also begins an ordinary clause, so the second token decides. Nothing is consumed here,
  // because parse_create_index expects Create itself.
  if (at(TokenKind::Create) && (at(TokenKind::Index, 1) || at(TokenKind::Fulltext, 1))) {
    return parse_create_index();
  }
  auto clauses = parse_clause_seq();
  if (!clauses) return std::unexpected(clauses.error());
  return Statement::Query{std::move(*clauses)};
}

ParseResult<Statement> Parser::parse_create_index() {
  Statement::CreateIndex ci;
  if (auto r = expect(TokenKind::Create); !r) return std::unexpected(r.error());
  ci.fulltext = eat(TokenKind::Fulltext);
  if (auto r = expect(TokenKind::Index); !r) return std::unexpected(r.error());
  auto name = expect_ident();
  if (!name) return std::unexpected(name.error());
  ci.name = std::move(*name);
  // IF is optional, but once it is eaten NOT EXISTS must follow.
  ci.if_not_exists = eat(TokenKind::If);
  if (ci.if_not_exists) {
    if (auto r = expect(TokenKind::Not); !r) return std::unexpected(r.error());
    if (auto r = expect(TokenKind::Exists); !r) return std::unexpected(r.error());
  }
  // The rest is kept as text, not validated.
  for (; pos_ < tokens_.size(); ++pos_) {
    // Tokens are joined by single spaces whatever the source spacing was: `(n.name)` is kept as "(
    // n . name )".
    if (!ci.text.empty()) ci.text += ' ';
    ci.text += token_text(tokens_[pos_].first);
  }
  return ci;
}

ParseResult<std::string> Parser::parse_drop_index_name() {
  if (auto r = expect(TokenKind::Drop); !r) return std::unexpected(r.error());
  if (auto r = expect(TokenKind::Index); !r) return std::unexpected(r.error());
  auto name = expect_ident();
  if (!name) return std::unexpected(name.error());
  if (eat(TokenKind::If)) {
    if (auto r = expect(TokenKind::Exists); !r) return std::unexpected(r.error());
  }
  // Any tokens after this point are left for parse_script to reject as trailing.
  return name;
}

namespace {

// One past the largest n of the names "__anon{n}" among tokens [begin, end), 0 when there are
// none: where the planner's hidden names for the statement start. They must not wrap around to
// a variable of the user's, which they would then join: an n so large that fewer than 2^32
// numbers lie above it (far more than the hidden names of any statement) is refused.
ParseResult<uint64_t> first_hidden_name(const std::vector<Spanned>& toks, size_t begin,
                                        size_t end) {
  constexpr std::string_view kHidden = "__anon";
  uint64_t first = 0;
  for (size_t j = begin; j < end; ++j) {
    const Token& t = toks[j].first;
    if (t.kind != TokenKind::Ident || !t.text.starts_with(kHidden)) continue;
    const std::string_view digits = std::string_view(t.text).substr(kHidden.size());
    uint64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Skips names that cannot equal a generated one: no digits, other characters after the digits
    // (`__anon1x`), or a number too large for 64 bits, which from_chars reports as an error.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    if (n >= UINT64_MAX - UINT32_MAX) {
      return std::unexpected(ParseError{
          fmt::format("the name {} is reserved for unnamed parts of patterns", t.text),
          toks[j].second});
    }
    // With `__anon0` and `__anon7` in the statement the result is max(1, 8) = 8.
    first = std::max(first, n + 1);
  }
  return first;
}

}  // namespace

ParseResult<std::vector<Statement>> parse_script(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) {
    return std::unexpected(ParseError{std::string(tokens.error().message()), tokens.error().span});
  }
  // Statements are the non-empty runs of tokens between semicolons.
  std::vector<Statement> out;
  auto& toks = *tokens;
  size_t begin = 0;
  // The extra step at i == size closes the last statement, which needs no semicolon. For `a ; ; b`
  // the ranges are [0, 1), the empty [2, 2), which is skipped, and [3, 4). An empty script yields
  // no statements.
  for (size_t i = 0; i <= toks.size(); ++i) {
    if (i < toks.size() && toks[i].first.kind != TokenKind::Semicolon) continue;
    if (i > begin) {
      // This must run before the Parser is built, since that moves the tokens, texts included, out
      // of toks.
      const auto first_hidden = first_hidden_name(toks, begin, i);
      if (!first_hidden) return std::unexpected(first_hidden.error());
      // A script of one statement hands its whole token list over without copying it.
      Parser p(begin == 0 && i == toks.size()
                   ? std::move(toks)
                   : std::vector<Spanned>(std::make_move_iterator(toks.begin() + begin),
                                          std::make_move_iterator(toks.begin() + i)));
      auto st = p.parse_statement();
      if (!st) return std::unexpected(std::move(st).error());
      st->first_hidden = *first_hidden;
      // parse_statement may stop before the end of its range, so leftover tokens are checked here.
      // The error comes from p, which now owns the tokens and their spans.
      if (!p.at_end()) {
        return std::unexpected(p.error_here("unexpected trailing tokens after statement"));
      }
      out.push_back(std::move(*st));
    }
    // After the whole list was moved, toks may be empty, but i is already past zero and the loop
    // ends. After a partial move, only tokens beyond the semicolon are read again.
    begin = i + 1;
  }
  return out;
}

}  // namespace kelvarin::cypher

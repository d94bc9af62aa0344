// Tokens of the Cypher dialect and the lexer that turns a script's text into them.
//
// `lex` is a pure function: it reads the whole text once and returns every token with the byte
// range that produced it, or the first lexical error and nothing else. Keywords match without
// regard to case (the long s, U+017F, also stands for an `s` inside a keyword); identifiers,
// numbers and punctuation are ASCII; strings may hold any bytes and resolve their escapes here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/display_formatter.h"

namespace kelvarin::cypher {

// The 78 token kinds in declaration order; the keyword word table is indexed by it.
enum class TokenKind : uint8_t {
  // Keywords (no payload).
  Match,
  Optional,
  Merge,
  Create,
  Set,
  Delete,
  Detach,
  Where,
  With,
  Unwind,
  Return,
  Distinct,
  Order,
  By,
  Asc,
  Desc,
  Limit,
  Call,
  Yield,
  In,
  Transactions,
  Of,
  Rows,
  As,
  And,
  Or,
  Not,
  Xor,
  Null,
  True,
  False,
  Is,
  Starts,
  Ends,
  Contains,
  Index,
  Fulltext,
  Drop,
  Exists,
  If,
  For,
  On,
  Each,
  Union,
  // Value-carrying and special kinds.
  Ident,
  Param,
  DollarLParen,
  Int,
  Float,
  Str,
  UnterminatedStr,  // never returned: its match is reported as a lexical error
  // Punctuation.
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Semicolon,
  DotDot,
  Dot,
  Pipe,
  Neq,
  Le,
  Larrow,
  Lt,
  Ge,
  Gt,
  Eq,
  Arrow,
  DashDash,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
};

inline constexpr int kTokenKindCount = 78;
inline constexpr int kKeywordCount = 44;

constexpr bool is_keyword(TokenKind k) { return static_cast<int>(k) < kKeywordCount; }

// The kind's name as declared ("Match", "Ident", "DotDot").
std::string_view kind_name(TokenKind k);

// The canonical lower-case word of a keyword ("match", "limit"); empty for other kinds.
std::string_view keyword_word(TokenKind k);

// One token: its kind and, for Ident, Param and Str, its text; for Int and Float, its number.
// Copies duplicate the text; equality compares kind and payload.
struct Token {
  TokenKind kind = TokenKind::Ident;
  std::string text;        // Ident, Param (without the `$`), Str (escapes resolved)
  int64_t int_value = 0;   // Int
  double float_value = 0;  // Float

  Token() = default;
  explicit Token(TokenKind k) : kind(k) {}
  static Token ident(std::string s) { return with_text(TokenKind::Ident, std::move(s)); }
  static Token param(std::string s) { return with_text(TokenKind::Param, std::move(s)); }
  static Token str(std::string s) { return with_text(TokenKind::Str, std::move(s)); }
  static Token integer(int64_t v) {
    Token t(TokenKind::Int);
    t.int_value = v;
    return t;
  }
  static Token floating(double v) {
    Token t(TokenKind::Float);
    t.float_value = v;
    return t;
  }

  bool has_text() const {
    return kind == TokenKind::Ident || kind == TokenKind::Param || kind == TokenKind::Str;
  }

  friend bool operator==(const Token& a, const Token& b);

  // Diagnostic rendering: the kind name, and for the payload kinds the payload in parentheses
  // (`Ident("x")`, `Int(5)`, `Float(1.5)`).
  std::string display() const;

 private:
  static Token with_text(TokenKind k, std::string s) {
    Token t(k);
    t.text = std::move(s);
    return t;
  }
};

// Byte range of one token in the script text: first byte, and one past the last.
struct Span {
  uint32_t start = 0;
  uint32_t end = 0;
  friend constexpr bool operator==(const Span&, const Span&) = default;
};

using Spanned = std::pair<Token, Span>;

// A lexical error: kind and the span of the offending text. The message carries no position.
struct LexError {
  enum class Kind : uint8_t {
    UnrecognizedToken,
    UnterminatedString,
    InvalidEscape,
    // A run of digits whose value is above the largest signed 64-bit integer.
    IntegerTooLarge,
  };
  Kind kind = Kind::UnrecognizedToken;
  Span span;

  std::string_view message() const;
  std::string display() const { return std::string(message()); }
  friend bool operator==(const LexError&, const LexError&) = default;
};

// Lexes the whole text. Stops at the first error and returns only it. The text may be at most
// 4 GiB - 1 bytes (spans are 32-bit); a longer one fails as an unrecognized token at its end.
std::expected<std::vector<Spanned>, LexError> lex(std::string_view text);

// Line and column (both from 1) of a byte offset: counts the characters whose first byte lies
// before `offset`; a line feed starts a new line, any other character is one column.
std::pair<uint32_t, uint32_t> line_col(std::string_view text, size_t offset);

// The body of a string literal (between its quotes) with escapes resolved, or InvalidEscape with
// `span` (the whole literal).
std::expected<std::string, LexError> unescape(std::string_view body, Span span);

// The value of a run of decimal digits, or nothing when it exceeds the largest signed 64-bit
// integer (or the text is not such a run).
std::optional<int64_t> parse_int(std::string_view digits);

}  // namespace kelvarin::cypher

KELVARIN_DISPLAY_FORMATTER(kelvarin::cypher::Token);
KELVARIN_DISPLAY_FORMATTER(kelvarin::cypher::LexError);

/*
 * Turns Cypher text into a vector of tokens with byte spans, or into the first error met. lex
 * checks the length and hands the text to a Lexer, whose run alternates between skipping blanks
 * and reading one token; both steps share the position pos_. Numbers and strings are first
 * delimited in the text and then converted by parse_float, parse_int or unescape. Keywords and
 * kind names come from tables indexed by TokenKind, so the tables and that enum must keep the same
 * order.
 */
#include "cypher/lexer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace kelvarin::cypher {

namespace {

// Indexed by the numeric value of TokenKind. A name left out would shift those after it and leave
// an empty entry at the end without a compile error. The keywords come first, in the order of
// kKeywordWords.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Match",    "Optional",     "Merge",
    "Create",   "Set",          "Delete",
    "Detach",   "Where",        "With",
    "Unwind",   "Return",       "Distinct",
    "Order",    "By",           "Asc",
    "Desc",     "Limit",        "Call",
    "Yield",    "In",           "Transactions",
    "Of",       "Rows",         "As",
    "And",      "Or",           "Not",
    "Xor",      "Null",         "True",
    "False",    "Is",           "Starts",
    "Ends",     "Contains",     "Index",
    "Fulltext", "Drop",         "Exists",
    "If",       "For",          "On",
    "Each",     "Union",        "Ident",
    "Param",    "DollarLParen", "Int",
    "Float",    "Str",          "UnterminatedStr",
    "LParen",   "RParen",       "LBracket",
    "RBracket", "LBrace",       "RBrace",
    "Colon",    "Comma",        "Semicolon",
    "DotDot",   "Dot",          "Pipe",
    "Neq",      "Le",           "Larrow",
    "Lt",       "Ge",           "Gt",
    "Eq",       "Arrow",        "DashDash",
    "Plus",     "Minus",        "Star",
    "Slash",    "Percent",      "Caret",
};

// Entry k belongs to the TokenKind of value k: the lookups cast the index straight to the enum,
// and keyword_word goes the other way. The words must be lower case, because matching lowers only
// the input.
constexpr std::array<std::string_view, kKeywordCount> kKeywordWords = {
    "match",  "optional", "merge",    "create",   "set",          "delete", "detach", "where",
    "with",   "unwind",   "return",   "distinct", "order",        "by",     "asc",    "desc",
    "limit",  "call",     "yield",    "in",       "transactions", "of",     "rows",   "as",
    "and",    "or",       "not",      "xor",      "null",         "true",   "false",  "is",
    "starts", "ends",     "contains", "index",    "fulltext",     "drop",   "exists", "if",
    "for",    "on",       "each",     "union",
};

// Indexed by the numeric value of LexError::Kind, so the order must follow that enum.
constexpr std::array<std::string_view, 4> kLexMessages = {
    "unrecognized token",
    "unterminated string literal",
    "invalid escape sequence",
    "integer literal too large",
};

// U+017F LATIN SMALL LETTER LONG S, which simple case folding maps to `s`.
constexpr unsigned char kLongS0 = 0xC5, kLongS1 = 0xBF;

// These tests know ASCII only and ignore the locale. Bytes from 0x80 up fail them all, so outside
// strings, backquotes and comments the one non-ASCII character that can be accepted is the long s
// in a keyword.
constexpr bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ident_start(unsigned char c) { return is_alpha(c) || c == '_'; }
constexpr bool is_ident_char(unsigned char c) { return is_ident_start(c) || is_digit(c); }
constexpr unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Bytes of the UTF-8 character starting at `i`: its lead byte's length, cut short at the first
// byte that is not a continuation byte or at the end. A stray byte counts as one character.
size_t char_len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
  // Starts at 1, so a caller that advances by the result always makes progress. `i` must lie
  // inside `s`. For the bytes E2 82 followed by `x`, the lead byte asks for 3 but the result is 2.
  size_t k = 1;
  while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

bool long_s_at(std::string_view s, size_t i) {
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == kLongS0 &&
         static_cast<unsigned char>(s[i + 1]) == kLongS1;
}

// Length in bytes of `word` (a lower-case keyword) matched at `i`, letters without regard to case
// and each `s` also by a long s; 0 when it does not match.
size_t keyword_match_len(std::string_view s, size_t i, std::string_view word) {
  // Counts bytes of the input apart from letters of the word, since a long s takes two bytes: `iſ`
  // matches `is` with length 3. What follows is not looked at, so `inner` matches `in` with length
  // 2.
  size_t p = i;
  for (char w : word) {
    if (p < s.size() && lower(static_cast<unsigned char>(s[p])) == static_cast<unsigned char>(w)) {
      ++p;
    } else if (w == 's' && long_s_at(s, p)) {
      p += 2;
    } else {
      return 0;
    }
  }
  return p - i;
}

// The keyword whose word equals `run` without regard to ASCII case, if any.
std::optional<TokenKind> ascii_keyword(std::string_view run) {
  // The shortest keyword is `by` (2) and the longest `transactions` (12). A keyword outside these
  // lengths would not be found unless the bounds are widened.
  if (run.size() < 2 || run.size() > 12) return std::nullopt;
  for (int k = 0; k < kKeywordCount; ++k) {
    std::string_view w = kKeywordWords[k];
    if (w.size() != run.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < w.size() && eq; ++j) {
      eq = lower(static_cast<unsigned char>(run[j])) == static_cast<unsigned char>(w[j]);
    }
    if (eq) return static_cast<TokenKind>(k);
  }
  return std::nullopt;
}

// The value of a matched float text (digits, optional fraction, optional exponent), rounded to
// nearest; beyond the largest finite value it is infinity, below the smallest it is zero.
double parse_float(std::string_view text) {
  // When the value is out of range, from_chars reports an error and leaves v unchanged, so the
  // result must then be worked out from the digits below.
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && ptr == text.data() + text.size()) return v;
  // Out of range: decide overflow or underflow from the decimal exponent of the first
  // significant digit (the text has at least one non-zero digit, or it would be in range).
  int64_t exp10 = 0;
  size_t i = 0;
  int64_t int_digits = 0;
  bool seen_nonzero = false;
  int64_t leading_frac_zeros = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // Leading zeros do not count: `0012` has two integer digits for this purpose.
    if (seen_nonzero || text[i] != '0') {
      seen_nonzero = true;
      ++int_digits;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      // Only zeros ahead of the first non-zero digit move the magnitude, so `0.00012` counts 3 and
      // `5.001` counts none.
      if (!seen_nonzero) {
        if (text[i] == '0') {
          ++leading_frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  if (!seen_nonzero) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (text[i] - '0');  // saturates
    }
    if (neg) exp10 = -exp10;
  }
  // The power of ten of the first significant digit. `12e400` gives 400 + 2 - 1 = 401, hence
  // infinity; `0.001e-400` gives -400 - 2 - 1 = -403, hence zero.
  int64_t magnitude = int_digits > 0 ? exp10 + int_digits - 1 : exp10 - leading_frac_zeros - 1;
  return magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The low six bits go into the last byte and the rest into the lead byte: U+00E9 becomes C3
    // A9. The longer forms below add further six-bit groups in the same way.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The scalar value written between the braces of \u{...}: optional `+`, then hex digits (any
// number of leading zeros); nothing for anything else, for values above U+10FFFF and surrogates.
std::optional<uint32_t> braced_scalar(std::string_view h) {
  // One sign is dropped before the emptiness check, so a lone `+` is refused like empty braces.
  if (!h.empty() && h[0] == '+') h.remove_prefix(1);
  if (h.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    uint32_t d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
    if (v > 0x10FFFF) return std::nullopt;  // stops growth long before 32 bits overflow
  }
  // Surrogates have no valid UTF-8 form, so they must not reach append_utf8.
  if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
  return v;
}

// Makes one pass over a text it only views, so the text must outlive the run. pos_ is never reset,
// which makes an instance good for a single run.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::expected<std::vector<Spanned>, LexError> run() {
    std::vector<Spanned> out;
    out.reserve(s_.size() / 8 + 1);  // about one token per 5-10 bytes of typical text
    while (true) {
      // Blanks go first so that trailing spaces or comments end the loop normally, and so that
      // next always starts on an existing, non-blank byte. Empty text yields an empty vector; no
      // end marker is added. An error drops the tokens gathered so far.
      if (auto err = skip_blank()) return std::unexpected(*err);
      if (pos_ >= s_.size()) return out;
      auto tok = next();
      if (!tok) return std::unexpected(tok.error());
      out.push_back(std::move(*tok));
    }
  }

 private:
  // No bounds check here: callers ask has first or rely on pos_ being inside the text.
  unsigned char at(size_t i) const { return static_cast<unsigned char>(s_[i]); }
  bool has(size_t i) const { return i < s_.size(); }

  // Half-open byte range. The casts lose nothing because lex turns away texts whose offsets would
  // not fit in 32 bits.
  static Span span(size_t a, size_t b) {
    return Span{static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  }
  static LexError error(LexError::Kind k, size_t a, size_t b) { return LexError{k, span(a, b)}; }

  // Skips whitespace and comments; an unclosed block comment is an error to the end of the text.
  std::optional<LexError> skip_blank() {
    while (pos_ < s_.size()) {
      unsigned char c = at(pos_);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && has(pos_ + 1) && at(pos_ + 1) == '/') {
        size_t nl = s_.find('\n', pos_ + 2);
        // Stops on the newline itself, which the next turn of the loop skips as whitespace.
        pos_ = nl == std::string_view::npos ? s_.size() : nl;
      } else if (c == '/' && has(pos_ + 1) && at(pos_ + 1) == '*') {
        size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          return error(LexError::Kind::UnrecognizedToken, pos_, s_.size());
        }
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return std::nullopt;
  }

  // Apart from skip_blank, this is the only place that moves pos_. The token readers work on local
  // offsets, so pos_ still marks the start of the token until it is complete.
  std::expected<Spanned, LexError> token(Token t, size_t start, size_t end) {
    pos_ = end;
    return Spanned{std::move(t), span(start, end)};
  }
  std::expected<Spanned, LexError> punct(TokenKind k, size_t len) {
    return token(Token(k), pos_, pos_ + len);
  }

  std::expected<Spanned, LexError> next() {
    const size_t start = pos_;
    const unsigned char c = at(start);
    if (is_ident_start(c) || long_s_at(s_, start)) return word();
    if (is_digit(c)) return number();
    // At the end of the text the lookahead is 0, which matches none of the second characters
    // tested below.
    const unsigned char n = has(start + 1) ? at(start + 1) : 0;
    switch (c) {
      case '\'':
      case '"':
        return string();
      // Everything up to the next backquote is taken as it stands, with no escapes. The keyword
      // lookup is bypassed, so a quoted `match` stays an identifier.
      case '`': {
        size_t close = s_.find('`', start + 1);
        if (close == std::string_view::npos) {
          return std::unexpected(error(LexError::Kind::UnrecognizedToken, start, s_.size()));
        }
        return token(Token::ident(std::string(s_.substr(start + 1, close - start - 1))), start,
                     close + 1);
      }
      case '$': {
        if (n == '(') return punct(TokenKind::DollarLParen, 2);
        // A name may not start with a digit, so `$1` is an error covering just the `$`. Keywords
        // are not looked up here: `$match` is a Param.
        if (!is_ident_start(n)) {
          return std::unexpected(error(LexError::Kind::UnrecognizedToken, start, start + 1));
        }
        size_t e = start + 1;
        while (has(e) && is_ident_char(at(e))) ++e;
        return token(Token::param(std::string(s_.substr(start + 1, e - start - 1))), start, e);
      }
      case '(':
        return punct(TokenKind::LParen, 1);
      case ')':
        return punct(TokenKind::RParen, 1);
      case '[':
        return punct(TokenKind::LBracket, 1);
      case ']':
        return punct(TokenKind::RBracket, 1);
      case '{':
        return punct(TokenKind::LBrace, 1);
      case '}':
        return punct(TokenKind::RBrace, 1);
      case ':':
        return punct(TokenKind::Colon, 1);
      case ',':
        return punct(TokenKind::Comma, 1);
      case ';':
        return punct(TokenKind::Semicolon, 1);
      case '.':
        return n == '.' ? punct(TokenKind::DotDot, 2) : punct(TokenKind::Dot, 1);
      case '|':
        return punct(TokenKind::Pipe, 1);
      // Two-character forms are tried before the single one, so `a<-1` gives Larrow and then 1,
      // not Lt and Minus.
      case '<':
        if (n == '>') return punct(TokenKind::Neq, 2);
        if (n == '=') return punct(TokenKind::Le, 2);
        if (n == '-') return punct(TokenKind::Larrow, 2);
        return punct(TokenKind::Lt, 1);
      case '>':
        return n == '=' ? punct(TokenKind::Ge, 2) : punct(TokenKind::Gt, 1);
      case '=':
        return punct(TokenKind::Eq, 1);
      // The sign is always a token of its own and number never sees it. `-->` splits into DashDash
      // and Gt, because the pair is taken from the left.
      case '-':
        if (n == '>') return punct(TokenKind::Arrow, 2);
        if (n == '-') return punct(TokenKind::DashDash, 2);
        return punct(TokenKind::Minus, 1);
      case '+':
        return punct(TokenKind::Plus, 1);
      case '*':
        return punct(TokenKind::Star, 1);
      case '/':
        return punct(TokenKind::Slash, 1);
      case '%':
        return punct(TokenKind::Percent, 1);
      case '^':
        return punct(TokenKind::Caret, 1);
      // The span covers the whole UTF-8 character, so an error does not end in the middle of one.
      default:
        return std::unexpected(
            error(LexError::Kind::UnrecognizedToken, start, start + char_len(s_, start)));
    }
  }

  // A bare identifier or a keyword, whichever match is longer (a keyword on a tie).
  std::expected<Spanned, LexError> word() {
    const size_t start = pos_;
    size_t e = start;
    // A word may also begin with a long s; the ASCII run is then empty and ident_len is 0.
    if (is_ident_start(at(e))) {
      ++e;
      while (has(e) && is_ident_char(at(e))) ++e;
    }
    const size_t ident_len = e - start;
    if (!long_s_at(s_, e)) {
      // Pure ASCII run: a shorter keyword would lose to the identifier, so only the whole run
      // can be a keyword.
      if (auto k = ascii_keyword(s_.substr(start, ident_len))) {
        return token(Token(*k), start, e);
      }
      return token(Token::ident(std::string(s_.substr(start, ident_len))), start, e);
    }
    // A long s follows (or starts the word): the longest keyword spelled with it may win.
    size_t best_len = 0;
    int best = -1;
    // Several keywords can match as prefixes of one another, such as `in` and `index`, so all are
    // tried and the longest is kept.
    for (int k = 0; k < kKeywordCount; ++k) {
      size_t len = keyword_match_len(s_, start, kKeywordWords[k]);
      if (len > best_len) best_len = len, best = k;
    }
    // For `iſ` the run is 1 byte and `is` matches 3, so the keyword wins. For `orderſ` both have
    // 5, and the tie goes to Order, leaving the long s for the next token.
    if (best >= 0 && best_len >= ident_len) {
      return token(Token(static_cast<TokenKind>(best)), start, start + best_len);
    }
    if (ident_len > 0) {
      return token(Token::ident(std::string(s_.substr(start, ident_len))), start, e);
    }
    // Neither a keyword nor an ASCII run starts here; the span covers the two bytes of the long s.
    return std::unexpected(error(LexError::Kind::UnrecognizedToken, start, start + 2));
  }

  std::expected<Spanned, LexError> number() {
    const size_t start = pos_;
    size_t e = start;
    while (has(e) && is_digit(at(e))) ++e;
    bool is_float = false;
    // The dot belongs to the number only when a digit follows, so `1..3` becomes Int, DotDot, Int.
    if (has(e + 1) && at(e) == '.' && is_digit(at(e + 1))) {
      is_float = true;
      e += 2;
      while (has(e) && is_digit(at(e))) ++e;
    }
    // An exponent needs at least one digit after the optional sign. Otherwise e stays put and the
    // letter starts the next token: `2else` gives Int 2 and the identifier `else`.
    if (has(e) && (at(e) == 'e' || at(e) == 'E')) {
      size_t d = e + 1;
      if (has(d) && (at(d) == '+' || at(d) == '-')) ++d;
      if (has(d) && is_digit(at(d))) {
        is_float = true;
        e = d;
        while (has(e) && is_digit(at(e))) ++e;
      }
    }
    std::string_view text = s_.substr(start, e - start);
    if (is_float) return token(Token::floating(parse_float(text)), start, e);
    auto v = parse_int(text);
    // The text holds digits only, so a missing value can only mean overflow, which starts at
    // 9223372036854775808.
    if (!v) return std::unexpected(error(LexError::Kind::IntegerTooLarge, start, e));
    return token(Token::integer(*v), start, e);
  }

  std::expected<Spanned, LexError> string() {
    const size_t start = pos_;
    const char quote = s_[start];
    size_t p = start + 1;
    while (true) {
      if (p >= s_.size()) {
        return std::unexpected(error(LexError::Kind::UnterminatedString, start, s_.size()));
      }
      char c = s_[p];
      if (c == quote) break;
      if (c == '\\') {
        // A backslash at the end of the text or before a newline ends the scan, with the span
        // stopping at the backslash. A newline without a backslash is ordinary content.
        if (p + 1 >= s_.size() || s_[p + 1] == '\n') {
          return std::unexpected(error(LexError::Kind::UnterminatedString, start, p));
        }
        // Steps over the escaped byte so that an escaped quote does not close the string. Whether
        // the escape is valid is left to unescape.
        p += 2;
      } else {
        ++p;
      }
    }
    const Span sp = span(start, p + 1);
    // The body goes in without its quotes, but the span includes them, so a bad escape is reported
    // against the whole literal.
    auto body = unescape(s_.substr(start + 1, p - start - 1), sp);
    if (!body) return std::unexpected(body.error());
    return token(Token::str(std::move(*body)), start, p + 1);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string_view kind_name(TokenKind k) { return kKindNames[static_cast<size_t>(k)]; }

std::string_view keyword_word(TokenKind k) {
  // The check also guards the index, because kKeywordWords covers just the keyword kinds. Other
  // kinds give an empty view.
  return is_keyword(k) ? kKeywordWords[static_cast<size_t>(k)] : std::string_view();
}

// Compares only the payload that belongs to the kind; two tokens of a kind without payload are
// equal whatever their other fields hold.
bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Ident:
    case TokenKind::Param:
    case TokenKind::Str:
      return a.text == b.text;
    case TokenKind::Int:
      return a.int_value == b.int_value;
    case TokenKind::Float:
      // NaN equals NaN here, so that a token always equals its own copy (the lexer never makes
      // one, but a token may be built by hand).
      return a.float_value == b.float_value ||
             (std::isnan(a.float_value) && std::isnan(b.float_value));
    default:
      return true;
  }
}

// Kinds with a payload show it in parentheses, as in `Int(5)`; the rest show the bare name, as in
// `Comma`.
std::string Token::display() const {
  std::string out(kind_name(kind));
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::Param:
    case TokenKind::Str:
      out += '(';
      out += common::debug_quote(text);
      out += ')';
      break;
    case TokenKind::Int:
      out += fmt::format("({})", int_value);
      break;
    case TokenKind::Float:
      out += fmt::format("({})", float_value);
      break;
    default:
      break;
  }
  return out;
}

std::string_view LexError::message() const { return kLexMessages[static_cast<size_t>(kind)]; }

std::expected<std::vector<Spanned>, LexError> lex(std::string_view text) {
  // Offsets, including the one just past the end, must fit in the 32-bit spans. A longer text is
  // refused before any scanning, with both ends set to the largest value.
  if (text.size() > std::numeric_limits<uint32_t>::max() - 1) {
    const auto end = std::numeric_limits<uint32_t>::max();
    return std::unexpected(LexError{LexError::Kind::UnrecognizedToken, Span{end, end}});
  }
  return Lexer(text).run();
}

std::pair<uint32_t, uint32_t> line_col(std::string_view text, size_t offset) {
  uint32_t line = 1, col = 1;
  size_t i = 0;
  while (i < text.size() && i < offset) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
    i += char_len(text, i);
  }
  return {line, col};
}

std::expected<std::string, LexError> unescape(std::string_view body, Span span) {
  const LexError bad{LexError::Kind::InvalidEscape, span};
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    size_t bs = body.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, bs - i));
    // string never passes a body ending in a lone backslash, but a direct caller may.
    if (bs + 1 >= body.size()) return std::unexpected(bad);
    switch (body[bs + 1]) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\'':
        out.push_back('\'');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'u': {
        if (bs + 2 >= body.size() || body[bs + 2] != '{') return std::unexpected(bad);
        size_t close = body.find('}', bs + 3);
        if (close == std::string_view::npos) return std::unexpected(bad);
        auto cp = braced_scalar(body.substr(bs + 3, close - bs - 3));
        if (!cp) return std::unexpected(bad);
        append_utf8(out, *cp);
        // Resumes after the closing brace; `continue` skips the two-byte step below, which fits
        // only the short escapes.
        i = close + 1;
        continue;
      }
      default:
        return std::unexpected(bad);
    }
    i = bs + 2;
  }
  return out;
}

std::optional<int64_t> parse_int(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char ch : digits) {
    if (!is_digit(static_cast<unsigned char>(ch))) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, so v never passes the int64_t maximum. With v =
    // 922337203685477580, d = 7 is allowed because (max - 7) / 10 equals v, while d = 8 gives a
    // limit one lower and is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

}  // namespace kelvarin::cypher

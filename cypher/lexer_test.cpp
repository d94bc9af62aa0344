#include "cypher/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvarin::cypher {
namespace {

// The tokens of `text` rendered as "Kind" or "Kind(payload)", space separated, or "error: <message>
// @start..end".
std::string render(std::string_view text) {
  auto toks = lex(text);
  if (!toks) {
    return fmt::format("error: {} @{}..{}", toks.error().message(), toks.error().span.start,
                       toks.error().span.end);
  }
  std::string out;
  for (const auto& [t, sp] : *toks) {
    if (!out.empty()) out += ' ';
    out += t.display();
  }
  return out;
}

struct LexCase {
  std::string text;
  std::string want;
};

TEST(Lexer, TokenTable) {
  const std::vector<LexCase> cases = {
      {"", ""},
      {" \t\r\n // only a comment", ""},
      {"/* block */", ""},
      {"MATCH (n) RETURN n", "Match LParen Ident(\"n\") RParen Return Ident(\"n\")"},
      {"match MATCH MaTcH", "Match Match Match"},
      {"matches `match` order_by in1 by1",
       "Ident(\"matches\") Ident(\"match\") Ident(\"order_by\") "
       "Ident(\"in1\") Ident(\"by1\")"},
      {"SKIP REMOVE CASE", "Ident(\"SKIP\") Ident(\"REMOVE\") Ident(\"CASE\")"},
      // The long s stands for an `s` inside a keyword, and only there.
      {"\xC5\xBF"
       "et n.x = 1",
       "Set Ident(\"n\") Dot Ident(\"x\") Eq Int(1)"},
      {"a\xC5\xBF"
       "c",
       "Asc"},
      {"\xC5\xBF"
       "tart\xC5\xBF",
       "Starts"},
      {"\xC5\xBF"
       "etx",
       "Set Ident(\"x\")"},
      {"START\xC5\xBF", "Starts"},
      {"set\xC5\xBF", "error: unrecognized token @3..5"},
      {"\xC5\xBF", "error: unrecognized token @0..2"},
      {"x\xC5\xBF"
       "et",
       "Ident(\"x\") Set"},
      {"caf\xC3\xA9", "error: unrecognized token @3..5"},
      // Punctuation by longest match.
      {"a-->b", "Ident(\"a\") DashDash Gt Ident(\"b\")"},
      {"a<--b", "Ident(\"a\") Larrow Minus Ident(\"b\")"},
      {"<-->", "Larrow Arrow"},
      {"x<>y", "Ident(\"x\") Neq Ident(\"y\")"},
      {"<= >= < > = | ; : , { } [ ] + / % ^ $(",
       "Le Ge Lt Gt Eq Pipe Semicolon Colon Comma LBrace RBrace LBracket RBracket Plus Slash "
       "Percent Caret DollarLParen"},
      {"x!=y", "error: unrecognized token @1..2"},
      {"n =~ 'a'", "error: unrecognized token @3..4"},
      {"a && b", "error: unrecognized token @2..3"},
      {"\x0c", "error: unrecognized token @0..1"},
      {"\xE2\x80\x83", "error: unrecognized token @0..3"},  // EM SPACE is not whitespace
      {"#", "error: unrecognized token @0..1"},
      // Numbers.
      {"*1..3", "Star Int(1) DotDot Int(3)"},
      {"1.5 1. .5", "Float(1.5) Int(1) Dot Dot Int(5)"},
      {"1..5", "Int(1) DotDot Int(5)"},
      {"1e 1.5e 2x", "Int(1) Ident(\"e\") Float(1.5) Ident(\"e\") Int(2) Ident(\"x\")"},
      {"0.25e-3 3E10 1e+2 007", "Float(0.00025) Float(30000000000) Float(100) Int(7)"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"9223372036854775808", "error: integer literal too large @0..19"},
      {"RETURN 99999999999999999999999999", "error: integer literal too large @7..33"},
      {"-5", "Minus Int(5)"},
      {"1e400 1e-400 0e99999", "Float(inf) Float(0) Float(0)"},
      // Strings.
      {"'it''s'", "Str(\"it\") Str(\"s\")"},
      {"'it\\'s'", "Str(\"it's\")"},
      {"\"say \\\"hi\\\"\"", "Str(\"say \\\"hi\\\"\")"},
      {"'a\"b' \"a'b\"", "Str(\"a\\\"b\") Str(\"a'b\")"},
      {"'\\n\\t\\\\'", "Str(\"\\n\\t\\\\\")"},
      {"'line\nbreak'", "Str(\"line\\nbreak\")"},
      {"'a\\qb'", "error: invalid escape sequence @0..6"},
      {"x 'abc", "error: unterminated string literal @2..6"},
      {"'abc\\\nmore'", "error: unterminated string literal @0..4"},
      {"'abc\\", "error: unterminated string literal @0..4"},
      {"'\\u{41}\\u{+41}\\u{0000000041}'", "Str(\"AAA\")"},
      {"'\\u{1F600}'", "Str(\"\xF0\x9F\x98\x80\")"},
      {"'\\u{10FFFF}'", "Str(\"\xF4\x8F\xBF\xBF\")"},
      {"'\\u{D7FF}\\u{E000}'", "Str(\"\xED\x9F\xBF\xEE\x80\x80\")"},
      {"'\\u{D800}'", "error: invalid escape sequence @0..10"},
      {"'\\u{DFFF}'", "error: invalid escape sequence @0..10"},
      {"'\\u{110000}'", "error: invalid escape sequence @0..12"},
      {"'\\u{FFFFFFFFFFFFFFFFFFFF41}'", "error: invalid escape sequence @0..28"},
      {"'\\u{}'", "error: invalid escape sequence @0..6"},
      {"'\\u{+}'", "error: invalid escape sequence @0..7"},
      {"'\\u{-41}'", "error: invalid escape sequence @0..9"},
      {"'\\u{4 1}'", "error: invalid escape sequence @0..9"},
      {"'\\u{41'", "error: invalid escape sequence @0..7"},
      {"'\\u0041'", "error: invalid escape sequence @0..8"},
      {"'\\r' '\\b'", "error: invalid escape sequence @0..4"},
      {"'\\0'", "error: invalid escape sequence @0..4"},
      {"'\\/'", "error: invalid escape sequence @0..4"},
      {"'\\\xC3\xA9'", "error: invalid escape sequence @0..5"},
      {"\"\\u{41}\\x\"", "error: invalid escape sequence @0..10"},
      // Comments, identifiers and parameters.
      {"a // c", "Ident(\"a\")"},
      {"a /* c */ b", "Ident(\"a\") Ident(\"b\")"},
      {"a /* x /* y */ b", "Ident(\"a\") Ident(\"b\")"},
      {"a /* never closed", "error: unrecognized token @2..17"},
      {"a -- b", "Ident(\"a\") DashDash Ident(\"b\")"},
      {"``", "Ident(\"\")"},
      {"`a b\nc`", "Ident(\"a b\\nc\")"},
      {"x `open", "error: unrecognized token @2..7"},
      {"$name $match $_x1", "Param(\"name\") Param(\"match\") Param(\"_x1\")"},
      {"$1", "error: unrecognized token @0..1"},
      {"$ x", "error: unrecognized token @0..1"},
      {"a $", "error: unrecognized token @2..3"},
      {"$`x`", "error: unrecognized token @0..1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text), c.want) << "text: " << c.text;
  }
}

TEST(Lexer, SpansCoverTokenBytes) {
  auto toks = lex("MATCH (n) RETURN n");
  ASSERT_TRUE(toks);
  std::vector<Span> want = {{0, 5}, {6, 7}, {7, 8}, {8, 9}, {10, 16}, {17, 18}};
  ASSERT_EQ(toks->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*toks)[i].second, want[i]) << i;

  // Strings span their quotes; a long-s keyword spans both of its bytes.
  toks =
      lex("\xC5\xBF"
          "et 'a\\nb'");
  ASSERT_TRUE(toks);
  EXPECT_EQ((*toks)[0].second, (Span{0, 4}));
  EXPECT_EQ((*toks)[1].second, (Span{5, 11}));
}

TEST(Lexer, FloatValuesRoundToNearestAndSaturate) {
  struct Case {
    std::string text;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"0.1", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", inf},  // past the halfway point to the next power
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"2e-324", 0.0},
      {"1" + std::string(400, '0') + ".0", inf},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"0." + std::string(400, '0') + "1e800", inf},
      {"1e99999999999999999999999", inf},
      {"1e-99999999999999999999999", 0.0},
      {"0.0e99999999999999999999999", 0.0},
  };
  for (const auto& c : cases) {
    auto toks = lex(c.text);
    ASSERT_TRUE(toks) << c.text;
    ASSERT_EQ(toks->size(), 1u) << c.text;
    const Token& t = (*toks)[0].first;
    ASSERT_EQ(t.kind, TokenKind::Float) << c.text;
    EXPECT_EQ(t.float_value, c.want) << c.text;
  }
}

TEST(Lexer, ParseIntBounds) {
  EXPECT_EQ(parse_int("0"), 0);
  EXPECT_EQ(parse_int("007"), 7);
  EXPECT_EQ(parse_int("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse_int("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_int("18446744073709551616"), std::nullopt);  // would wrap a u64 to 0
  EXPECT_EQ(parse_int("00000000000000000000000000042"), 42);
  EXPECT_EQ(parse_int(""), std::nullopt);
}

TEST(Lexer, UnescapeCarriesTheLiteralSpan) {
  const Span sp{3, 9};
  auto bad = unescape("a\\", sp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (LexError{LexError::Kind::InvalidEscape, sp}));
  EXPECT_EQ(unescape("plain", sp).value(), "plain");
}

TEST(Lexer, LineCol) {
  struct Case {
    std::string text;
    size_t offset;
    std::pair<uint32_t, uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"ab\ncd", 4, {2, 2}},     {"", 0, {1, 1}},
      {"\xC3\xA9 x", 3, {1, 3}},  // columns count characters
      {"a\r\nb", 2, {1, 3}},      // a carriage return is a column
      {"ab\ncd", 99, {2, 3}},     // past the end counts every character
      {"\xC3\xA9", 1, {1, 2}},    // a character whose first byte lies before the offset
  };
  for (const auto& c : cases) EXPECT_EQ(line_col(c.text, c.offset), c.want) << c.text;
}

TEST(Lexer, TokenRenderingEscapesPayloads) {
  EXPECT_EQ(Token::str("a\"b\\c\n\x01").display(), "Str(\"a\\\"b\\\\c\\n\\u{1}\")");
  EXPECT_EQ(Token::integer(5).display(), "Int(5)");
  EXPECT_EQ(Token(TokenKind::LParen).display(), "LParen");
  EXPECT_EQ(kind_name(TokenKind::Caret), "Caret");
  EXPECT_EQ(keyword_word(TokenKind::Union), "union");
  EXPECT_EQ(keyword_word(TokenKind::Ident), "");
}

TEST(Lexer, EveryKeywordLexesInBothCases) {
  for (int k = 0; k < kKeywordCount; ++k) {
    auto kind = static_cast<TokenKind>(k);
    std::string word(keyword_word(kind));
    std::string upper = word;
    for (auto& ch : upper) ch = static_cast<char>(ch - 32);
    for (const auto& w : {word, upper}) {
      auto toks = lex(w);
      ASSERT_TRUE(toks && toks->size() == 1u) << w;
      EXPECT_EQ((*toks)[0].first.kind, kind) << w;
    }
    // A keyword followed by an identifier character is an identifier.
    auto longer = lex(word + "_");
    ASSERT_TRUE(longer && longer->size() == 1u) << word;
    EXPECT_EQ((*longer)[0].first, Token::ident(word + "_"));
  }
}

TEST(Lexer, ArbitraryBytesNeverCrash) {
  // Every single byte and every pair of a few interesting bytes: a result or an error, and
  // error spans inside the text.
  const std::string interesting = std::string("\0\xC5\xBF\xFF'\"\\`$/*-<.1e", 15);
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  for (char a : interesting) {
    for (char b : interesting) inputs.push_back(std::string{a, b});
  }
  for (const auto& in : inputs) {
    auto toks = lex(in);
    if (!toks) {
      EXPECT_LE(toks.error().span.start, toks.error().span.end);
      EXPECT_LE(toks.error().span.end, in.size());
    }
  }
}

}  // namespace
}  // namespace kelvarin::cypher

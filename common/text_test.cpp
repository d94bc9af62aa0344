#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarin::common {
namespace {

using namespace std::string_literals;

TEST(Quoted, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Full", R"("Full")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"a\0\x01\x7f"s, R"("a\x00\x01\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},  // UTF-8 passes through
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

// The engine's form differs from `quote` only in NUL and the other control bytes.
TEST(Quoted, DebugQuoteWritesControlBytesAsCodePoints) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u{1}")"},
      {"\r\t", R"("\r\t")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x0f\x10\x1b\x7f", R"("\u{f}\u{10}\u{1b}\u{7f}")"},
      {"h\xc3\xa9 \xff", "\"h\xc3\xa9 \xff\""},  // bytes at and above 0x80 pass through
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

// Text from outside reaches the terminal only escaped: a control character, or a lone byte that
// a terminal could take for a C1 control (0x9b is CSI), cannot start a sequence; valid text
// stays byte for byte.
TEST(TerminalText, EscapeForTerminal) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain /srv/p C:\\dir \"q\" #x", "plain /srv/p C:\\dir \"q\" #x"},
      {"\u00e9 \u2014 \u65e5 \U0001f600 \u00a0\u2028",
       "\u00e9 \u2014 \u65e5 \U0001f600 \u00a0\u2028"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string_view("\0\x01\x1b]0;x\x07\x7f", 9), "\\u{0}\\u{1}\\u{1b}]0;x\\u{7}\\u{7f}"},
      // C1 controls written as UTF-8.
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f\xc2\xa0",
       "\\u{80}\\u{9b}2J\\u{9f}\u00a0"},
      // Bytes that are not valid UTF-8: lone C1-range bytes, a stray lead byte, a truncated
      // sequence, an overlong form, a surrogate, a code point above U+10FFFF.
      {"\x9b"
       "2J",
       "\\x{9b}2J"},
      {"a\x80\x9f\xffz", "a\\x{80}\\x{9f}\\x{ff}z"},
      {"\xc2", "\\x{c2}"},
      {"\xe2\x82", "\\x{e2}\\x{82}"},
      {"\xc0\x9b", "\\x{c0}\\x{9b}"},
      {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
      {"\xf4\x90\x80\x80", "\\x{f4}\\x{90}\\x{80}\\x{80}"},
      {"\xe2\x82\xac\xe2\x82", "\u20ac\\x{e2}\\x{82}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_for_terminal(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

// The quoted form for the terminal is `quote` with what `quote` lets through (C1 characters,
// bytes that are not UTF-8) escaped as well; the rest is `quote`'s own form.
TEST(TerminalText, QuoteForTerminal) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c \xc3\xa9", "\"a\\\"b\\\\c \xc3\xa9\""},
      {"\n\x1b[2J\x7f", R"("\n\x1b[2J\x7f")"},
      {"\xc2\x9b"
       "2J",
       R"("\u{9b}2J")"},
      {"\x9b"
       "2J\xff",
       R"("\x{9b}2J\x{ff}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_terminal(c.in), c.out) << c.out;
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // A truncated sequence is one replacement; the byte after it is looked at again.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "a"),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // above U+10FFFF
  EXPECT_EQ(utf8_lossy("\x80"), "\xEF\xBF\xBD");                  // stray continuation byte
}

TEST(Utf8, ValidTextAndEachWayOfBreakingIt) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xF4\x8F\xBF\xBF", true},                        // U+10FFFF
      {"\xC3", false},                                   // truncated
      {"\xC0\xAF", false},                               // overlong '/'
      {"\xE0\x80\xAF", false},                           // overlong, 3 bytes
      {"\xED\xA0\x80", false},                           // a surrogate
      {"\xF4\x90\x80\x80", false},                       // above U+10FFFF
      {"\x80", false},                                   // a stray continuation byte
      {"a\xE2\x82", false},                              // truncated at the end
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << debug_quote(c.bytes);

  // The same inside longer ASCII text, at every offset around the eight-byte steps.
  for (size_t at = 0; at <= 20; ++at) {
    for (const auto& c : cases) {
      std::string text(20, 'a');
      text.insert(at, c.bytes);
      // A truncated sequence stays invalid wherever it stands: the byte after it is ASCII.
      EXPECT_EQ(valid_utf8(text), c.valid) << at << " " << debug_quote(text);
    }
  }
}

TEST(Quoted, AppendsAfterExistingText) {
  std::string out = "name: ";
  append_quoted(out, "x");
  EXPECT_EQ(out, R"(name: "x")");
}

TEST(PlainDecimal, ShortestDigitsWithoutAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1e21, "1000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "0.{323 zeros}5"},
      {1e300, "1{300 zeros}"},
  };
  for (const auto& [v, want] : cases) {
    std::string w = want;
    if (auto z = w.find("{323 zeros}"); z != std::string::npos)
      w.replace(z, 11, std::string(323, '0'));
    if (auto z = w.find("{300 zeros}"); z != std::string::npos)
      w.replace(z, 11, std::string(300, '0'));
    EXPECT_EQ(plain_decimal(v), w) << want;
  }
}

}  // namespace
}  // namespace kelvarin::common

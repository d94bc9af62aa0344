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

TEST(Quoted, AppendsAfterExistingText) {
  std::string out = "name: ";
  append_quoted(out, "x");
  EXPECT_EQ(out, R"(name: "x")");
}

}  // namespace
}  // namespace kelvarin::common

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

TEST(Quoted, AppendsAfterExistingText) {
  std::string out = "name: ";
  append_quoted(out, "x");
  EXPECT_EQ(out, R"(name: "x")");
}

}  // namespace
}  // namespace kelvarin::common

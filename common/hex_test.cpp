/*
 * Checks encoding to lower case, decoding of either case and rejection of malformed text, with one
 * round trip over all 256 byte values.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace kelvarin::common {
namespace {

TEST(Hex, EncodesLowerCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017f80abff");
  // `Z` is no hex digit, so the escape stops at \x10 and the string is the bytes 0x10 0x5a.
  EXPECT_EQ(to_hex(std::string_view("\x10Z", 2)), "105a");
  EXPECT_EQ(to_hex(std::span<const uint8_t>()), "");
}

TEST(Hex, DecodesEitherCaseAndRoundTrips) {
  auto r = from_hex("00017F80aBfF");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff}));
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(from_hex(to_hex(all)), all);
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
}

TEST(Hex, RejectsMalformedText) {
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 0", "0x00", "zz", "1-"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kelvarin::common

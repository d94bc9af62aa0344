// The word-wise equality answers as the byte-wise one for every length and every place of a
// difference, including the last bytes the overlapping word reads.
#include "common/same_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarin::common {
namespace {

TEST(SameBytes, AnswersAsComparingEveryByte) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, '\0');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 23);
    const std::string same = a;
    EXPECT_TRUE(same_bytes(a, same)) << n;
    // One byte changed at every place, by a low and by a high bit.
    for (size_t i = 0; i < n; ++i) {
      for (const char flip : {'\x01', '\x80'}) {
        std::string b = a;
        b[i] = static_cast<char>(b[i] ^ flip);
        EXPECT_FALSE(same_bytes(a, b)) << n << " at " << i;
        EXPECT_FALSE(same_bytes(b, a)) << n << " at " << i;
      }
    }
    // Lengths differ: a prefix is not equal.
    if (n > 0) {
      EXPECT_FALSE(same_bytes(a, std::string_view(a).substr(0, n - 1))) << n;
    }
    // Views into a larger buffer read only their own bytes.
    const std::string padded = "x" + a + "y";
    EXPECT_TRUE(same_bytes(std::string_view(padded).substr(1, n), a)) << n;
  }
}

}  // namespace
}  // namespace kelvarin::common

#include "tulmdb/comparator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::tulmdb {
namespace {

std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

int sign(int c) { return (c > 0) - (c < 0); }

// Asserts that `keys`, listed in the expected order, are strictly increasing under `cmp` for every
// pair (not just neighbours).
void expect_order(const Comparator& cmp, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      SCOPED_TRACE(testing::Message() << cmp.debug() << " " << i << " vs " << j);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(sign(cmp.compare(keys[i], keys[j])), want);
    }
  }
}

TEST(ComparatorTest, NamesDebugFormsAndBytewiseFlag) {
  struct Case {
    std::string lookup;
    std::string name;
    std::string debug;
    bool bytewise;
  };
  const Case cases[] = {
      {"memcmp", "memcmp", "Bytewise", true},
      {"", "memcmp", "Bytewise", true},
      {"lexicographic", "lexicographic", "Lexicographic", true},
      {"uint64", "uint64", "Uint64Cmp", false},
      {"int64", "int64", "Int64Cmp", false},
      {"reverse", "reverse", "ReverseBytewise", false},
      {"case_insensitive", "case_insensitive", "CaseInsensitive", false},
  };
  for (const auto& c : cases) {
    auto cmp = comparator_by_name(c.lookup);
    ASSERT_NE(cmp, nullptr) << c.lookup;
    EXPECT_EQ(cmp->name(), c.name);
    EXPECT_EQ(cmp->debug(), c.debug);
    EXPECT_EQ(cmp->is_bytewise(), c.bytewise);
  }
  EXPECT_EQ(comparator_by_name("Memcmp"), nullptr);
  EXPECT_EQ(comparator_by_name("memcmp "), nullptr);
  EXPECT_NE(comparator_by_name("memcmp"), comparator_by_name("memcmp"));  // a new instance each
}

TEST(ComparatorTest, Orders) {
  expect_order(Bytewise(), {"", "ab", "abc", "b"});
  expect_order(Lexicographic(), {"", "ab", "abc", "b", "\xff"});
  expect_order(ReverseBytewise(), {"b", "abc", "ab", ""});
  expect_order(Uint64Cmp(), {be64(1), be64(0xFFFFFFFFFFFFFFFFULL)});
  expect_order(Int64Cmp(), {be64(static_cast<uint64_t>(INT64_MIN)), be64(static_cast<uint64_t>(-1)),
                            be64(0), be64(1), be64(INT64_MAX)});
  expect_order(Int64Cmp(), {"\x01", "\xff"});
  expect_order(CaseInsensitive(), {"_", "abc", "Abd", "Z"});
}

TEST(ComparatorTest, CaseInsensitiveFoldsAsciiCapitalsOnly) {
  CaseInsensitive ci;
  EXPECT_EQ(ci.compare("ABC", "abc"), 0);
  EXPECT_GT(ci.compare("Abd", "abc"), 0);
  EXPECT_NE(ci.compare("\xC4", "\xE4"), 0);
  EXPECT_LT(ci.compare("ab", "ABC"), 0);  // equal common part: the shorter first
  EXPECT_LT(ci.compare("_", "Z"), 0);     // Z is compared as z
  EXPECT_GT(Bytewise().compare("_", "Z"), 0);
}

TEST(ComparatorTest, MixedWidthPairsFollowBytewise) {
  // Uint64Cmp and Int64Cmp read numbers only when both keys are 8 bytes.
  std::string seven(7, '\xff');
  std::string nine = be64(1) + "x";
  EXPECT_LT(Uint64Cmp().compare(be64(5), seven), 0);
  EXPECT_GT(Uint64Cmp().compare(nine, be64(0)), 0);
  EXPECT_LT(Int64Cmp().compare(std::string(9, '\x01'), std::string(9, '\x02')), 0);
  EXPECT_LT(Int64Cmp().compare(be64(1), std::string(9, '\x80')), 0);
}

// Int64Cmp taken literally is cyclic on mixed widths: -1 < 1 as numbers, 1 < 80 00.. (9 bytes)
// bytewise, and 80 00.. < FF..FF (-1) bytewise. Ours places negative 8-byte keys just below the
// 8-byte zero, which keeps every 8-byte pair numeric and is a total order over all keys.
TEST(ComparatorTest, Int64IsATotalOrderOverMixedWidths) {
  Int64Cmp cmp;
  std::vector<std::string> keys = {
      "",
      std::string(1, '\0'),
      std::string(7, '\0'),
      std::string(9, '\0'),
      std::string(1, '\x01'),
      std::string(9, '\x80'),
      std::string(3, '\xff'),
      std::string(12, '\xff'),
      be64(0),
      be64(1),
      be64(0x7F00000000000000ULL),
      be64(static_cast<uint64_t>(-1)),
      be64(static_cast<uint64_t>(INT64_MIN)),
      be64(static_cast<uint64_t>(-300)),
      be64(0x0000000000000001ULL) + "\x00",
      "\x80",
      "\x7f\xff",
  };
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      ASSERT_EQ(sign(cmp.compare(a, b)), -sign(cmp.compare(b, a)));
      if (a != b) {
        ASSERT_NE(cmp.compare(a, b), 0);
      }
      for (const auto& c : keys) {
        if (cmp.compare(a, b) < 0 && cmp.compare(b, c) < 0) {
          ASSERT_LT(cmp.compare(a, c), 0) << "not transitive";
        }
      }
    }
  }
  // The literal cycle is broken here: -1 stays below 1, and also below the 9-byte key.
  EXPECT_LT(cmp.compare(be64(static_cast<uint64_t>(-1)), be64(1)), 0);
  EXPECT_LT(cmp.compare(be64(1), std::string(9, '\x80')), 0);
  EXPECT_LT(cmp.compare(be64(static_cast<uint64_t>(-1)), std::string(9, '\x80')), 0);
  // Where it lands: above the short all-zero keys, below the 8-byte zero and everything else.
  expect_order(cmp, {"", std::string(7, '\0'), be64(static_cast<uint64_t>(INT64_MIN)),
                     be64(static_cast<uint64_t>(-1)), be64(0), std::string(9, '\0'), "\x01"});
  // Pairs without a negative 8-byte key are untouched bytewise.
  EXPECT_EQ(sign(cmp.compare(be64(0x7F00000000000000ULL), "\x80")), -1);
  EXPECT_EQ(sign(cmp.compare(std::string(7, '\0'), be64(0))), -1);
}

// Bytewise order is computed eight bytes at a time; it must agree with unsigned byte order for
// keys that differ in any byte of a word or of the tail, that are prefixes of each other, and that
// hold bytes above 0x7F.
TEST(ComparatorTest, WordAtATimeBytewiseMatchesUnsignedByteOrder) {
  std::vector<std::string> keys = {""};
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 24, 31}) {
    const std::string base(len, 'k');
    keys.push_back(base);
    for (size_t at = 0; at < len; ++at) {
      for (char c : {'\x00', 'j', 'l', '\x7f', '\x80', '\xff'}) {
        std::string k = base;
        k[at] = c;
        keys.push_back(k);
      }
    }
  }
  auto reference = [](const std::string& a, const std::string& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  };
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      ASSERT_EQ(sign(bytewise_compare(a, b)), reference(a, b))
          << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
    }
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb

// Test helpers for wire-form tests: byte strings written as spaced hexadecimal, and golden checks
// through the canonical codec in both directions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "proto/canonical.h"

namespace kelvarin::proto::testutil {

// "0a 01 ff" -> bytes; blanks are ignored.
inline std::string unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (hi < 0) {
      hi = nibble(c);
    } else {
      out.push_back(static_cast<char>(hi * 16 + nibble(c)));
      hi = -1;
    }
  }
  EXPECT_LT(hi, 0) << "odd number of hex digits in " << text;
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Encodes m, compares with the expected bytes, decodes them back into a fresh message of the same
// type and requires the decoded value to re-encode to the same bytes.
template <typename M>
void expect_golden(const M& m, std::string_view expected_hex) {
  std::string want = unhex(expected_hex);
  std::string got = encode_canonical(m);
  EXPECT_EQ(hex(got), hex(want));
  EXPECT_EQ(canonical_size(m), want.size());
  M back;
  auto st = decode_canonical(want, &back);
  ASSERT_TRUE(st.has_value()) << st.error().display();
  EXPECT_EQ(hex(encode_canonical(back)), hex(want));
}

template <typename M>
M decode_ok(std::string_view expected_hex) {
  M m;
  auto st = decode_canonical(unhex(expected_hex), &m);
  EXPECT_TRUE(st.has_value()) << st.error().display();
  return m;
}

}  // namespace kelvarin::proto::testutil

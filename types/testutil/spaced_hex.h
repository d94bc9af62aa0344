// Test helper: byte strings written as spaced hexadecimal ("00 AF 63"), and back.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvarin::types::testutil {

// Spaces are skipped wherever they stand, even between the two digits of one byte, so "A F" and
// "af" both give 0xAF. Empty text gives an empty string.
inline std::string bytes_from_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::string out;
  // The high digit waiting for its partner, or -1 between bytes.
  int pending = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (pending < 0) {
      pending = digit(c);
    } else {
      out.push_back(static_cast<char>(pending * 16 + digit(c)));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift yields an index from 0 to 15: 0xAF gives 10 and 15, printed as
  // "AF".
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace kelvarin::types::testutil

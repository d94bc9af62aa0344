// Test helpers for golden bytes written as spaced hexadecimal: "0a 01 ff", two digits per byte,
// lower case when printed. Compare printed forms (`spaced_hex(got)` against a literal) so that a
// mismatch shows byte by byte.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvarin::common::testutil {

// "0a 01 ff" -> the three bytes. Blanks and line breaks between bytes are ignored, either letter
// case is read; a stray character or an odd number of digits throws, failing the test that wrote
// the literal.
inline std::string unhex(std::string_view text) {
  auto digit = [text](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit in \"" + std::string(text) + "\"");
  };
  std::string out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<char>(high << 4 | digit(c)));
      high = -1;
    }
  }
  if (high >= 0) {
    throw std::invalid_argument("odd number of hex digits in \"" + std::string(text) + "\"");
  }
  return out;
}

// The bytes as "0a 01 ff".
inline std::string spaced_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace kelvarin::common::testutil

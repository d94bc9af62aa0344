// Lower-case hexadecimal text of byte strings, and back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::common {

std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view bytes);

namespace hex_detail {
inline constexpr std::array<uint8_t, 256> kNibble = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace hex_detail

// The value of a hex digit of either case, or 0xff for any other byte: looked up, as parsers of
// many identifiers (a uuid per created row) call it for every digit.
inline uint8_t hex_nibble(char c) { return hex_detail::kNibble[static_cast<uint8_t>(c)]; }

// Accepts either letter case; absent on an odd length or a character that is not a hex digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace kelvarin::common

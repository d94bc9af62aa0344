/*
 * Converts bytes to lower-case hex and back, two digits a byte with the high half first; decoding
 * gives the whole result or nothing.
 */
#include "common/hex.h"

namespace kelvarin::common {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // Empty text has an even length and decodes to an empty vector, not to nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const uint8_t hi = hex_nibble(text[i]);
    const uint8_t lo = hex_nibble(text[i + 1]);
    // Two values up to 15 never OR to more than 15, so one test catches a bad digit in either
    // half.
    if ((hi | lo) > 15) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kelvarin::common

// Fixed-width integer coding for the store layer's keys and values: big-endian for everything in
// keys (so byte order is numeric order) and little-endian for the few counters kept as values.
//
// Every caller in storage/ and graph/ goes through these few functions, so moving them onto a
// shared byte-coding header later is a change in this one file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::storage::fixed {

inline void put_u16_be(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
inline void put_u32_be(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
inline void put_u64_be(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
inline void put_u32_le(std::string& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>(v >> s));
}
inline void put_u64_le(std::string& out, uint64_t v) {
  for (int s = 0; s < 64; s += 8) out.push_back(static_cast<char>(v >> s));
}

// The readers take a view that holds at least the integer's width at `at`; callers check lengths.
inline uint16_t get_u16_be(std::string_view b, size_t at = 0) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}
inline uint32_t get_u32_be(std::string_view b, size_t at = 0) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
inline uint64_t get_u64_be(std::string_view b, size_t at = 0) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
inline uint32_t get_u32_le(std::string_view b, size_t at = 0) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
inline uint64_t get_u64_le(std::string_view b, size_t at = 0) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace kelvarin::storage::fixed

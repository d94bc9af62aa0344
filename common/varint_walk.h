// Varints read in place by walkers of encoded bytes (table entries, stored records), inline, by
// the rules of decode_varint64: at most ten bytes, nothing beyond 64 bits.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvarin::common {

// One varint of two bytes or more at `p` (before `end`). On success `p` moves past it; on failure
// it stays. Wide numbers (times, sequence numbers) take up to eight bytes: with eight bytes left
// they are read at once, the terminating byte found by its clear top bit and the seven-bit groups
// packed down in three steps, instead of a loop whose every step waits on the one before. Longer
// ones, and numbers near the end, take the loop.
[[gnu::always_inline]] inline bool walk_wide_varint(const uint8_t*& p, const uint8_t* end,
                                                    uint64_t& v) {
  if (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t stops = ~w & 0x8080808080808080ULL;
    if (stops != 0) {
      const int bits = std::countr_zero(stops) + 1;  // through the terminating byte's top bit
      uint64_t x = (bits == 64 ? w : w & ((uint64_t{1} << bits) - 1)) & 0x7F7F7F7F7F7F7F7FULL;
      x = ((x & 0x7F007F007F007F00ULL) >> 1) | (x & 0x007F007F007F007FULL);
      x = ((x & 0x3FFF00003FFF0000ULL) >> 2) | (x & 0x00003FFF00003FFFULL);
      x = ((x & 0x0FFFFFFF00000000ULL) >> 4) | (x & 0x000000000FFFFFFFULL);
      v = x;
      p += bits / 8;
      return true;
    }
  }
  const int left = end - p < 10 ? static_cast<int>(end - p) : 10;
  uint64_t r = 0;
  for (int i = 0; i < left; ++i) {
    const uint8_t b = p[i];
    if (i == 9 && (b & 0xFE) != 0) return false;
    r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      v = r;
      p += i + 1;
      return true;
    }
  }
  return false;
}

// A varint read by `walk_wide_varint` and where it ends; `next` is null when the bytes hold none.
struct WideVarint {
  const uint8_t* next;
  uint64_t value;
};

// `walk_wide_varint` as a call whose answer comes back in registers: a walker that handed the
// address of its position to a call would keep that position in memory through all its fields.
[[gnu::noinline]] inline WideVarint read_wide_varint(const uint8_t* p, const uint8_t* end) {
  uint64_t v = 0;
  if (!walk_wide_varint(p, end, v)) return {nullptr, 0};
  return {p, v};
}

// One varint at `p` (before `end`); most keys and lengths take one byte, read without more.
[[gnu::always_inline]] inline bool walk_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  if (p < end && *p < 0x80) {
    v = *p++;
    return true;
  }
  return walk_wide_varint(p, end, v);
}

}  // namespace kelvarin::common

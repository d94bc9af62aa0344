// CRC-32 (IEEE 802.3, as zlib computes it) and the FNV-1a variants the stores use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvarin::common {

// zlib's crc32; `seed` continues an earlier crc (0 to start).
uint32_t crc32(std::span<const uint8_t> data, uint32_t seed = 0);
uint32_t crc32(std::string_view data, uint32_t seed = 0);

inline constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;
// The standard 64-bit FNV offset basis.
inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
// The engine's own starting value (column-family ids, filter hashes).
inline constexpr uint64_t kFnv64EngineOffset = 0x14650fb0739d0383ULL;

// 64-bit FNV-1a over `data` starting from `basis`.
constexpr uint64_t fnv1a64(std::string_view data, uint64_t basis = kFnv64Offset) {
  uint64_t h = basis;
  for (unsigned char c : data) {
    h ^= c;
    h *= kFnv64Prime;
  }
  return h;
}
inline uint64_t fnv1a64(std::span<const uint8_t> data, uint64_t basis = kFnv64Offset) {
  return fnv1a64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), basis);
}

}  // namespace kelvarin::common

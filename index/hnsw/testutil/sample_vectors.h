// The uuids and vectors the vector index's tests and benchmarks make from numbers: no store and no
// test framework, so that a benchmark can draw the same ones.
#pragma once

#include <cstdint>
#include <vector>

#include "types/uuid16.h"

namespace kelvarin::index::hnsw::testing {

inline types::Uuid16 uid(uint32_t n) {
  types::Uuid16::Bytes b{};
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return types::Uuid16(b);
}

// The number `uid` made the uuid from.
inline uint32_t number_of(const types::Uuid16& u) {
  const auto& b = u.bytes();
  return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15];
}

// A vector of `dim` components drawn from the seed.
inline std::vector<float> vec_of(uint64_t seed, uint32_t dim) {
  std::vector<float> v(dim);
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& x : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    x = static_cast<float>(static_cast<int64_t>(s % 2001) - 1000) / 1000.0f;
  }
  return v;
}

}  // namespace kelvarin::index::hnsw::testing

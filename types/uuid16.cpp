#include "types/uuid16.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace kelvarin::types {

Uuid16::Uuid16(std::span<const uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

namespace {

// A bijective 64-bit finalizer: every input bit affects every output bit.
uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

size_t Uuid16::hash() const {
  // Identifiers are mostly random, but derived or hand-made ones need not be: both halves go
  // through a bijective mix, so ids differing only within one half never collide.
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, bytes_.data(), 8);
  std::memcpy(&lo, bytes_.data() + 8, 8);
  return static_cast<size_t>(mix64(hi ^ mix64(lo + 0x9e3779b97f4a7c15ULL)));
}

std::string Uuid16::display() const { return fmt::format("Uuid16([{}])", fmt::join(bytes_, ", ")); }

std::ostream& operator<<(std::ostream& os, const Uuid16& u) { return os << u.display(); }

}  // namespace kelvarin::types

// `Uuid16`: the 16-byte identifier of nodes, edges, episodes and the other stored objects.
//
// Any bit pattern is a valid identifier: this type neither checks nor sets version or variant
// bits. Equality and hashing cover the 16 bytes; the order is lexicographic over the bytes with
// byte 0 most significant, so an ordered map keyed by Uuid16 walks ids in their byte order.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>

#include "common/display_formatter.h"

namespace kelvarin::types {

class Uuid16 {
 public:
  static constexpr size_t kSize = 16;
  using Bytes = std::array<uint8_t, kSize>;

  // All sixteen bytes zero.
  constexpr Uuid16() = default;
  constexpr explicit Uuid16(const Bytes& bytes) : bytes_(bytes) {}
  explicit Uuid16(std::span<const uint8_t, kSize> bytes);

  constexpr const Bytes& bytes() const { return bytes_; }
  std::span<const uint8_t, kSize> span() const { return bytes_; }

  friend constexpr bool operator==(const Uuid16&, const Uuid16&) = default;
  // std::array compares its uint8_t elements lexicographically, byte 0 first.
  friend constexpr std::strong_ordering operator<=>(const Uuid16&, const Uuid16&) = default;

  size_t hash() const;
  template <typename H>
  friend H AbslHashValue(H h, const Uuid16& u) {
    return H::combine_contiguous(std::move(h), u.bytes_.data(), u.bytes_.size());
  }

  // Diagnostic text only: Uuid16([0, 1, ..., 15]), the bytes in decimal.
  std::string display() const;

 private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& os, const Uuid16& u);

}  // namespace kelvarin::types

template <>
struct std::hash<kelvarin::types::Uuid16> {
  size_t operator()(const kelvarin::types::Uuid16& u) const noexcept { return u.hash(); }
};

KELVARIN_DISPLAY_FORMATTER(kelvarin::types::Uuid16);

// Unsigned base-128 varints (least significant group first, high bit set on every byte but the
// last, at most ten bytes) and zigzag mapping of signed integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelvarin::common {

inline constexpr size_t kMaxVarint64Len = 10;

// Appends the varint form of v to out.
void put_varint64(std::string& out, uint64_t v);

// Writes the varint form of v to buf (at least kMaxVarint64Len bytes) and returns its length.
size_t encode_varint64(uint8_t* buf, uint64_t v);

// Number of bytes of the varint form of v.
size_t varint64_len(uint64_t v);

struct VarintRead {
  uint64_t value;
  size_t len;  // bytes consumed
};

// Decodes a varint from the front of in. Fails (nullopt) when the input ends inside the varint,
// when it is longer than ten bytes, or when the tenth byte carries bits beyond 64.
std::optional<VarintRead> decode_varint64(std::span<const uint8_t> in);

// Decodes from the front of *in and advances it on success; leaves it untouched on failure.
std::optional<uint64_t> get_varint64(std::span<const uint8_t>* in);

constexpr uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

}  // namespace kelvarin::common

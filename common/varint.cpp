/*
 * Encoding peels seven bits at a time off the low end; decoding shifts each group back into place.
 */
#include "common/varint.h"

namespace kelvarin::common {

size_t encode_varint64(uint8_t* buf, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    // The cast drops all but the low eight bits: 300 writes 0xAC, then 300 >> 7 = 2 ends it.
    buf[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  return n;
}

void put_varint64(std::string& out, uint64_t v) {
  uint8_t buf[kMaxVarint64Len];
  size_t n = encode_varint64(buf, v);
  out.append(reinterpret_cast<const char*>(buf), n);
}

size_t varint64_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::optional<VarintRead> decode_varint64(std::span<const uint8_t> in) {
  uint64_t result = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarint64Len; ++i) {
    uint8_t b = in[i];
    // Nine bytes fill bits 0 to 62, leaving the tenth only bit 63, so 0x02 or a continuation bit
    // fails.
    if (i == 9 && (b & 0xFE) != 0) return std::nullopt;  // bits beyond 64, or an 11th byte
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return VarintRead{result, i + 1};
  }
  return std::nullopt;
}

std::optional<uint64_t> get_varint64(std::span<const uint8_t>* in) {
  auto r = decode_varint64(*in);
  if (!r) return std::nullopt;
  *in = in->subspan(r->len);
  return r->value;
}

}  // namespace kelvarin::common

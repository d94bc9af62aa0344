// Fixed-width integers in little- and big-endian byte order, appended to a string, read from or
// written to raw bytes, and a bounds-checked reader over a byte string.
//
// The loads and stores go through memcpy and a byte swap only where the CPU's order differs from
// the wanted one, so on the usual little-endian machine a little-endian load is one move and a
// big-endian load one move plus a bswap. Everything is inline: comparators and the skip map call
// these on every step of a search.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/varint.h"

namespace kelvarin::common {

namespace coding_detail {

template <std::unsigned_integral T>
constexpr T to_order(T v, std::endian order) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    return order == std::endian::native ? v : std::byteswap(v);
  }
}

template <std::unsigned_integral T, std::endian Order>
inline T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return to_order(v, Order);
}

template <std::unsigned_integral T, std::endian Order>
inline void store(void* p, T v) {
  v = to_order(v, Order);
  std::memcpy(p, &v, sizeof v);
}

template <std::unsigned_integral T, std::endian Order>
inline void put(std::string& out, T v) {
  char b[sizeof(T)];
  store<T, Order>(b, v);
  out.append(b, sizeof b);
}

}  // namespace coding_detail

// --- little-endian ---------------------------------------------------------------------------

inline void put_le16(std::string& out, uint16_t v) {
  coding_detail::put<uint16_t, std::endian::little>(out, v);
}
inline void put_le32(std::string& out, uint32_t v) {
  coding_detail::put<uint32_t, std::endian::little>(out, v);
}
inline void put_le64(std::string& out, uint64_t v) {
  coding_detail::put<uint64_t, std::endian::little>(out, v);
}

// `p` points at (at least) the value's width of readable bytes; no alignment is needed.
inline uint16_t get_le16(const void* p) {
  return coding_detail::load<uint16_t, std::endian::little>(p);
}
inline uint32_t get_le32(const void* p) {
  return coding_detail::load<uint32_t, std::endian::little>(p);
}
inline uint64_t get_le64(const void* p) {
  return coding_detail::load<uint64_t, std::endian::little>(p);
}

inline void store_le16(void* p, uint16_t v) {
  coding_detail::store<uint16_t, std::endian::little>(p, v);
}
inline void store_le32(void* p, uint32_t v) {
  coding_detail::store<uint32_t, std::endian::little>(p, v);
}
inline void store_le64(void* p, uint64_t v) {
  coding_detail::store<uint64_t, std::endian::little>(p, v);
}

// --- big-endian (byte order is numeric order) ------------------------------------------------

inline void put_be16(std::string& out, uint16_t v) {
  coding_detail::put<uint16_t, std::endian::big>(out, v);
}
inline void put_be32(std::string& out, uint32_t v) {
  coding_detail::put<uint32_t, std::endian::big>(out, v);
}
inline void put_be64(std::string& out, uint64_t v) {
  coding_detail::put<uint64_t, std::endian::big>(out, v);
}

inline uint16_t get_be16(const void* p) {
  return coding_detail::load<uint16_t, std::endian::big>(p);
}
inline uint32_t get_be32(const void* p) {
  return coding_detail::load<uint32_t, std::endian::big>(p);
}
inline uint64_t get_be64(const void* p) {
  return coding_detail::load<uint64_t, std::endian::big>(p);
}

inline void store_be16(void* p, uint16_t v) {
  coding_detail::store<uint16_t, std::endian::big>(p, v);
}
inline void store_be32(void* p, uint32_t v) {
  coding_detail::store<uint32_t, std::endian::big>(p, v);
}
inline void store_be64(void* p, uint64_t v) {
  coding_detail::store<uint64_t, std::endian::big>(p, v);
}

// The same reads at byte `at` of a view; the caller has checked that the view holds the whole
// integer there (keys of a fixed layout whose length was checked once).
inline uint16_t get_be16(std::string_view b, size_t at = 0) { return get_be16(b.data() + at); }
inline uint32_t get_be32(std::string_view b, size_t at = 0) { return get_be32(b.data() + at); }
inline uint64_t get_be64(std::string_view b, size_t at = 0) { return get_be64(b.data() + at); }

// The 8 bytes of `b` from `from` on as a big-endian number, zero-padded past its end: ordering
// keys by these words orders them as their bytes do, up to ties.
inline uint64_t get_be64_padded(std::string_view b, size_t from) {
  if (b.size() >= from + 8) return get_be64(b.data() + from);
  if (from >= b.size()) return 0;
  if (b.size() >= 8) {
    // The last eight bytes, moved up past those before `from`: one load, not a loop over eight
    // bytes.
    return get_be64(b.data() + b.size() - 8) << (8 * (from + 8 - b.size()));
  }
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) {
    w = (w << 8) | (from + i < b.size() ? static_cast<uint8_t>(b[from + i]) : 0u);
  }
  return w;
}
inline uint32_t get_le32(std::string_view b, size_t at = 0) { return get_le32(b.data() + at); }
inline uint64_t get_le64(std::string_view b, size_t at = 0) { return get_le64(b.data() + at); }

// --- bounds-checked reading ------------------------------------------------------------------

// A cursor over borrowed bytes. Every read takes a whole field and advances past it, or takes
// nothing and returns none when the bytes are not all there (or a varint is malformed); it never
// reads past the end.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : b_(bytes) {}
  explicit ByteReader(std::span<const uint8_t> bytes)
      : b_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  // The reader borrows its bytes: a temporary string would be gone before the first read.
  explicit ByteReader(std::string&&) = delete;

  size_t remaining() const { return b_.size() - pos_; }
  bool empty() const { return pos_ == b_.size(); }
  // Bytes taken so far.
  size_t position() const { return pos_; }
  std::string_view rest() const { return b_.substr(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return static_cast<uint8_t>(b_[pos_++]);
  }
  std::optional<uint16_t> le16() { return fixed<uint16_t, std::endian::little>(); }
  std::optional<uint32_t> le32() { return fixed<uint32_t, std::endian::little>(); }
  std::optional<uint64_t> le64() { return fixed<uint64_t, std::endian::little>(); }
  std::optional<uint16_t> be16() { return fixed<uint16_t, std::endian::big>(); }
  std::optional<uint32_t> be32() { return fixed<uint32_t, std::endian::big>(); }
  std::optional<uint64_t> be64() { return fixed<uint64_t, std::endian::big>(); }

  // An unsigned varint as common/varint.h reads it.
  std::optional<uint64_t> varint() {
    auto r = decode_varint64({reinterpret_cast<const uint8_t*>(b_.data()) + pos_, remaining()});
    if (!r) return std::nullopt;
    pos_ += r->len;
    return r->value;
  }

  // The next n bytes.
  std::optional<std::string_view> bytes(uint64_t n) {
    if (n > remaining()) return std::nullopt;
    std::string_view v = b_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return v;
  }

  // A varint length, then that many bytes; nothing is taken when either is missing.
  std::optional<std::string_view> length_prefixed() {
    const size_t save = pos_;
    auto n = varint();
    if (n) {
      if (auto v = bytes(*n)) return v;
    }
    pos_ = save;
    return std::nullopt;
  }

  bool skip(uint64_t n) { return bytes(n).has_value(); }

 private:
  template <std::unsigned_integral T, std::endian Order>
  std::optional<T> fixed() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = coding_detail::load<T, Order>(b_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace kelvarin::common

// Content identifiers: CIDs (version 0 and 1) over multihashes, their canonical binary form and
// their text form in multibase.
//
// A CID names content by a hash of it. Version 1 is the binary string varint(1), varint(content
// codec), multihash, where a multihash is varint(hash code), varint(digest length), digest; its
// canonical text is the multibase prefix 'b' followed by the lower-case RFC 4648 base32 of those
// bytes without padding. Version 0 is a bare 34-byte SHA-256 multihash (0x12 0x20 and 32 bytes),
// written in base58btc without a prefix ("Qm...").
//
// Parsing is strict: every varint must be minimal and at most nine bytes (63 bits), the multihash
// length must cover the rest exactly, base32 may carry no padding and no stray trailing bits, and
// base58 no character outside its alphabet. Text in another multibase that this layer reads
// ('B' upper-case base32, 'z' base58btc, 'f'/'F' base16) parses, so that a caller can tell a valid
// but non-canonical text from an invalid one by comparing it with `to_text()`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvarin::common {

// Multicodec codes in use.
inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecDagPb = 0x70;
inline constexpr uint64_t kCodecDagCbor = 0x71;
inline constexpr uint64_t kHashSha2_256 = 0x12;
inline constexpr uint64_t kHashBlake3 = 0x1e;

// The longest digest a multihash may carry here; longer ones are refused as implausible.
inline constexpr size_t kMaxMultihashDigest = 128;

struct Cid {
  uint64_t version = 1;
  uint64_t codec = kCodecRaw;
  uint64_t hash_code = kHashBlake3;
  std::string digest;

  // A version-1 CID; a version-0 one is (0, dag-pb, sha2-256, 32-byte digest).
  static Cid v1(uint64_t codec, uint64_t hash_code, std::string digest);

  // The canonical binary form.
  std::string to_bytes() const;
  // The canonical text form: base58btc for version 0, 'b' + base32 for version 1.
  std::string to_text() const;

  friend bool operator==(const Cid&, const Cid&) = default;
};

// Why a CID did not parse; `display()` is a short text for diagnostics.
struct CidError {
  std::string text;
  const std::string& display() const { return text; }
};

std::expected<Cid, CidError> parse_cid_bytes(std::string_view bytes);
std::expected<Cid, CidError> parse_cid_text(std::string_view text);

// RFC 4648 base32 without padding, lower-case (or upper-case) alphabet.
std::string base32_encode(std::string_view bytes, bool upper = false);
// Accepts only the one letter case asked for, no padding, and trailing bits that are zero.
std::expected<std::string, CidError> base32_decode(std::string_view text, bool upper = false);

// The Bitcoin base58 alphabet; leading zero bytes become leading '1's.
std::string base58btc_encode(std::string_view bytes);
std::expected<std::string, CidError> base58btc_decode(std::string_view text);

}  // namespace kelvarin::common

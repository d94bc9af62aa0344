/*
 * Converts CIDs between their fields, their binary form and their text. Parsing text picks a
 * decoder from the first character, or from the bare version-0 shape, and passes the decoded bytes
 * to the binary parser, so the checks on the fields live in one place. Writing goes the other way,
 * from fields to bytes to text. Version 0 has no version or codec in its bytes, so it is
 * recognised by its shape before any varint is read. Errors travel back as CidError values through
 * std::expected.
 */
#include "common/cid.h"

#include <array>
#include <vector>

namespace kelvarin::common {

namespace {

// A character's position is its value: 'a' is 0, 'z' is 25, '2' is 26 and '7' is 31.
constexpr std::string_view kB32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Multiformats varints are unsigned LEB128 capped at nine bytes (63 bits), and minimal.
constexpr size_t kMaxCidVarintLen = 9;

// The longest CID that parses: version 1 (one byte), codec and hash code of nine bytes each, a
// digest length of two bytes and the longest digest. Its widest text (base16) takes two characters
// a byte after the prefix; any longer text is refused unread, since base58 decoding takes time
// quadratic in the length and the text may come from a client.
constexpr size_t kMaxCidBytes = 1 + 2 * kMaxCidVarintLen + 2 + kMaxMultihashDigest;
constexpr size_t kMaxCidTextLen = 1 + 2 * kMaxCidBytes;

// std::unexpected converts to an expected of whatever value type the caller returns, so one helper
// serves all the parsers.
std::unexpected<CidError> fail(std::string text) {
  return std::unexpected(CidError{std::move(text)});
}

// Writes seven bits at a time, lowest first, with the top bit set on all but the last byte: 300
// becomes 0xAC 0x02.
void put_uvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads one minimal varint from the front of `in` and advances it.
std::expected<uint64_t, CidError> get_uvarint(std::string_view& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < kMaxCidVarintLen; ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    // The shift is at most 56, for the ninth byte, so no bit falls off the top. 0xAC 0x02 gives
    // 0x2c + (2 << 7) = 300.
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero after at least one byte means a longer-than-needed encoding.
      if (b == 0 && i > 0) return fail("varint is not minimal");
      // `in` moves only on success; after an error it still points at the start of the varint.
      in.remove_prefix(i + 1);
      return v;
    }
  }
  // Reached when no byte ended the varint. Fewer than nine bytes means the input ran out, which
  // includes empty input.
  return fail(in.size() < kMaxCidVarintLen ? "truncated varint" : "varint exceeds nine bytes");
}

int b32_value(char c, bool upper) {
  const std::string_view alphabet = upper ? kB32Upper : kB32Lower;
  const size_t p = alphabet.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// `upper` selects one letter case and the other is refused, so mixed-case text fails; digits
// belong to both.
std::expected<std::string, CidError> hex_decode(std::string_view text, bool upper) {
  if (text.size() % 2 != 0) return fail("base16 text of odd length");
  std::string out;
  out.reserve(text.size() / 2);
  auto nibble = [upper](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("character outside the base16 alphabet");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// 34 bytes are the hash code 0x12, the length 0x20 (32) and a 32-byte digest. The size is tested
// first, so shorter input is never indexed.
bool is_v0_multihash(std::string_view bytes) {
  return bytes.size() == 34 && static_cast<uint8_t>(bytes[0]) == 0x12 &&
         static_cast<uint8_t>(bytes[1]) == 0x20;
}

}  // namespace

Cid Cid::v1(uint64_t codec, uint64_t hash_code, std::string digest) {
  return Cid{1, codec, hash_code, std::move(digest)};
}

std::string Cid::to_bytes() const {
  std::string out;
  // Version 0 is the bare multihash; writing a version or codec here would make it unrecognisable
  // to is_v0_multihash.
  if (version == 0) {
    put_uvarint(out, hash_code);
    put_uvarint(out, digest.size());
    out += digest;
    return out;
  }
  put_uvarint(out, version);
  put_uvarint(out, codec);
  put_uvarint(out, hash_code);
  put_uvarint(out, digest.size());
  out += digest;
  return out;
}

std::string Cid::to_text() const {
  if (version == 0) return base58btc_encode(to_bytes());
  // The leading "b" tells parse_cid_text to use lower-case base32.
  return "b" + base32_encode(to_bytes());
}

std::expected<Cid, CidError> parse_cid_bytes(std::string_view bytes) {
  // Must come before the varints: the first byte, 0x12, would otherwise be read as version 18 and
  // refused.
  if (is_v0_multihash(bytes)) {
    // The codec is not in the bytes, so it is filled in; substr(2) skips the hash code and the
    // length.
    return Cid{0, kCodecDagPb, kHashSha2_256, std::string(bytes.substr(2))};
  }
  std::string_view in = bytes;
  auto version = get_uvarint(in);
  if (!version) return std::unexpected(version.error());
  if (*version != 1) return fail("unsupported CID version");
  auto codec = get_uvarint(in);
  if (!codec) return std::unexpected(codec.error());
  auto hash = get_uvarint(in);
  if (!hash) return std::unexpected(hash.error());
  auto len = get_uvarint(in);
  if (!len) return std::unexpected(len.error());
  if (*len > kMaxMultihashDigest) return fail("multihash digest too long");
  // `in` now holds only what follows the four varints. The match must be exact, so both a short
  // digest and trailing bytes are refused.
  if (in.size() != *len) return fail("multihash length does not match its digest");
  return Cid{1, *codec, *hash, std::string(in)};
}

std::expected<Cid, CidError> parse_cid_text(std::string_view text) {
  if (text.empty()) return fail("empty CID text");
  if (text.size() > kMaxCidTextLen) return fail("CID text too long");
  // A version-0 CID is 46 base58 characters beginning "Qm", with no multibase prefix.
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto raw = base58btc_decode(text);
    if (!raw) return std::unexpected(raw.error());
    // Without this test, decoded bytes of another shape would go on to be read as version 1.
    if (!is_v0_multihash(*raw)) return fail("version-0 CID is not a SHA-256 multihash");
    return parse_cid_bytes(*raw);
  }
  // A prefix with nothing after it gives an empty body, which decodes to no bytes and then fails
  // as a truncated varint.
  const std::string_view body = text.substr(1);
  // Starts out as the error, so an unknown prefix needs no work in the default case.
  std::expected<std::string, CidError> raw = fail("unsupported multibase prefix");
  switch (text[0]) {
    case 'b':
      raw = base32_decode(body, false);
      break;
    case 'B':
      raw = base32_decode(body, true);
      break;
    case 'z':
      raw = base58btc_decode(body);
      break;
    case 'f':
      raw = hex_decode(body, false);
      break;
    case 'F':
      raw = hex_decode(body, true);
      break;
    default:
      break;
  }
  if (!raw) return std::unexpected(raw.error());
  // Version 0 exists only in its bare base58 form; inside a multibase it is refused.
  if (is_v0_multihash(*raw)) return fail("version-0 CID inside a multibase");
  return parse_cid_bytes(*raw);
}

std::string base32_encode(std::string_view bytes, bool upper) {
  const std::string_view alphabet = upper ? kB32Upper : kB32Lower;
  std::string out;
  // The bit count divided by 5, rounded up: one byte needs (8 + 4) / 5 = 2 characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // Old bits may shift out of the top of acc; at most 12, four left over and eight new, are
    // still needed.
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 0x1f]);
    }
  }
  // Fills the last character with zero bits and adds no '=' padding: the byte 0x66 gives 01100 and
  // 110(00), "my".
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 0x1f]);
  return out;
}

std::expected<std::string, CidError> base32_decode(std::string_view text, bool upper) {
  // Lengths 1, 3 and 6 modulo 8 cannot end a whole byte.
  const size_t rem = text.size() % 8;
  // Three characters hold 15 bits, one byte and 7 to spare, so the last character would carry
  // nothing.
  if (rem == 1 || rem == 3 || rem == 6) return fail("base32 text of impossible length");
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b32_value(c, upper);
    if (v < 0) return fail("character outside the base32 alphabet");
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // One test is enough, without a loop: at most 7 bits wait and 5 arrive, which never makes two
    // bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Keeps one spelling per value: "my" and "mz" would otherwise both decode to 0x66, and "mz"
  // leaves the bits 01.
  if ((acc & ((1u << bits) - 1)) != 0) return fail("base32 text has nonzero trailing bits");
  return out;
}

std::string base58btc_encode(std::string_view bytes) {
  // Leading zero bytes vanish in a number, so they are counted here and written as one '1' each.
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  // Each step multiplies the number by 256 and adds a byte. For 0x01 0x00 the digits go from [1]
  // to [24, 4], since 256 = 4 * 58 + 24, and the text is "5R".
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<uint8_t>(bytes[i]);
    for (uint8_t& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

std::expected<std::string, CidError> base58btc_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Base-256 bytes, least significant first.
  std::vector<uint8_t> bytes;
  // The reverse, multiplying by 58 and adding a digit: "5R" gives 4, then 4 * 58 + 24 = 256,
  // stored as [0, 1].
  for (size_t i = ones; i < text.size(); ++i) {
    const size_t p = kB58.find(text[i]);
    if (p == std::string_view::npos) return fail("character outside the base58 alphabet");
    uint32_t carry = static_cast<uint32_t>(p);
    for (uint8_t& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Each leading '1' gives back one zero byte, so the length survives a round trip.
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

}  // namespace kelvarin::common

/*
 * Checks the fixed-width integer helpers in both byte orders, the zero-padded big-endian word, and
 * the `ByteReader` cursor. The integer tests compare against written-out bytes or a word built
 * byte by byte, so they hold whatever the CPU's own order is. The reader is first walked through
 * one buffer holding a run of different fields, then given truncated or malformed fields, each of
 * which must leave it where it stood.
 */
#include "common/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/testutil/hex.h"

namespace kelvarin::common {
namespace {

using testutil::spaced_hex;
using testutil::unhex;

TEST(Coding, FixedWidthByteOrders) {
  struct Case {
    uint64_t v;
    int width;
    const char* le;
    const char* be;
  };
  const Case cases[] = {
      {0x0102, 2, "02 01", "01 02"},
      {0xFFFE, 2, "fe ff", "ff fe"},
      {0x01020304, 4, "04 03 02 01", "01 02 03 04"},
      {0x80000000, 4, "00 00 00 80", "80 00 00 00"},
      {0x0102030405060708, 8, "08 07 06 05 04 03 02 01", "01 02 03 04 05 06 07 08"},
      {0xFF00000000000001, 8, "01 00 00 00 00 00 00 ff", "ff 00 00 00 00 00 00 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.le);
    std::string le, be;
    // `store_*` writes only the value's own width, so just the first `c.width` bytes are compared.
    char raw_le[8] = {}, raw_be[8] = {};
    uint64_t got_le = 0, got_be = 0;
    switch (c.width) {
      case 2:
        put_le16(le, static_cast<uint16_t>(c.v));
        put_be16(be, static_cast<uint16_t>(c.v));
        store_le16(raw_le, static_cast<uint16_t>(c.v));
        store_be16(raw_be, static_cast<uint16_t>(c.v));
        got_le = get_le16(le.data());
        got_be = get_be16(be.data());
        break;
      case 4:
        put_le32(le, static_cast<uint32_t>(c.v));
        put_be32(be, static_cast<uint32_t>(c.v));
        store_le32(raw_le, static_cast<uint32_t>(c.v));
        store_be32(raw_be, static_cast<uint32_t>(c.v));
        got_le = get_le32(le.data());
        got_be = get_be32(be.data());
        break;
      default:
        put_le64(le, c.v);
        put_be64(be, c.v);
        store_le64(raw_le, c.v);
        store_be64(raw_be, c.v);
        got_le = get_le64(le.data());
        got_be = get_be64(be.data());
        break;
    }
    // These four checks pin the byte order itself. The two reads after them take back what `put_*`
    // wrote, and would still pass if writing and reading were reversed alike.
    EXPECT_EQ(spaced_hex(le), c.le);
    EXPECT_EQ(spaced_hex(be), c.be);
    EXPECT_EQ(spaced_hex(std::string(raw_le, c.width)), c.le);
    EXPECT_EQ(spaced_hex(std::string(raw_be, c.width)), c.be);
    EXPECT_EQ(got_le, c.v);
    EXPECT_EQ(got_be, c.v);
  }
}

TEST(Coding, PaddedBigEndianWordsOrderAsTheBytes) {
  // Each word against the one built byte by byte, for keys that hold the whole word, end inside
  // it (long and short keys take different loads), or end before it.
  const std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  for (size_t len = 0; len <= bytes.size(); ++len) {
    const std::string_view key(bytes.data(), len);
    // Running to `len + 1` covers a start at the end and one past it, where the word is 0. With
    // length 12 and `from` 6, the function loads the last eight bytes, 05 to 0c, and shifts them
    // up by 8 * (6 + 8 - 12) = 16 bits, giving 07 to 0c and two zero bytes. Keys under eight bytes
    // cannot use that load and go through the byte loop.
    for (size_t from = 0; from <= len + 1; ++from) {
      uint64_t want = 0;
      for (size_t i = 0; i < 8; ++i) {
        want = (want << 8) | (from + i < len ? static_cast<uint8_t>(key[from + i]) : 0u);
      }
      EXPECT_EQ(get_be64_padded(key, from), want) << "length " << len << ", from " << from;
    }
  }
  // A key and the same key with zero bytes appended tie; a greater byte orders the word after.
  EXPECT_EQ(get_be64_padded("ab", 0), get_be64_padded(std::string_view("ab\0", 3), 0));
  EXPECT_LT(get_be64_padded("abc", 0), get_be64_padded("abd", 0));
}

TEST(Coding, LoadsNeedNoAlignment) {
  const std::string b = unhex("00 01 02 03 04 05 06 07 08 09");
  // The two 64-bit loads start one byte apart, so at least one is unaligned wherever the string's
  // buffer lies.
  EXPECT_EQ(get_le32(b.data() + 1), 0x04030201u);
  EXPECT_EQ(get_be64(b.data() + 1), 0x0102030405060708u);
  EXPECT_EQ(get_le64(b.data() + 2), 0x0908070605040302u);
}

TEST(ByteReader, ReadsFieldsInOrder) {
  // u8, le16, le32, le64, be16, be32, be64, varint 300, "ab" with its length, 2 bytes left.
  const std::string bytes = unhex(
      "07  34 12  78 56 34 12  08 07 06 05 04 03 02 01  12 34  12 34 56 78"
      "  01 02 03 04 05 06 07 08  ac 02  02 61 62  ff ee");
  ByteReader r(bytes);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.le16(), 0x1234);
  EXPECT_EQ(r.le32(), 0x12345678u);
  EXPECT_EQ(r.le64(), 0x0102030405060708u);
  EXPECT_EQ(r.be16(), 0x1234);
  EXPECT_EQ(r.be32(), 0x12345678u);
  EXPECT_EQ(r.be64(), 0x0102030405060708u);
  // ac 02 is 0x2c + (2 << 7) = 44 + 256 = 300.
  EXPECT_EQ(r.varint(), 300u);
  EXPECT_EQ(r.length_prefixed(), "ab");
  // The fixed fields take 29 bytes, the varint two, and "ab" with its length three.
  EXPECT_EQ(r.position(), 34u);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.rest(), unhex("ff ee"));
  EXPECT_TRUE(r.skip(2));
  EXPECT_TRUE(r.empty());
}

// A read that does not find its whole field takes nothing: the cursor stays where it was.
TEST(ByteReader, ShortOrMalformedFieldsTakeNothing) {
  struct Case {
    const char* name;
    const char* bytes;
    // Returning a plain bool lets reads of different result types share one table.
    bool (*read)(ByteReader&);
  };
  // Nine varint bytes fill 63 bits, so a tenth may add only bit 63: 01 is the largest, and 02
  // would be bit 64. The huge length is therefore a valid varint, 2^64 - 1, and is refused only
  // because `bytes` compares it with what remains, with no addition that could wrap.
  const Case cases[] = {
      {"u8 of nothing", "", [](ByteReader& r) { return r.u8().has_value(); }},
      {"le16 of one byte", "01", [](ByteReader& r) { return r.le16().has_value(); }},
      {"le32 of three bytes", "01 02 03", [](ByteReader& r) { return r.le32().has_value(); }},
      {"le64 of seven bytes", "01 02 03 04 05 06 07",
       [](ByteReader& r) { return r.le64().has_value(); }},
      {"be32 of three bytes", "01 02 03", [](ByteReader& r) { return r.be32().has_value(); }},
      {"be64 of seven bytes", "01 02 03 04 05 06 07",
       [](ByteReader& r) { return r.be64().has_value(); }},
      {"varint cut short", "80 80", [](ByteReader& r) { return r.varint().has_value(); }},
      {"varint beyond 64 bits", "ff ff ff ff ff ff ff ff ff 02",
       [](ByteReader& r) { return r.varint().has_value(); }},
      {"eleven-byte varint", "ff ff ff ff ff ff ff ff ff 81 00",
       [](ByteReader& r) { return r.varint().has_value(); }},
      {"bytes beyond the end", "01 02", [](ByteReader& r) { return r.bytes(3).has_value(); }},
      {"length beyond the end", "03 61 62",
       [](ByteReader& r) { return r.length_prefixed().has_value(); }},
      {"huge length", "ff ff ff ff ff ff ff ff ff 01 61",
       [](ByteReader& r) { return r.length_prefixed().has_value(); }},
      {"length cut short", "80", [](ByteReader& r) { return r.length_prefixed().has_value(); }},
      {"skip beyond the end", "01", [](ByteReader& r) { return r.skip(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = unhex(c.bytes);
    ByteReader r(bytes);
    EXPECT_FALSE(c.read(r));
    // For `length_prefixed` this checks the rewind: with 03 61 62 the length is read first, then
    // given back.
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.rest(), bytes);
  }
}

}  // namespace
}  // namespace kelvarin::common

/*
 * Pins the byte forms of block.h against literal hex and checks that damaged input is refused with
 * the expected error. Encodings are compared byte for byte, so a change that still round-trips but
 * alters the stored format fails here. The failure tests start from a valid entry, block or
 * footer, or from short handmade bytes, and break one thing at a time to reach a particular check.
 * Each test builds its own data, so their order does not matter.
 */
#include "tulmdb/sst/block.h"

#include <gtest/gtest.h>

#include <string>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/testutil/hex.h"
#include "tulmdb/sst/compress.h"

namespace kelvarin::tulmdb {
namespace {

using common::testutil::spaced_hex;
using common::testutil::unhex;

// The suffix counts only with its dot and only at the very end: "klog" and "a.klog.bak" both get
// ".vlog" appended, while a bare ".klog" is replaced whole.
TEST(BlockTest, VlogPathRule) {
  EXPECT_EQ(vlog_path_for("/d/cf-x/12.klog"), "/d/cf-x/12.vlog");
  EXPECT_EQ(vlog_path_for(".klog"), ".vlog");
  EXPECT_EQ(vlog_path_for("klog"), "klog.vlog");
  EXPECT_EQ(vlog_path_for("/d/table"), "/d/table.vlog");
  EXPECT_EQ(vlog_path_for("a.klog.bak"), "a.klog.bak.vlog");
}

TEST(BlockTest, EntryEncodings) {
  std::string out;
  encode_entry(out, "k1", "v", 7, 0, false, false);
  // flags, key len, value len, seq, "k1", "v"
  EXPECT_EQ(spaced_hex(out), "00 02 01 07 6b 31 76");

  out.clear();
  // A negative expiry is still an expiry, since only 0 means none. The flags add up as 0x01 + 0x02
  // + 0x10 = 0x13.
  encode_entry(out, "k", "", 1, -1, true, true);
  // flags tombstone|expiry|aux, key len, value len, seq, zigzag(-1) = 1, key
  EXPECT_EQ(spaced_hex(out), "13 01 00 01 01 6b");

  out.clear();
  const std::string big(600, 'x');
  // `big` supplies only its length here. 600 is written d8 04 (88 + 4 * 128) and 300 is ac 02 (44
  // + 2 * 128), and none of the x bytes reach the output, which is 17 bytes long.
  encode_entry(out, "key", big, 300, 0, false, false, true, 0x0102030405060708ULL);
  // flags in-vlog, key len, value len 600, seq 300, "key", value offset little-endian
  EXPECT_EQ(spaced_hex(out), "04 03 d8 04 ac 02 6b 65 79 08 07 06 05 04 03 02 01");
  auto e = decode_entry(out, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->in_vlog());
  EXPECT_EQ(e->value_len, 600u);
  EXPECT_EQ(e->vlog_offset, 0x0102030405060708ULL);
  EXPECT_EQ(e->seq, 300u);
  EXPECT_EQ(e->key(out), "key");
  EXPECT_EQ(e->next_offset, out.size());
}

// Walks a region as a scan does, each decode starting at the next_offset of the one before. The
// key "a" appears twice with different sequence numbers, as two versions of one key do.
TEST(BlockTest, EntryRoundTripsBackToBack) {
  std::string region;
  encode_entry(region, "a", "1", 9, 0, false, false);
  encode_entry(region, "a", "", 5, 0, true, false);
  encode_entry(region, "bb", "22", 3, 123456789, false, true);
  // Zigzag turns INT64_MIN into the largest 64-bit number, a full ten-byte varint whose last byte
  // is 1: the longest form next_varint accepts.
  encode_entry(region, "c", "", 2, INT64_MIN, false, false);
  auto a = decode_entry(region, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key(region), "a");
  EXPECT_EQ(a->inline_value(region), "1");
  auto b = decode_entry(region, a->next_offset);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->tombstone());
  EXPECT_EQ(b->seq, 5u);
  auto c = decode_entry(region, b->next_offset);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->expire_at, 123456789);
  EXPECT_TRUE(c->aux());
  EXPECT_EQ(c->inline_value(region), "22");
  auto d = decode_entry(region, c->next_offset);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->expire_at, INT64_MIN);
  EXPECT_EQ(d->next_offset, region.size());
}

// Every case must end in the same error, whichever check catches it, so the trace name is what
// tells a failing case apart.
TEST(BlockTest, MalformedEntries) {
  const std::string good = unhex("00 02 01 07 6b 31 76");
  struct Case {
    const char* name;
    std::string region;
    uint64_t offset;
  };
  // In the varint case the tenth byte is 02, which would set bit 64. The huge key length is 2^63 -
  // 1 with a single byte left, so it must be refused by comparison, before it is added to an
  // offset. The last case has seven of the eight offset bytes.
  const Case cases[] = {
      {"offset at end", good, good.size()},
      {"offset past end", good, 1000},
      {"one byte left", good, good.size() - 1},
      {"cut key length varint", unhex("00 80"), 0},
      {"varint beyond 64 bits", unhex("00 ff ff ff ff ff ff ff ff ff 02 00 00"), 0},
      {"expiry missing", unhex("02 00 00 01"), 0},
      {"key past end", unhex("00 05 00 01 61"), 0},
      {"huge key length", unhex("00 ff ff ff ff ff ff ff ff 7f 00 01 61"), 0},
      {"value past end", unhex("00 01 05 01 61 62"), 0},
      {"vlog offset cut", unhex("04 01 05 01 61 01 02 03 04 05 06 07"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_entry(c.region, c.offset);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Corruption);
    EXPECT_EQ(r.error().text(), "sst: malformed entry");
  }
}

TEST(BlockTest, FramingKeepsCompressionOnlyWhenShorter) {
  std::string out;
  auto n = write_block(out, kCodecZstd, "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 13u);
  // An empty payload is never compressed, so the codec falls back to 0; both lengths are 0 and so
  // is the CRC-32 of no bytes, which leaves 13 zero bytes.
  EXPECT_EQ(out, std::string(13, '\0'));

  out.clear();
  n = write_block(out, kCodecLz4, "abc");  // does not shrink
  ASSERT_TRUE(n);
  // The header must say codec 0 although LZ4 was asked for, or a reader would try to decompress
  // plain text.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out.substr(13), "abc");

  for (uint8_t codec = 0; codec <= kMaxCodec; ++codec) {
    SCOPED_TRACE(int(codec));
    std::string raw;
    // 300 pieces of seven bytes make 2100 very repetitive bytes, which each codec is expected to
    // shrink; otherwise the header would name codec 0 and the check below would fail.
    for (int i = 0; i < 300; ++i) raw += "entry-" + std::to_string(i % 10);
    out.clear();
    n = write_block(out, codec, raw);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, out.size());
    EXPECT_EQ(static_cast<uint8_t>(out[0]), codec);
    EXPECT_EQ(common::get_le32(reinterpret_cast<const uint8_t*>(out.data()) + 5), raw.size());
    // The extra bytes must change neither the payload nor framed_size, which is what lets blocks
    // lie one after another.
    auto r = read_block(out + "trailing bytes are ignored");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->payload, raw);
    EXPECT_EQ(r->framed_size, out.size());
  }
}

TEST(BlockTest, ReadBlockFailures) {
  std::string good;
  std::string raw(200, 'q');
  ASSERT_TRUE(write_block(good, kCodecLz4, raw));
  // The cases below need a block that was really compressed; 200 equal bytes shrink, and this
  // stops the test if they ever do not.
  ASSERT_EQ(good[0], kCodecLz4);
  std::string plain;
  ASSERT_TRUE(write_block(plain, kCodecNone, "hello"));

  // These helpers take the string by value, so each case damages its own copy and `good` and
  // `plain` stay intact. Header offsets are 0 for the codec, 1 for the stored length, 5 for the
  // raw length and 9 for the CRC.
  auto with = [](std::string s, size_t at, uint8_t b) {
    s[at] = static_cast<char>(b);
    return s;
  };
  auto with_u32 = [](std::string s, size_t at, uint32_t v) {
    common::store_le32(s.data() + at, v);
    return s;
  };
  // Makes the checksum match the damaged payload, so the block passes check_frame and the
  // decompressor itself has to refuse it.
  auto recrc = [](std::string s) {
    uint32_t crc = common::crc32(std::string_view(s).substr(13));
    common::store_le32(s.data() + 9, crc);
    return s;
  };
  struct Case {
    const char* name;
    std::string framed;
    TulmError::Kind kind;
    const char* text;  // nullptr: only the kind is checked
  };
  // Changing the raw length does not upset the CRC, which covers only the payload. 0xFFFFFFFF is
  // refused for exceeding the 4194304 limit; 4000 is within it, so the block unpacks to its 200
  // bytes and then fails the length comparison. For `plain` the lengths are 5 and 6, a mismatch
  // found without unpacking.
  const Case cases[] = {
      {"short header", good.substr(0, 12), TulmError::Kind::Corruption, "block: short header"},
      {"codec 6", with(good, 0, 6), TulmError::Kind::Corruption, "block: bad algorithm 6"},
      {"truncated payload", good.substr(0, good.size() - 1), TulmError::Kind::Corruption,
       "block: truncated payload"},
      {"stored length huge", with_u32(good, 1, 0xFFFFFFF0u), TulmError::Kind::Corruption,
       "block: truncated payload"},
      {"flipped payload byte", with(good, 14, good[14] ^ 0x20), TulmError::Kind::Corruption,
       "block: checksum mismatch"},
      {"flipped crc byte", with(good, 10, good[10] ^ 1), TulmError::Kind::Corruption,
       "block: checksum mismatch"},
      {"raw length too small", with_u32(good, 5, 100), TulmError::Kind::Corruption, nullptr},
      {"raw length too large", with_u32(good, 5, 0xFFFFFFFFu), TulmError::Kind::Corruption,
       "block: compressed raw length 4294967295 exceeds 4194304"},
      {"raw length a little large", with_u32(good, 5, 4000), TulmError::Kind::Corruption,
       "block: raw length mismatch"},
      {"codec 0 lengths differ", with_u32(plain, 5, 6), TulmError::Kind::Corruption,
       "block: raw length mismatch"},
      {"damaged lz4", recrc(with(good, 13, 0xff)), TulmError::Kind::Corruption, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_block(c.framed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // Where the text is left open, the kind must still be Corruption.
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(BlockTest, FooterRoundTripAndMagic) {
  // Filled in declaration order: index offset and size, filter offset and size, entries, max_seq,
  // flags. Reordering the struct's fields would change what this line means.
  Footer f{28, 23, 0, 0, 1, 7, kFooterRestarts | kFooterValueHeader};
  std::string out;
  f.encode_to(out);
  ASSERT_EQ(out.size(), kFooterSize);
  std::string tail = out.substr(56);
  // The magic is stored with its lowest byte first, so the last eight bytes have to be reversed to
  // read as the name.
  EXPECT_EQ(std::string(tail.rbegin(), tail.rend()), "FENKSST1");
  auto d = Footer::decode(out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->index_offset, 28u);
  EXPECT_EQ(d->index_size, 23u);
  EXPECT_EQ(d->entries, 1u);
  EXPECT_EQ(d->max_seq, 7u);
  EXPECT_EQ(d->flags, kFooterRestarts | kFooterValueHeader);
  // Byte 63 is the last byte of the magic; one flipped bit there must be enough to refuse the
  // footer, although its length is still right.
  out[63] ^= 1;
  auto bad = Footer::decode(out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sst: corruption detected");
}

}  // namespace
}  // namespace kelvarin::tulmdb

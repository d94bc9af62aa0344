#include "tulmdb/sst/compress.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kelvarin::tulmdb {
namespace {

std::string compressible(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox " + std::to_string(s.size() % 97) + " ";
  s.resize(n);
  return s;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(CompressTest, EveryCodecRoundTrips) {
  const std::string inputs[] = {"", "x", compressible(5000), random_bytes(3000, 7)};
  for (uint8_t codec = 0; codec <= kMaxCodec; ++codec) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(testing::Message() << "codec " << int(codec) << " size " << in.size());
      auto c = compress(codec, in);
      ASSERT_TRUE(c.has_value()) << c.error().display();
      auto d = decompress(codec, *c, in.size());
      ASSERT_TRUE(d.has_value()) << d.error().display();
      EXPECT_EQ(*d, in);
    }
  }
}

// A value may be nearly 4 GiB long; LZ4 takes a little under 2 GiB and Snappy 32-bit lengths. The
// table writer stores a value a codec does not take raw, where compressing it failed the flush that
// met it (and stopped the database). The lengths are checked at their edges, where an input of
// them would take gigabytes.
TEST(CompressTest, TheLengthsEachCodecTakes) {
  constexpr uint64_t kLz4Most = 0x7E000000;  // LZ4_MAX_INPUT_SIZE
  struct Case {
    uint8_t codec;
    uint64_t len;
    bool takes;
  };
  const Case cases[] = {
      {kCodecNone, kMaxValueRaw, true},     {kCodecLz4, kLz4Most, true},
      {kCodecLz4, kLz4Most + 1, false},     {kCodecLz4Alt, kLz4Most, true},
      {kCodecLz4Alt, kLz4Most + 1, false},  {kCodecSnappy, kMaxValueRaw, true},
      {kCodecSnappy, kMaxValueRaw + 1, false}, {kCodecZstd, kMaxValueRaw, true},
      {kCodecDeflate, kMaxValueRaw, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << int(c.codec) << " length " << c.len);
    EXPECT_EQ(codec_takes(c.codec, c.len), c.takes);
  }
}

TEST(CompressTest, CompressibleInputShrinks) {
  const std::string in = compressible(8000);
  for (uint8_t codec = 1; codec <= kMaxCodec; ++codec) {
    auto c = compress(codec, in);
    ASSERT_TRUE(c.has_value());
    EXPECT_LT(c->size(), in.size() / 2) << int(codec);
  }
}

TEST(CompressTest, CodecFourIsLz4) {
  const std::string in = compressible(4096);
  auto two = compress(kCodecLz4, in);
  auto four = compress(kCodecLz4Alt, in);
  ASSERT_TRUE(two && four);
  EXPECT_EQ(*two, *four);
  auto d = decompress(kCodecLz4Alt, *two, in.size());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, in);
}

TEST(CompressTest, OutputBeyondExpectedLengthFails) {
  const std::string in = compressible(4096);
  struct Case {
    uint8_t codec;
    const char* prefix;
  };
  for (const Case& c : {Case{kCodecLz4, "lz4 decompress: "}, Case{kCodecZstd, "zstd decompress: "},
                        Case{kCodecSnappy, "snappy decompress: "}}) {
    SCOPED_TRACE(int(c.codec));
    auto z = compress(c.codec, in);
    ASSERT_TRUE(z.has_value());
    auto d = decompress(c.codec, *z, in.size() - 1);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), TulmError::Kind::Corruption);
    EXPECT_TRUE(d.error().text().starts_with(c.prefix)) << d.error().text();
    // Fewer bytes than expected is the caller's business: it succeeds here.
    auto more = decompress(c.codec, *z, in.size() + 100);
    if (c.codec != kCodecSnappy) {
      ASSERT_TRUE(more.has_value());
      EXPECT_EQ(more->size(), in.size());
    }
  }
}

TEST(CompressTest, DeflateOutputIsCappedJustPastExpected) {
  // Ten megabytes of zeros deflate to a few kilobytes; a reader expecting 1000 bytes must not
  // inflate all of it.
  const std::string bomb(10 << 20, '\0');
  auto z = compress(kCodecDeflate, bomb);
  ASSERT_TRUE(z.has_value());
  auto d = decompress(kCodecDeflate, *z, 1000);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size(), 1001u);
  auto full = decompress(kCodecDeflate, *z, bomb.size());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, bomb);
}

TEST(CompressTest, HugeExpectedLengthDoesNotPreallocate) {
  // A damaged length field announcing 4 GiB: the codecs must answer from the bytes they really
  // have (this would take seconds and gigabytes if they trusted the number).
  const std::string in = compressible(2000);
  for (uint8_t codec = 1; codec <= kMaxCodec; ++codec) {
    auto z = compress(codec, in);
    ASSERT_TRUE(z.has_value());
    auto d = decompress(codec, *z, 0xFFFFFFFFull);
    ASSERT_TRUE(d.has_value()) << int(codec) << ": " << d.error().display();
    EXPECT_EQ(*d, in);
  }
}

TEST(CompressTest, DamagedInputFailsWithTheCodecsKind) {
  const std::string in = compressible(4096);
  struct Case {
    uint8_t codec;
    TulmError::Kind kind;
  };
  for (const Case& c :
       {Case{kCodecSnappy, TulmError::Kind::Corruption},
        Case{kCodecLz4, TulmError::Kind::Corruption}, Case{kCodecZstd, TulmError::Kind::Corruption},
        Case{kCodecDeflate, TulmError::Kind::Io}}) {
    SCOPED_TRACE(int(c.codec));
    auto z = compress(c.codec, in);
    ASSERT_TRUE(z.has_value());
    std::string bad = z->substr(0, z->size() / 2);
    auto d = decompress(c.codec, bad, in.size());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), c.kind);
  }
  auto d = decompress(kCodecDeflate, std::string("\xff\xff\xff\xff", 4), 10);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), TulmError::Kind::Io);
  EXPECT_EQ(d.error().text(), "corrupt deflate stream");
}

// The ceilings hold for every codec: a claim above them fails before the codec runs, and a claim
// at them still decodes.
TEST(CompressTest, ClaimsAboveTheWritersCeilingsAreCorruption) {
  const std::string at_ceiling(kMaxCompressedBlockRaw, '\0');
  for (uint8_t codec = 1; codec <= kMaxCodec; ++codec) {
    SCOPED_TRACE(int(codec));
    auto z = compress(codec, at_ceiling);
    ASSERT_TRUE(z.has_value());
    auto ok = decompress_block(codec, *z, at_ceiling.size());
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(*ok, at_ceiling);

    auto block = decompress_block(codec, *z, kMaxCompressedBlockRaw + 1);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error().kind(), TulmError::Kind::Corruption);
    EXPECT_EQ(block.error().text(), "block: compressed raw length 4194305 exceeds 4194304");

    auto value = decompress(codec, *z, kMaxValueRaw + 1);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind(), TulmError::Kind::Corruption);
    EXPECT_EQ(value.error().text(), "decompress: raw length 4294967296 exceeds 4294967295");
  }
  // Uncompressed payloads are bounded by the bytes really read, not by these ceilings.
  auto none = decompress_block(kCodecNone, "abc", 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "abc");
}

}  // namespace
}  // namespace kelvarin::tulmdb

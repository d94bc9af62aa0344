#include "common/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/varint_walk.h"

namespace kelvarin::common {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Varint, KnownEncodings) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> enc;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {std::numeric_limits<uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    std::string out;
    put_varint64(out, c.v);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.enc) << c.v;
    EXPECT_EQ(varint64_len(c.v), c.enc.size());
    auto r = decode_varint64(c.enc);
    ASSERT_TRUE(r.has_value()) << c.v;
    EXPECT_EQ(r->value, c.v);
    EXPECT_EQ(r->len, c.enc.size());
  }
}

TEST(Varint, RejectsMalformed) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},                                                                  // empty
      {0x80},                                                              // ends inside
      {0xFF, 0xFF},                                                        // ends inside
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},        // bit 64 set
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},  // 11 bytes
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // 11 bytes, padded
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80},        // 10th byte continues
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_varint64(b).has_value()) << b.size();
}

// The tenth byte holds bit 63 alone: 0 or 1 is read, whatever the earlier bytes were.
TEST(Varint, TenthByteZeroOrOne) {
  const std::vector<uint8_t> padded_zero = {0x80, 0x80, 0x80, 0x80, 0x80,
                                            0x80, 0x80, 0x80, 0x80, 0x00};
  auto r = decode_varint64(padded_zero);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, 0u);
  EXPECT_EQ(r->len, 10u);
  const std::vector<uint8_t> top_bit = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  r = decode_varint64(top_bit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, uint64_t{1} << 63);
}

// Values and lengths read from the front of longer or shorter inputs.
TEST(Varint, DecodeTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<std::pair<uint64_t, size_t>> want;
  };
  const Case cases[] = {
      {{0x00}, std::pair<uint64_t, size_t>{0, 1}},
      {{0xAC, 0x02}, std::pair<uint64_t, size_t>{300, 2}},
      {{0xAC, 0x02, 0x05}, std::pair<uint64_t, size_t>{300, 2}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       std::pair<uint64_t, size_t>{UINT64_MAX, 10}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, std::nullopt},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, std::nullopt},
      {{0x80}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_varint64(c.bytes);
    std::optional<std::pair<uint64_t, size_t>> got;
    if (r) got = std::pair{r->value, r->len};
    EXPECT_EQ(got, c.want) << c.bytes.size();
  }
}

TEST(Varint, GetAdvancesOnlyOnSuccess) {
  std::string buf;
  put_varint64(buf, 300);
  put_varint64(buf, 5);
  auto in = bytes(buf);
  EXPECT_EQ(get_varint64(&in), 300u);
  EXPECT_EQ(get_varint64(&in), 5u);
  EXPECT_TRUE(in.empty());
  EXPECT_FALSE(get_varint64(&in).has_value());
}

// The in-place reader answers as decode_varint64 does for varints of every length, canonical or
// padded, cut short, too long or past 64 bits, with 0 to 12 bytes after them (so that both the
// eight-byte load and the loop run), and moves past exactly what it read, or not at all.
TEST(Varint, WalkAnswersAsTheDecoder) {
  std::vector<std::string> forms;
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{300},
                     uint64_t{1} << 21, (uint64_t{1} << 35) + 7, (uint64_t{1} << 49) - 1,
                     uint64_t{1} << 56, uint64_t{1} << 63, ~uint64_t{0}}) {
    std::string f;
    put_varint64(f, v);
    forms.push_back(f);
  }
  forms.push_back(std::string("\x80\x00", 2));                              // padded zero
  forms.push_back(std::string("\xff\xff\xff\xff\xff\xff\xff\x80\x00", 9));  // padded, nine bytes
  forms.push_back(std::string(9, '\xff') + '\x01');   // ten bytes, the last bit
  forms.push_back(std::string(9, '\xff') + '\x02');   // beyond 64 bits
  forms.push_back(std::string(10, '\xff') + '\x00');  // eleven bytes
  for (size_t cut = 1; cut < 10; ++cut) forms.push_back(std::string(cut, '\x81'));  // cut short
  for (const std::string& form : forms) {
    for (size_t after = 0; after <= 12; ++after) {
      for (char filler : {'\x05', '\x85'}) {  // ends a cut varint, or carries it on
        const std::string buf = form + std::string(after, filler);
        const auto want = decode_varint64(bytes(buf));
        const auto* start = reinterpret_cast<const uint8_t*>(buf.data());
        const uint8_t* p = start;
        uint64_t got = 0;
        const bool ok = walk_varint(p, start + buf.size(), got);
        ASSERT_EQ(ok, want.has_value()) << testing::PrintToString(buf);
        if (ok) {
          EXPECT_EQ(got, want->value);
          EXPECT_EQ(static_cast<size_t>(p - start), want->len);
        } else {
          EXPECT_EQ(p, start);
        }
      }
    }
  }
}

TEST(Zigzag, RoundTripsAndInterleaves) {
  EXPECT_EQ(zigzag_encode(0), 0u);
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
  EXPECT_EQ(zigzag_encode(-2), 3u);
  EXPECT_EQ(zigzag_encode(std::numeric_limits<int64_t>::max()), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(zigzag_encode(std::numeric_limits<int64_t>::min()), 0xFFFFFFFFFFFFFFFFull);
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{63}, int64_t{-64},
                    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
  }
}

}  // namespace
}  // namespace kelvarin::common

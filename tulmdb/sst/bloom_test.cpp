/*
 * Checks the filter's sizing, its exact probe positions, its encoded form and the payloads that
 * decoding must refuse. Several tests write a payload by hand and decode it, because sized() can
 * make neither an FNV filter nor an arbitrary bit count. The expected numbers pin the stored
 * format: a change that breaks them would also misread filters already written.
 */
#include "tulmdb/sst/bloom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coding.h"
#include "common/varint.h"
#include "tulmdb/sst/block.h"

namespace kelvarin::tulmdb {
namespace {

// The first two fields go into sized(); the other three are the shape it must return.
struct SizingCase {
  uint64_t n;
  double p;
  uint64_t bits;
  size_t words;
  uint32_t probes;
};

TEST(BloomTest, SizingFollowsKeyCountAndRate) {
  // Key counts below 1024 and rates outside (0, 1) must all give the shape of 1024 keys at 0.01. A
  // rate of 0.001 needs about 14.4 bits per key, so 1024 keys take 14723 bits, and 9.97 probes
  // round to 10.
  const SizingCase cases[] = {
      {1024, 0.01, 9816, 154, 7},  {1, 0.01, 9816, 154, 7},       {0, 0.01, 9816, 154, 7},
      {4096, 0.01, 39261, 614, 7}, {1024, 0.001, 14723, 231, 10}, {1024, 1.0, 9816, 154, 7},
      {1024, 0.0, 9816, 154, 7},   {1024, -0.5, 9816, 154, 7},    {1024, 2.0, 9816, 154, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " p=" << c.p);
    Bloom b = Bloom::sized(c.n, c.p);
    EXPECT_EQ(b.bit_count(), c.bits);
    EXPECT_EQ(b.words().size(), c.words);
    EXPECT_EQ(b.probe_count(), c.probes);
    EXPECT_EQ(b.hash_id(), Bloom::kHashXxh3);
  }
}

TEST(BloomTest, ProbeCountIsClamped) {
  EXPECT_EQ(Bloom::sized(1024, 1e-12).probe_count(), 30u);  // would be 40
  EXPECT_EQ(Bloom::sized(1024, 0.9).probe_count(), 1u);     // would be 0
}

// A filter with hash id 0, m = 9816, k = 7, built from its encoded form without the id byte.
Bloom fnv_filter() {
  std::string payload;
  common::put_varint64(payload, 9816);
  common::put_varint64(payload, 7);
  // 9816 bits need 154 words; ending the payload here is what selects hash id 0.
  payload.append(154 * 8, '\0');
  auto b = Bloom::decode(payload);
  EXPECT_TRUE(b.has_value());
  return *b;
}

TEST(BloomTest, FnvHashAndProbeVector) {
  EXPECT_EQ(Bloom::hash_key(Bloom::kHashFnv, "abc"), 0xe16801510db89efdULL);
  Bloom b = fnv_filter();
  EXPECT_EQ(b.hash_id(), Bloom::kHashFnv);
  // The low half of the hash, 230203133, leaves 8117 modulo 9816. Adding the high half,
  // 3781689681, gives 4011892814 and bit 5270. The next sum passes 2^32 and wraps to 3498615199,
  // which gives 6295, so this vector also pins the wraparound.
  EXPECT_EQ(b.probes(Bloom::hash_key(Bloom::kHashFnv, "abc")),
            (std::vector<uint32_t>{8117, 5270, 6295, 7320, 8345, 9370, 579}));
  EXPECT_FALSE(b.may_contain("abc"));
  b.add("abc");
  EXPECT_TRUE(b.may_contain("abc"));
  for (uint32_t bit : {8117u, 5270u, 6295u, 7320u, 8345u, 9370u, 579u}) {
    EXPECT_NE(b.words()[bit / 64] & (uint64_t{1} << (bit % 64)), 0u) << bit;
  }
}

TEST(BloomTest, AddedKeysAreFoundAndOthersMostlyNot) {
  Bloom b = Bloom::sized(10000, 0.01);
  for (int i = 0; i < 10000; ++i) b.add("key-" + std::to_string(i));
  // A single miss here is a failure, as a Bloom filter may err only towards yes.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(b.may_contain("key-" + std::to_string(i)));
  int false_positives = 0;
  for (int i = 0; i < 10000; ++i) false_positives += b.may_contain("other-" + std::to_string(i));
  // The keys and the hash are fixed, so the count is the same on each run; the limit leaves room
  // above the expected 100.
  EXPECT_LT(false_positives, 250);  // about 1% expected
}

// Probing and adding agree with the plain remainder of every probe position (probes() keeps it)
// for bit counts of every shape, so filters written before and after read the same.
TEST(BloomTest, ProbesMatchThePlainRemainder) {
  // A fixed seed for a xorshift generator, so a failing hash can be reproduced.
  uint64_t x = 0x243F6A8885A308D3ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  // These cover a power of two, one bit into a second word, odd and even counts, and counts just
  // above 2^16 and 2^20.
  for (uint64_t bits : {64ull, 65ull, 97ull, 1000ull, 12345ull, 65537ull, (1ull << 20) + 3}) {
    SCOPED_TRACE(bits);
    std::string payload;
    common::put_varint64(payload, bits);
    common::put_varint64(payload, 3);
    const uint64_t words = (bits + 63) / 64;
    // About seven bits in eight set, so that both answers come up often.
    for (uint64_t i = 0; i < words; ++i) common::put_le64(payload, next() | next() | next());
    payload.push_back(static_cast<char>(Bloom::kHashXxh3));
    auto bloom = Bloom::decode(payload);
    ASSERT_TRUE(bloom);
    // The reference answer: it reads the same words but finds the positions through probes(),
    // which divides.
    auto all_set = [&](const Bloom& b, uint64_t h) {
      for (uint32_t bit : b.probes(h)) {
        if ((b.words()[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
      }
      return true;
    };
    for (int i = 0; i < 20000; ++i) {
      const uint64_t h = next();
      ASSERT_EQ(bloom->may_contain_hash(h), all_set(*bloom, h)) << h;
    }
    // Now the adding side: bits set through probe_bit must be the ones the plain remainder names.
    // The four smallest counts ask for fewer than 1024 keys and so share the minimum size.
    Bloom empty = Bloom::sized(bits / 10 + 1, 0.05);
    for (int i = 0; i < 200; ++i) {
      const uint64_t h = next();
      empty.add_hash(h);
      ASSERT_TRUE(all_set(empty, h)) << h;
    }
  }
}

TEST(BloomTest, EncodeDecodeRoundTrip) {
  Bloom b = Bloom::sized(2000, 0.02);
  for (int i = 0; i < 500; ++i) b.add(std::to_string(i));
  std::string enc = b.encode();
  // Two varints, eight bytes per word and the trailing hash id byte make up the whole encoding.
  EXPECT_EQ(enc.size(), common::varint64_len(b.bit_count()) +
                            common::varint64_len(b.probe_count()) + 8 * b.words().size() + 1);
  EXPECT_EQ(static_cast<uint8_t>(enc.back()), Bloom::kHashXxh3);
  auto d = Bloom::decode(enc);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->bit_count(), b.bit_count());
  EXPECT_EQ(d->probe_count(), b.probe_count());
  EXPECT_EQ(d->hash_id(), b.hash_id());
  EXPECT_EQ(d->words(), b.words());
  // Bytes after the hash id are ignored.
  EXPECT_TRUE(Bloom::decode(enc + "zz").has_value());
}

TEST(BloomTest, DecodeCases) {
  // Leaving k out yields a payload that stops after the bit count.
  auto varints = [](uint64_t m, std::optional<uint64_t> k) {
    std::string s;
    common::put_varint64(s, m);
    if (k) common::put_varint64(s, *k);
    return s;
  };
  struct Case {
    const char* name;
    std::string payload;
    const char* error;  // nullptr: decodes
  };
  // The lone 0x80 byte promises another varint byte that never comes. 100 bits round up to two
  // words, so 15 bytes fall short and 16 suffice. The huge count asks for 2^58 words against the 8
  // present. 2^40 probes must be refused at full width, because its low 32 bits are 0.
  const Case cases[] = {
      {"empty", "", "bloom: truncated"},
      {"bit count only", varints(64, std::nullopt), "bloom: truncated"},
      {"cut varint", std::string("\x80", 1), "bloom: truncated"},
      {"100 bits need 16 bytes", varints(100, 3) + std::string(15, '\0'), "bloom: truncated"},
      {"100 bits with 16 bytes", varints(100, 3) + std::string(16, '\0'), nullptr},
      {"hash id 2", varints(64, 3) + std::string(8, '\0') + "\x02", "bloom: unknown hash id 2"},
      {"huge bit count", varints(~uint64_t{0}, 3) + std::string(64, '\0'), "bloom: truncated"},
      {"empty filter", varints(0, 0), nullptr},
      {"30 probes, as many as sizing gives", varints(64, 30) + std::string(8, '\xFF'), nullptr},
      {"31 probes", varints(64, 31) + std::string(8, '\xFF'), "bloom: probe count 31 above 30"},
      {"2^32 - 1 probes", varints(64, 0xFFFF'FFFF) + std::string(8, '\xFF'),
       "bloom: probe count 4294967295 above 30"},
      {"probes beyond 32 bits", varints(64, uint64_t{1} << 40) + std::string(8, '\xFF'),
       "bloom: probe count 1099511627776 above 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Bloom::decode(c.payload);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), TulmError::Kind::Corruption);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(BloomTest, EmptyFilterRulesNothingOut) {
  std::string s;
  // With a bit count of 0 there are no words to index, so the test must answer yes before it
  // probes.
  common::put_varint64(s, 0);
  common::put_varint64(s, 0);
  auto empty = Bloom::decode(s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->hash_id(), Bloom::kHashFnv);
  EXPECT_TRUE(empty->may_contain("anything"));
}

}  // namespace
}  // namespace kelvarin::tulmdb

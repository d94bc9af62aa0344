/*
 * Pins down how a 16-byte identifier is built, ordered, hashed and printed. Most ids here come
 * from with_byte, which sets one byte of an all-zero id, so a failing case points at a byte
 * position. Order is checked by direct comparison and by walking a std::map; hashing is checked
 * through two kinds of hash set and on the raw hash values.
 */
#include "types/uuid16.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

namespace kelvarin::types {
namespace {

Uuid16 with_byte(size_t index, uint8_t value) {
  Uuid16::Bytes b{};
  b[index] = value;
  return Uuid16(b);
}

TEST(Uuid16Test, DefaultIsAllZeroAndSpanConstructorCopies) {
  EXPECT_EQ(Uuid16().bytes(), Uuid16::Bytes{});
  const uint8_t raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
  Uuid16 u{std::span<const uint8_t, 16>(raw)};
  EXPECT_TRUE(std::equal(u.bytes().begin(), u.bytes().end(), raw));
  EXPECT_TRUE(std::equal(u.span().begin(), u.span().end(), raw));
}

TEST(Uuid16Test, OrderIsUnsignedBytesWithByteZeroMostSignificant) {
  // Listed in ascending order.
  const std::vector<Uuid16> ascending = {
      Uuid16(),
      with_byte(15, 1),
      with_byte(15, 0xff),
      with_byte(1, 1),
      with_byte(0, 0x01),
      with_byte(0, 0x7f),
      with_byte(0, 0x80),  // unsigned: 0x80 after 0x7f
      Uuid16(Uuid16::Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      with_byte(0, 0xff),
      Uuid16(Uuid16::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff}),
  };
  // Compares each pair in both directions and each id with itself, so the position in the list
  // alone decides the expected result.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " vs " << j;
    }
  }
  std::map<Uuid16, size_t> ordered;
  // Inserted from last to first, so the ascending walk below comes from the comparison and not
  // from insertion order. Two ids that compared as equivalent would lose the lower index and break
  // the count.
  for (size_t i = ascending.size(); i-- > 0;) ordered.emplace(ascending[i], i);
  size_t expect = 0;
  for (const auto& [id, index] : ordered) EXPECT_EQ(index, expect++);
}

TEST(Uuid16Test, HashesInStdAndAbseilSets) {
  // Ids that differ in a single byte, anywhere, are distinct keys.
  std::vector<Uuid16> ids;
  for (size_t i = 0; i < 16; ++i) {
    for (uint8_t v : {uint8_t{1}, uint8_t{2}, uint8_t{0x80}}) ids.push_back(with_byte(i, v));
  }
  // The all-zero id joins the 16 * 3 single-byte ids, which makes 49 distinct keys.
  ids.push_back(Uuid16());
  std::unordered_set<Uuid16> std_set(ids.begin(), ids.end());
  absl::flat_hash_set<Uuid16> absl_set(ids.begin(), ids.end());
  EXPECT_EQ(std_set.size(), ids.size());
  EXPECT_EQ(absl_set.size(), ids.size());
  for (const auto& id : ids) {
    EXPECT_TRUE(std_set.contains(Uuid16(id.bytes())));
    EXPECT_TRUE(absl_set.contains(Uuid16(id.bytes())));
  }
  // Byte 3 was only ever set to 1, 2 or 0x80 above.
  EXPECT_FALSE(absl_set.contains(with_byte(3, 3)));
  // Single-byte changes must move the hash: a hash over only some bytes would collide here.
  std::unordered_set<size_t> hashes;
  for (const auto& id : ids) hashes.insert(std::hash<Uuid16>{}(id));
  EXPECT_EQ(hashes.size(), ids.size());
}

TEST(Uuid16Test, DisplayListsTheBytesInDecimal) {
  Uuid16::Bytes b{};
  // The largest product is 15 * 17 = 255, so no byte wraps and all sixteen differ; a swapped or
  // dropped byte would show in the text.
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i * 17);
  const std::string expected =
      "Uuid16([0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255])";
  EXPECT_EQ(Uuid16(b).display(), expected);
  EXPECT_EQ(fmt::format("{}", Uuid16(b)), expected);
}

}  // namespace
}  // namespace kelvarin::types

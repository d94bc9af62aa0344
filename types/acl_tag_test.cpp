/*
 * Pins the tag's byte form with fixed hex strings, then checks round trips, ordering and hashing
 * over one shared set of tags. The helpers as_string and as_bytes bridge between the tag's byte
 * array and the strings that the hex utilities work on. sample_tags feeds the round-trip, order
 * and hash tests, so an id added there widens all three, and it has to stay free of duplicates
 * because the hash test compares set sizes with the list size.
 */
#include "types/acl_tag.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/testutil/hex.h"

namespace kelvarin::types {
namespace {

using common::testutil::spaced_hex;
using common::testutil::unhex;

constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

std::string as_string(const AclTag::Bytes& b) { return std::string(b.begin(), b.end()); }

AclTag::Bytes as_bytes(const std::string& s) {
  AclTag::Bytes b{};
  // Without this check a longer string would make the copy below run past the 9-byte array, and a
  // shorter one would leave zero bytes at the end that pass for part of the id.
  if (s.size() != b.size()) throw std::invalid_argument("need 9 bytes");
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}

TEST(AclTagTest, GroupForGoldenBytes) {
  struct Case {
    std::string name;
    const char* hex;
  };
  const Case cases[] = {
      // The empty name is not hashed: it is id 0, nine zero bytes.
      {"", "00 00 00 00 00 00 00 00 00"},
      {"a", "00 af 63 dc 4c 86 01 ec 8c"},
      {"abc", "00 e7 1f a2 19 05 41 57 4b"},
  };
  for (const auto& c : cases) {
    AclTag t = AclTag::group_for(c.name);
    EXPECT_EQ(t.kind(), AclTag::Kind::Group) << c.name;
    EXPECT_EQ(spaced_hex(as_string(t.to_bytes())), c.hex) << "name \"" << c.name << "\"";
  }
}

TEST(AclTagTest, GroupForAppliesNoNormalisation) {
  // The two accented names look alike but hold different bytes, a single composed character
  // against an e followed by a combining accent. The last name needs its explicit length, since a
  // plain C string would end at the zero byte.
  const std::vector<std::string> names = {
      "team", "Team", "team ", " team", "caf\xc3\xa9", "cafe\xcc\x81", std::string("\0", 1)};
  // A set drops duplicates, so a size equal to the number of names means that no two of them share
  // an id.
  std::set<uint64_t> ids;
  for (const auto& n : names) ids.insert(AclTag::group_for(n).id());
  EXPECT_EQ(ids.size(), names.size());
  // A lone zero byte is a non-empty name and is hashed.
  EXPECT_NE(AclTag::group_for(std::string("\0", 1)).id(), 0u);
}

TEST(AclTagTest, ToBytesWritesTagThenBigEndianId) {
  // Eight different id bytes make any swap or reversal visible, which a repeated byte such as ff
  // would hide.
  EXPECT_EQ(spaced_hex(as_string(AclTag::content(0x0102030405060708).to_bytes())),
            "01 01 02 03 04 05 06 07 08");
  EXPECT_EQ(spaced_hex(as_string(AclTag::pack(kMaxId).to_bytes())), "02 ff ff ff ff ff ff ff ff");
  EXPECT_EQ(spaced_hex(as_string(AclTag::group(1).to_bytes())), "00 00 00 00 00 00 00 00 01");
}

TEST(AclTagTest, FromBytes) {
  auto pack7 = AclTag::from_bytes(as_bytes(unhex("02 00 00 00 00 00 00 00 07")));
  ASSERT_TRUE(pack7.has_value());
  EXPECT_EQ(*pack7, AclTag::pack(7));

  struct ErrCase {
    const char* hex;
    uint8_t byte;
  };
  const ErrCase errors[] = {
      {"03 00 00 00 00 00 00 00 00", 3},
      {"03 12 34 56 78 9a bc de f0", 3},
      {"ff 00 00 00 00 00 00 00 07", 255},
  };
  for (const auto& c : errors) {
    auto r = AclTag::from_bytes(as_bytes(unhex(c.hex)));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().kind, AclTagError::Kind::UnknownTagByte);
    EXPECT_EQ(r.error().tag_byte, c.byte);
  }
  // Every tag byte past the three kinds is refused, carrying that byte.
  for (int tag = 3; tag <= 255; ++tag) {
    // The loop counts in int because a uint8_t counter would wrap from 255 to 0 and stay within
    // the bound for good.
    AclTag::Bytes b{};
    b[0] = static_cast<uint8_t>(tag);
    auto r = AclTag::from_bytes(b);
    ASSERT_FALSE(r.has_value()) << tag;
    EXPECT_EQ(r.error().tag_byte, tag);
  }
  EXPECT_EQ(fmt::format("{}", AclTagError{AclTagError::Kind::UnknownTagByte, 3}),
            "unknown AclTag tag byte 3");
}

std::vector<AclTag> sample_tags() {
  // The neighbours catch specific mistakes. 0xff and 0x100 would sort the wrong way round if the
  // id were written little-endian, and 0x7fffffffffffffff and 0x8000000000000000 would do so if
  // ids were compared as signed.
  const uint64_t ids[] = {
      0,          1,     0xff, 0x100, 0x7fffffffffffffff, 0x8000000000000000, 0x0102030405060708,
      kMaxId - 1, kMaxId};
  std::vector<AclTag> tags;
  for (auto kind : {AclTag::Kind::Group, AclTag::Kind::Content, AclTag::Kind::Pack}) {
    for (uint64_t id : ids) tags.emplace_back(kind, id);
  }
  return tags;
}

TEST(AclTagTest, BytesRoundTripForEveryKind) {
  for (const AclTag& t : sample_tags()) {
    auto back = AclTag::from_bytes(t.to_bytes());
    ASSERT_TRUE(back.has_value()) << t;
    EXPECT_EQ(*back, t);
  }
}

TEST(AclTagTest, TagOrderMatchesByteOrder) {
  EXPECT_LT(AclTag::group(kMaxId), AclTag::content(0));
  EXPECT_LT(AclTag::content(kMaxId), AclTag::pack(0));
  // Ids compare as unsigned numbers.
  EXPECT_LT(AclTag::group(0x7fffffffffffffff), AclTag::group(0x8000000000000000));

  const auto tags = sample_tags();
  for (const AclTag& a : tags) {
    for (const AclTag& b : tags) {
      // std::array compares element by element from the front, and its uint8_t elements are
      // unsigned, so this is the plain byte order of the encoded form.
      EXPECT_EQ(a < b, a.to_bytes() < b.to_bytes()) << a << " vs " << b;
      EXPECT_EQ(a == b, a.to_bytes() == b.to_bytes()) << a << " vs " << b;
    }
  }
}

TEST(AclTagTest, HashesCoverKindAndId) {
  const auto tags = sample_tags();
  std::unordered_set<AclTag> std_set(tags.begin(), tags.end());
  absl::flat_hash_set<AclTag> absl_set(tags.begin(), tags.end());
  // Nine ids under three kinds give 27 distinct tags, and a set that ignored either field in its
  // equality would end up smaller.
  EXPECT_EQ(std_set.size(), tags.size());
  EXPECT_EQ(absl_set.size(), tags.size());
  // Same id, different kinds: distinct keys.
  EXPECT_TRUE(absl_set.contains(AclTag::pack(1)));
  EXPECT_FALSE(absl_set.contains(AclTag::pack(2)));
  // Unequal keys may in general share a hash. These two differ because the kind changes the mixed
  // input and the steps after it can be undone on 64 bits.
  EXPECT_NE(std::hash<AclTag>{}(AclTag::group(5)), std::hash<AclTag>{}(AclTag::content(5)));
}

TEST(AclTagTest, Display) {
  EXPECT_EQ(fmt::format("{}", AclTag::content(42)), "Content(42)");
  // The largest id shows that the text is unsigned; read as signed it would print as -1.
  EXPECT_EQ(AclTag::pack(kMaxId).display(), "Pack(18446744073709551615)");
  EXPECT_EQ(AclTag().display(), "Group(0)");
}

}  // namespace
}  // namespace kelvarin::types

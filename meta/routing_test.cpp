#include "meta/routing.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kelvarin::meta {
namespace {

TEST(SlotHashing, KnownKeys) {
  struct Case {
    std::string key;
    uint64_t hash;
    uint32_t slot;
  };
  const Case cases[] = {
      // The empty key is the offset basis itself.
      {"", 0xcbf29ce484222325ULL, 0x325},
      {"a", 0xaf63dc4c8601ec8cULL, 0xc8c},
      // Published FNV-1a 64 test vector.
      {"foobar", 0x85944171f73967e8ULL, 0x7e8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(fnv1a64(c.key), c.hash);
    EXPECT_EQ(slot_of(c.key), c.slot);
    EXPECT_LT(slot_of(c.key), kSlotCount);
  }
}

TEST(SlotHashing, BytesAboveSevenBitsHashAsUnsigned) {
  // A signed char would XOR a sign-extended value into the hash.
  const std::string key = "\xff\x80";
  uint64_t h = kFnvOffsetBasis;
  for (uint8_t b : {0xffu, 0x80u}) {
    h ^= b;
    h *= kFnvPrime;
  }
  EXPECT_EQ(fnv1a64(key), h);
  const std::array<uint8_t, 2> bytes{0xff, 0x80};
  EXPECT_EQ(slot_of_bytes(bytes), static_cast<uint32_t>(h & 0xfff));
}

TEST(SlotHashing, ShardOfSlotDefaultsToZeroOutsideTheMap) {
  const std::vector<uint32_t> map{7, 8, 9};
  EXPECT_EQ(shard_of_slot(map, 1), 8u);
  EXPECT_EQ(shard_of_slot(map, 3), 0u);
  EXPECT_EQ(shard_of_slot({}, 0x325), 0u);
}

}  // namespace
}  // namespace kelvarin::meta

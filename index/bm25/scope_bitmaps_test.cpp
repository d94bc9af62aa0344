#include "index/bm25/scope_bitmaps.h"

#include <gtest/gtest.h>

namespace kelvarin::index::bm25 {
namespace {

using types::AclTag;

types::Uuid16 id(uint8_t n) {
  types::Uuid16::Bytes b{};
  b[15] = n;
  return types::Uuid16(b);
}

TEST(ScopeBitmaps, UnseenTagHasNoBitmap) {
  Bm25ScopeBitmaps bits;
  EXPECT_EQ(bits.bitmap(AclTag::group(1)), nullptr);
  bits.insert(AclTag::group(1), id(1), 1);
  ASSERT_NE(bits.bitmap(AclTag::group(1)), nullptr);
  EXPECT_EQ(bits.bitmap(AclTag::content(1)), nullptr);
}

TEST(ScopeBitmaps, ReinsertMovesTheDocIdToItsNewTag) {
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::group(1), id(5), 5);
  bits.insert(AclTag::content(2), id(5), 5);
  EXPECT_FALSE(bits.bitmap(AclTag::group(1))->contains(5));
  EXPECT_TRUE(bits.bitmap(AclTag::content(2))->contains(5));
  bits.insert(AclTag::content(2), id(5), 5);  // same tag again: still there
  EXPECT_TRUE(bits.bitmap(AclTag::content(2))->contains(5));
}

TEST(ScopeBitmaps, UnionLeavesPackTagsOut) {
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::pack(1), id(1), 1);
  bits.insert(AclTag::pack(2), id(2), 2);
  EXPECT_TRUE(bits.union_non_pack().isEmpty());
  bits.insert(AclTag::group(0), id(3), 3);
  bits.insert(AclTag::content(9), id(4), 4);
  const Roaring u = bits.union_non_pack();
  EXPECT_EQ(u.cardinality(), 2u);
  EXPECT_TRUE(u.contains(3) && u.contains(4));
}

TEST(ScopeBitmaps, AllowedFilter) {
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::group(1), id(1), 10);
  bits.insert(AclTag::group(2), id(2), 20);
  Roaring everything;
  for (uint32_t i = 0; i < 100; ++i) everything.add(i);
  const Bm25AllowedFilter all_ids(everything, bits);
  EXPECT_TRUE(all_ids.allows(id(1)));
  EXPECT_FALSE(all_ids.allows(id(3)));  // no doc id: not allowed, whatever the bitmap holds
  EXPECT_FALSE(all_ids.is_allow_all());
  const Bm25AllowedFilter group1(*bits.bitmap(AclTag::group(1)), bits);
  EXPECT_TRUE(group1.allows(id(1)));
  EXPECT_FALSE(group1.allows(id(2)));
  EXPECT_TRUE(AllowAll().is_allow_all());
}

}  // namespace
}  // namespace kelvarin::index::bm25

#include "index/hnsw/visited.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvarin::index::hnsw {
namespace {

// Every search starts from an empty set, through enough searches for the 16-bit epoch to wrap
// twice. Id 0 is visited by the first search alone, so its stale stamp would pass for a visit once
// the epoch comes round to it again; id 7 is never visited, so its zero mark would pass for a
// visit if the epoch ever became zero; ids 1..6 are visited in varying subsets.
TEST(VisitedSet, EachSearchStartsEmptyAcrossEpochWrapArounds) {
  constexpr uint32_t kIds = 8;
  VisitedSet set;
  for (uint32_t search = 0; search < 2 * 65536 + 10; ++search) {
    set.begin(kIds);
    for (uint32_t id = 0; id < kIds; ++id) {
      ASSERT_FALSE(set.contains(id)) << "search " << search << " id " << id;
    }
    if (search == 0) {
      ASSERT_TRUE(set.insert(0));
    }
    for (uint32_t id = 1; id < 7; ++id) {
      if ((id + search) % 3 == 0) continue;
      ASSERT_TRUE(set.insert(id)) << "search " << search << " id " << id;
      ASSERT_FALSE(set.insert(id)) << "search " << search << " id " << id;
      ASSERT_TRUE(set.contains(id));
    }
  }
}

// Growing the set for a larger graph keeps the current search's marks out of the new ids.
TEST(VisitedSet, GrowingAddsUnvisitedIds) {
  VisitedSet set;
  set.begin(4);
  ASSERT_TRUE(set.insert(3));
  set.begin(1000);
  EXPECT_TRUE(set.insert(3));
  EXPECT_TRUE(set.insert(999));
  EXPECT_FALSE(set.insert(999));
  set.begin(10);  // a smaller graph on the same thread: still clean
  EXPECT_TRUE(set.insert(999));
  EXPECT_TRUE(set.insert(3));
}

}  // namespace
}  // namespace kelvarin::index::hnsw

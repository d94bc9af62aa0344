/*
 * Checks how charging one row's key and value lengths moves the budget's two counters, and when
 * the charge is refused. Table cases start from a chosen state, make one charge, and compare the
 * outcome and both counters. The counters are compared after a refusal too, because a refused
 * charge still moves them as far as it got.
 */
#include "graph/apply/budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvarin::graph::apply {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

TEST(AuthorizationBudgetTest, StartsAtTheBatchLimits) {
  const AuthorizationBudget b;
  EXPECT_EQ(b.max_rows, 1'000'000'000u);
  EXPECT_EQ(b.max_bytes, 1'099'511'627'776u);
  EXPECT_EQ(b.rows_read, 0u);
  EXPECT_EQ(b.bytes_read, 0u);
}

TEST(AuthorizationBudgetTest, ChargeBoundaries) {
  struct Case {
    const char* name;
    AuthorizationBudget start;
    uint64_t key_len;
    uint64_t value_len;
    const char* failure;  // null: accepted
    uint64_t rows_after;
    uint64_t bytes_after;
  };
  // The first two rows sit on either side of the cap: 999'999'999 rows plus one passes,
  // 1'000'000'000 plus one fails. A refused row over the cap still adds its 3 + 4 bytes, but a row
  // counter already at the u64 maximum fails with the bytes untouched. A byte counter that would
  // overflow stays at the maximum instead of wrapping to 0, which would pass.
  const Case cases[] = {
      {"the billionth row passes",
       {kMaxBudgetRows, kMaxBudgetBytes, 999'999'999, 0},
       3,
       4,
       nullptr,
       1'000'000'000,
       7},
      {"the row after it fails",
       {kMaxBudgetRows, kMaxBudgetBytes, 1'000'000'000, 0},
       3,
       4,
       "row-count",
       1'000'000'001,
       7},
      {"bytes up to the cap pass",
       {kMaxBudgetRows, kMaxBudgetBytes, 0, kMaxBudgetBytes - 7},
       3,
       4,
       nullptr,
       1,
       kMaxBudgetBytes},
      {"one byte above fails",
       {kMaxBudgetRows, kMaxBudgetBytes, 0, kMaxBudgetBytes - 6},
       3,
       4,
       "byte-count",
       1,
       kMaxBudgetBytes + 1},
      {"a smaller row maximum", {2, kMaxBudgetBytes, 2, 0}, 1, 0, "row-count", 3, 1},
      {"a larger row maximum is capped",
       {kU64Max, kMaxBudgetBytes, 1'000'000'000, 0},
       1,
       0,
       "row-count",
       1'000'000'001,
       1},
      {"a larger byte maximum is capped",
       {kMaxBudgetRows, kU64Max, 0, kMaxBudgetBytes},
       1,
       0,
       "byte-count",
       1,
       kMaxBudgetBytes + 1},
      {"a row counter at the u64 maximum",
       {kU64Max, kU64Max, kU64Max, 0},
       1,
       0,
       "row-count",
       kU64Max,
       0},
      {"a byte counter overflow",
       {kMaxBudgetRows, kMaxBudgetBytes, 0, kU64Max},
       1,
       0,
       "byte-count",
       1,
       kU64Max},
      {"an empty row still costs a row", {1, kMaxBudgetBytes, 0, 0}, 0, 0, nullptr, 1, 0},
  };
  for (const auto& c : cases) {
    // charge changes the budget and the table is const, so each case works on a copy.
    AuthorizationBudget b = c.start;
    auto r = b.charge(c.key_len, c.value_len);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // Stops the test here on an unexpected success, since the next lines read the error.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), GraphError::Kind::ResourceLimit) << c.name;
      EXPECT_EQ(*r.error().text(), c.failure) << c.name;
    }
    EXPECT_EQ(b.rows_read, c.rows_after) << c.name;
    EXPECT_EQ(b.bytes_read, c.bytes_after) << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply

/*
 * Checks the fusion arithmetic on hand-computed vectors and the row read against a test store.
 * Reads that must succeed go through the fixture's read helper, while the tests that want an error
 * call get_fusion_weights themselves. The last test sends seeded extreme inputs through
 * normalizing, storing and reading back. The check of the stderr report depends on state that
 * lasts as long as the process.
 */
#include "graph/fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "graph/counters.h"
#include "graph/testutil/store_fixture.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class FusionTest : public testing::StoreFixture {
 protected:
  void put_row(const std::string& group, std::vector<float> weights, uint32_t dims) {
    v1::FusionWeights row;
    for (float w : weights) row.add_weights(w);
    row.set_dims(dims);
    put_message(Cf::fusion_w, keys::fusion_w_key(kShard, group_hash16(group)), row);
  }
  // An error fails the test and then reads as nullopt, the same value a cold group gives. The
  // transaction begins on each call, so a row put just before is visible.
  std::optional<fusion::Weights> read(const std::string& group) {
    auto txn = store().begin();
    auto w = fusion::get_fusion_weights(txn, store(), kShard, group);
    EXPECT_TRUE(w) << w.error().display();
    return w ? *w : std::nullopt;
  }
};

TEST_F(FusionTest, Normalize) {
  // Equal inputs get a softmax share of 1/8 each, and 0.05 + 0.6 / 8 = 0.125.
  const auto equal = fusion::normalize({3, 3, 3, 3, 3, 3, 3, 3});
  for (float w : equal) EXPECT_FLOAT_EQ(w, 0.125f);
  // The first share is 1 to float precision, since exp(-100) is about 4e-44. That gives 0.05 + 0.6
  // = 0.65, and the others stay at the 0.05 floor.
  const auto peaked = fusion::normalize({100, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FLOAT_EQ(peaked[0], 0.65f);
  for (size_t i = 1; i < 8; ++i) EXPECT_FLOAT_EQ(peaked[i], 0.05f);
  // Non-finite inputs count as 0.
  const auto guarded = fusion::normalize({kNaN, kInf, -kInf, 0, 0, 0, 0, 0});
  for (float w : guarded) EXPECT_FLOAT_EQ(w, 0.125f);
  const auto mixed = fusion::normalize({1, -2, 0.5f, 3, 0, 0, -1, 2});
  EXPECT_NEAR(std::accumulate(mixed.begin(), mixed.end(), 0.0), 1.0, 1e-6);
  for (float w : mixed) {
    EXPECT_GE(w, 0.05f);
    EXPECT_LE(w, 0.65f);
  }
  const auto row = fusion::materialized_weights({100, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(row.dims(), 8u);
  ASSERT_EQ(row.weights_size(), 8);
  EXPECT_FLOAT_EQ(row.weights(0), 0.65f);
}

TEST_F(FusionTest, SgdStepAndWeightedSum) {
  // The step is 0.1 * 0.5 = 0.05, so the first two give 0.5 + 0.05 = 0.55 and 1 - 0.1 = 0.9. The
  // NaN weight starts from 0 and ends at 0.05; the infinite gradient moves nothing.
  const auto next =
      fusion::sgd_step({0.5f, 1, kNaN, 0, 0, 0, 0, 0}, {1, -2, 1, kInf, 0, 0, 0, 0}, 0.1f, 0.5f);
  EXPECT_FLOAT_EQ(next[0], 0.55f);
  EXPECT_FLOAT_EQ(next[1], 0.9f);
  EXPECT_FLOAT_EQ(next[2], 0.05f);
  EXPECT_EQ(next[3], 0.0f);
  // An overflowing result is guarded too.
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ(fusion::sgd_step({big, 0, 0, 0, 0, 0, 0, 0}, {big, 0, 0, 0, 0, 0, 0, 0}, 1, 1)[0], 0);

  const fusion::Weights w = {0.5f, 0.25f, 0.125f, 0.125f, 0, 0, 0, 0};
  // The products are 0.5, 0.5, 0.5 and 1. In the next check the second and fourth scores count as
  // 0, which leaves 0.5 + 0.5 = 1.
  EXPECT_FLOAT_EQ(fusion::weighted_sum(w, {1, 2, 4, 8, 0, 0, 0, 0}), 2.5f);
  EXPECT_FLOAT_EQ(fusion::weighted_sum(w, {1, kInf, 4, kNaN, 0, 0, 0, 0}), 1.0f);
}

TEST_F(FusionTest, StoredRows) {
  EXPECT_EQ(read("cold"), std::nullopt);
  put_row("current", {0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f}, 8);
  EXPECT_EQ(read("current"), (fusion::Weights{0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f}));
  // The two added components take 0.125 each, which leaves 0.75 for the old six, or 0.125 each
  // when they are equal.
  put_row("legacy", std::vector<float>(6, 1.0f / 6), 0);
  const auto legacy = read("legacy");
  ASSERT_TRUE(legacy);
  for (float w : *legacy) EXPECT_NEAR(w, 0.125f, 1e-6);
  EXPECT_EQ((*legacy)[6], 0.125f);
  put_row("legacy-flat", std::vector<float>(6, 0.05f), 0);
  const auto flat = read("legacy-flat");
  ASSERT_TRUE(flat);
  for (float w : *flat) EXPECT_EQ(w, 0.125f);

  put(Cf::fusion_w, keys::fusion_w_key(kShard, group_hash16("garbage")), "\x0a\x05");
  auto txn = store().begin();
  auto bad = fusion::get_fusion_weights(txn, store(), kShard, "garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GraphError::Kind::Decode);
}

// The set of reported widths outlives a single test, so an earlier test in the same process that
// met an unreadable row 7 or 8 wide would take away a line expected here.
TEST_F(FusionTest, UnreadableWidthsReadAsColdAndAreReportedOncePerWidth) {
  put_row("seven-a", std::vector<float>(7, 0.1f), 0);
  put_row("seven-b", std::vector<float>(7, 0.1f), 7);
  // The weight count is the current one, but dims 6 contradicts it, so this row is unreadable too.
  put_row("eight-dims-six", std::vector<float>(8, 0.1f), 6);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read("seven-a"), std::nullopt);
  EXPECT_EQ(read("seven-b"), std::nullopt);
  EXPECT_EQ(read("eight-dims-six"), std::nullopt);
  EXPECT_EQ(read("seven-a"), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "fusion_w row for group `seven-a` is UNREADABLE: 7 weights (row says dims=0) — "
            "expected 8 (current) or 6 (pre-D14, adapted on read). This group fuses as COLD (the "
            "fixed RRF formula), so it ranks like an untrained group however much it was trained; "
            "its next materialization overwrites the row. Reported once per distinct width. This "
            "message changes no behaviour.\n"
            "fusion_w row for group `eight-dims-six` is UNREADABLE: 8 weights (row says dims=6) — "
            "expected 8 (current) or 6 (pre-D14, adapted on read). This group fuses as COLD (the "
            "fixed RRF formula), so it ranks like an untrained group however much it was trained; "
            "its next materialization overwrites the row. Reported once per distinct width. This "
            "message changes no behaviour.\n");
}

TEST_F(FusionTest, StorageFaultsArePassedOn) {
  // The row itself is valid, so only the damage can make the read fail, and that must not pass for
  // a cold group.
  put_row("g", std::vector<float>(8, 0.125f), 8);
  damage_family(Cf::fusion_w);
  auto txn = store().begin();
  auto w = fusion::get_fusion_weights(txn, store(), kShard, "g");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), GraphError::Kind::Tulm);
}

// Seeded raw vectors over extreme values (the largest floats, infinities, NaN, tiny and huge
// spreads): normalized, materialized, stored and read back, each weight stays in [0.05, 0.65]
// and the vector sums to 1; a shift of every finite input leaves the weights as they are; a
// non-finite input weighs as 0 would. Seeded legacy 6-wide rows adapt to weights in [0.05, 0.5]
// for the old components, 0.125 for the two new ones, summing to 1.
TEST_F(FusionTest, WeightsStayInTheirBoundsForAnyInput) {
  const float big = std::numeric_limits<float>::max();
  const std::vector<float> values = {0,   1,    -1,   0.5f,  1e-30f, 1e30f, -1e30f,
                                     big, -big, kInf, -kInf, kNaN,   3,     -7};
  std::mt19937_64 rng(20261220);
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto check_bounds = [](const fusion::Weights& w, float lo, float hi, const std::string& what) {
    double sum = 0;
    for (float x : w) {
      EXPECT_GE(x, lo) << what;
      EXPECT_LE(x, hi) << what;
      sum += x;
    }
    EXPECT_NEAR(sum, 1.0, 1e-5) << what;
  };
  for (int round = 0; round < 300; ++round) {
    fusion::Weights raw, zeroed, shifted;
    bool small = true;
    for (size_t i = 0; i < fusion::kComponents; ++i) {
      raw[i] = values[pick(values.size())];
      zeroed[i] = std::isfinite(raw[i]) ? raw[i] : 0;
      // The shift check needs small inputs: adding 2 to 1e30 is lost in rounding, so the
      // differences between inputs would change.
      small = small && std::fabs(zeroed[i]) <= 10;
      // The zeroed copy is shifted because infinity plus 2 is still infinite and would weigh as 0,
      // not 2.
      shifted[i] = zeroed[i] + 2;
    }
    const std::string what = "round " + std::to_string(round);
    const auto w = fusion::normalize(raw);
    check_bounds(w, 0.05f, 0.65f, what);
    EXPECT_EQ(w, fusion::normalize(zeroed)) << what;
    if (small) {
      const auto s = fusion::normalize(shifted);
      for (size_t i = 0; i < fusion::kComponents; ++i) EXPECT_NEAR(s[i], w[i], 1e-6) << what;
    }
    const std::string group = "g" + std::to_string(round % 5);
    put_message(Cf::fusion_w, keys::fusion_w_key(kShard, group_hash16(group)),
                fusion::materialized_weights(raw));
    if (round % 50 == 0) open();
    // The comparison is exact: the floats must survive storage unchanged, and materialized_weights
    // must normalize just as the direct call did.
    EXPECT_EQ(read(group), std::optional<fusion::Weights>(w)) << what;

    std::vector<float> legacy(6);
    for (float& x : legacy) x = values[pick(values.size())];
    put_row("legacy", legacy, 0);
    auto adapted = read("legacy");
    ASSERT_TRUE(adapted) << what;
    // The old six share 0.75; with five of them at the 0.05 floor, the sixth can reach 0.75 - 0.25
    // = 0.5.
    check_bounds(*adapted, 0.05f, 0.5f, what + " legacy");
    EXPECT_FLOAT_EQ((*adapted)[6], 0.125f) << what;
    EXPECT_FLOAT_EQ((*adapted)[7], 0.125f) << what;
  }
}

}  // namespace
}  // namespace kelvarin::graph

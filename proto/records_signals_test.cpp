// Signal rows: promotion clamping, co-activation decay, the coherence scalar, the placeholder
// embedding, and the normalization and reading of learned fusion weights.
#include "proto/records_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/records_fusion.h"

namespace kelvarin::proto {
namespace {

namespace v1 = kelvarin::v1;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(StatsPromotion, ClampsAndSkips) {
  struct Case {
    const char* name;
    float stored;
    double boost;
    float want;
  };
  // The stored -2.0 is reset because its boost is positive: -2.0 + 0.5 = -1.5 becomes 0. With a
  // skipped boost the function returns before the clamp and the stored value stays.
  const Case cases[] = {
      {"0.95 plus 0.15 is stored as 1", 0.95f, 0.15, 1.0f},
      {"ordinary add", 0.25f, 0.25, 0.5f},
      {"zero boost skipped", 0.5f, 0.0, 0.5f},
      {"negative boost skipped", 0.5f, -0.3, 0.5f},
      {"NaN boost skipped", 0.5f, kNaN, 0.5f},
      {"negative stored sum becomes 0", -2.0f, 0.5, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Stats s;
    // A bystander field: it must still read 7 after the call, which shows that the promotion is
    // updated in place.
    s.set_access_count(7);
    s.set_importance_promotion(c.stored);
    stats_add_promotion(&s, c.boost);
    EXPECT_FLOAT_EQ(s.importance_promotion(), c.want);
    EXPECT_EQ(s.access_count(), 7u);
  }
  EXPECT_DOUBLE_EQ(session_close_promotion(1.0), 0.1);
  // The cap takes over from an attention of 1.5 upwards: 3.0 * 0.1 = 0.3 is cut to 0.15.
  EXPECT_DOUBLE_EQ(session_close_promotion(3.0), 0.15);
  EXPECT_DOUBLE_EQ(session_close_promotion(-1.0), 0.0);
  EXPECT_DOUBLE_EQ(session_close_promotion(kNaN), 0.0);
}

TEST(CoactDecay, HalfLifeFourteenDays) {
  v1::CoactCounter c;
  c.set_weight(0.8f);
  const int64_t t = 1'000'000'000'000;
  c.set_last_update_us(t);
  EXPECT_DOUBLE_EQ(coact_effective_weight(c, t), 0.8f);
  // 0.8f widened to double is not exactly 0.8, so the halved values are compared with a tolerance
  // that covers the float rounding.
  EXPECT_NEAR(coact_effective_weight(c, t + kCoactHalfLifeUs), 0.4, 1e-7);
  EXPECT_NEAR(coact_effective_weight(c, t + 2 * kCoactHalfLifeUs), 0.2, 1e-7);
  EXPECT_DOUBLE_EQ(coact_effective_weight(c, t - 5), 0.8f);  // no growth from a clock behind
  c.set_last_update_us(0);                                   // unknown: no decay
  // Measured from 0, t * 50 is 5e13 microseconds, about 41 half-lives, so a decay applied by
  // mistake would leave almost nothing of the 0.8.
  EXPECT_DOUBLE_EQ(coact_effective_weight(c, t * 50), 0.8f);
}

TEST(Coherence, Scalar) {
  struct Case {
    const char* name;
    uint64_t nodes, orphans, contradictions, duplicates;
    double m2;
    uint64_t n;
    double want;
  };
  // Variance 1 is m2 4.0 over 4 samples: 1 / (1 + 1) = 0.5, and 1 - 0.2 * 0.5 = 0.9. In the
  // saturated row 9 / 1 is capped at 1 and the huge variance normalizes to 1, so the four weights
  // 0.3, 0.3, 0.2 and 0.2 use up the whole score. An infinite m2 has to be dropped before
  // normalizing, since infinity over infinity is NaN.
  const Case cases[] = {
      {"all zero scores 1", 0, 0, 0, 0, 0, 0, 1.0},
      {"no nodes, 3 orphans: ratio 1", 0, 3, 0, 0, 0, 0, 0.7},
      {"half orphans", 10, 5, 0, 0, 0, 0, 0.85},
      {"one sample contributes no variance", 10, 0, 0, 0, 5.0, 1, 1.0},
      {"variance 1 normalizes to one half", 10, 0, 0, 0, 4.0, 4, 0.9},
      {"all ratios saturate", 1, 9, 9, 9, 1e300, 2, 0.0},
      {"NaN accumulator ignored", 10, 0, 0, 0, kNaN, 5, 1.0},
      {"infinite accumulator ignored", 10, 0, 0, 0, kInf, 5, 1.0},
      {"negative accumulator ignored", 10, 0, 0, 0, -4.0, 4, 1.0},
      {"mixed", 10, 2, 1, 1, 0, 0, 1 - (0.3 * 0.2 + 0.3 * 0.1 + 0.2 * 0.1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::CoherenceCounters k;
    k.set_node_count(c.nodes);
    k.set_orphan_count(c.orphans);
    k.set_contradiction_count(c.contradictions);
    k.set_duplication_count(c.duplicates);
    k.set_conf_m2(c.m2);
    k.set_conf_n(c.n);
    double got = coherence_of(k);
    EXPECT_FALSE(std::isnan(got));
    EXPECT_NEAR(got, c.want, 1e-12);
  }
}

TEST(TriggerSubPlaceholder, FirstEightHashBytesOver256) {
  std::string hash(32, '\0');
  // 0x80 and 0xff are negative where char is signed; they come out as 128 / 256 = 0.5 and 255 /
  // 256 only if the byte is read as unsigned.
  hash[0] = '\x80';
  hash[1] = '\xff';
  hash[7] = '\x01';
  hash[8] = '\x40';  // beyond the eight used
  std::vector<float> want = {0.5f, 255.0f / 256, 0, 0, 0, 0, 0, 1.0f / 256};
  EXPECT_EQ(placeholder_context_embedding(hash), want);
}

TEST(FusionWeights, Normalization) {
  const std::array<double, 8> uniform_in = {3, 3, 3, 3, 3, 3, 3, 3};
  auto uniform = normalize_fusion_weights(uniform_in);
  for (float w : uniform) EXPECT_FLOAT_EQ(w, 0.125f);
  v1::FusionWeights row;
  fill_fusion_weights(uniform, &row);
  // Eight floats take 32 bytes, so a total of 36 requires the packed form: with a tag per float
  // they would already need 40.
  EXPECT_EQ(encode_canonical(row).size(), 36u);

  const std::array<double, 8> skewed_in = {10, 0, kNaN, -kInf, kInf, 1, 2, 3};
  auto skewed = normalize_fusion_weights(skewed_in);
  double sum = 0;
  for (float w : skewed) {
    // Each weight keeps a floor of 0.05, even for inputs that count as 0, while the sum stays 1.
    EXPECT_GE(w, 0.05f);
    sum += w;
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_GT(skewed[0], skewed[7]);
  // Non-finite inputs count as 0, like the second input.
  EXPECT_EQ(skewed[2], skewed[1]);
  EXPECT_EQ(skewed[3], skewed[1]);
  EXPECT_EQ(skewed[4], skewed[1]);
}

TEST(FusionWeights, ReadingRules) {
  using S = FusionRead::Status;
  auto row = [](std::vector<float> w, uint32_t dims) {
    v1::FusionWeights r;
    for (float x : w) r.add_weights(x);
    r.set_dims(dims);
    return r;
  };
  const std::vector<float> six = {0.4f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f};
  const std::vector<float> eight(8, 0.125f);
  struct Case {
    const char* name;
    v1::FusionWeights r;
    S status;
  };
  // A width of 6 or 8 is readable when dims is 0 or equals the number of weights. Six weights that
  // claim dims 8 contradict themselves and give Corrupt, while a width of 7 or 0 gives BadWidth.
  const Case cases[] = {
      {"eight, dims 8", row(eight, 8), S::Learned},
      {"eight, dims 0", row(eight, 0), S::Learned},
      {"six legacy, dims 0", row(six, 0), S::Learned},
      {"six legacy, dims 6", row(six, 6), S::Learned},
      {"six with dims 8 is corrupt", row(six, 8), S::Corrupt},
      {"seven is cold", row(std::vector<float>(7, 0.1f), 0), S::BadWidth},
      {"empty row is cold", row({}, 0), S::BadWidth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FusionRead got = read_fusion_weights(c.r);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.width, static_cast<size_t>(c.r.weights_size()));
    if (got.learned()) {
      EXPECT_NEAR(std::accumulate(got.weights.begin(), got.weights.end(), 0.0), 1.0, 1e-9);
    }
  }

  FusionRead legacy = read_fusion_weights(row(six, 0));
  // The two weights a six-wide row lacks read as 1/8 each. The six stored ones share the remaining
  // 0.75: six floors of 0.05 make 0.3, and 0.45 is split by each weight's excess over the floor.
  // The first gets 0.05 + 0.45 * 0.5 = 0.275.
  EXPECT_EQ(legacy.weights[6], 0.125);
  EXPECT_EQ(legacy.weights[7], 0.125);
  // (w - 0.05) / 0.7 shares: 0.35, 0.15, 0.05 x 4 over 0.7 in total (before the common divisor).
  EXPECT_NEAR(legacy.weights[0], 0.05 + 0.45 * (0.35 / 0.7), 1e-6);
  EXPECT_NEAR(legacy.weights[1], 0.05 + 0.45 * (0.15 / 0.7), 1e-6);

  // A legacy row whose weights all sit at the floor (or are not finite) reads uniform.
  FusionRead floor =
      read_fusion_weights(row({0.04f, 0.01f, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}, 6));
  // No weight here exceeds 0.05, so the excess shares would have a total of 0 to divide by; the
  // row still counts as learned.
  ASSERT_TRUE(floor.learned());
  for (double w : floor.weights) EXPECT_EQ(w, 0.125);
}

}  // namespace
}  // namespace kelvarin::proto

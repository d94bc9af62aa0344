#include "index/hnsw/cosine.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvarin::index::hnsw {
namespace {

TEST(CosineSimilarity, Table) {
  struct Case {
    std::vector<float> a, b;
    float want;
  };
  const Case cases[] = {
      {{1, 0}, {0, 0}, 0.0f},        // zero against non-zero
      {{0, 0}, {0, 0}, 1.0f},        // two zero vectors
      {{1, 0}, {0, 1}, 0.0f},        // orthogonal: zero dot product
      {{1, 2, 3}, {1, 2, 3}, 1.0f},  // identical
      {{1, 2}, {-1, -2}, -1.0f},     // opposite
      {{3, 4}, {4, 3}, 0.96f},
      {{1e-30f, 0}, {1e-30f, 0}, 1.0f},  // underflowing squares: both norms 0
  };
  for (const Case& c : cases) {
    auto got = cosine_similarity(c.a, c.b);
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(*got, c.want, 1e-6) << c.a[0] << "," << c.a[1];
  }
}

TEST(CosineSimilarity, Errors) {
  const std::vector<float> a{1, 2}, b{1, 2, 3}, none;
  auto mismatch = cosine_similarity(a, b);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), CosineError::dim_mismatch(2, 3));
  EXPECT_EQ(mismatch.error().display(), "cosine dimension mismatch: 2 vs 3");
  EXPECT_EQ(mismatch.error().debug(), "DimMismatch { left: 2, right: 3 }");
  auto empty = cosine_similarity(none, none);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "cosine of zero-length vectors is undefined");
  EXPECT_EQ(empty.error().debug(), "Empty");
  EXPECT_EQ(fmt::format("{}", mismatch.error()), "cosine dimension mismatch: 2 vs 3");
}

// Finite vectors whose squares overflow single precision: the cosine is that of the same directions
// at ordinary lengths, bit for bit where the lengths differ by powers of two.
TEST(CosineSimilarity, HugeFiniteVectors) {
  const std::vector<float> a{0.5f, -0.25f, 1.0f, 0.75f}, b{-0.5f, 0.125f, 1.0f, 0.0f};
  const float want = *cosine_similarity(a, b);
  const float sa = std::ldexp(1.0f, 100), sb = std::ldexp(1.0f, 127);
  struct Case {
    const char* name;
    float scale_a, scale_b;
  };
  const Case cases[] = {
      {"both huge", sa, sb}, {"one huge", 1.0f, sb}, {"one tiny, one huge", 0x1p-60f, sa}};
  for (const Case& c : cases) {
    std::vector<float> x = a, y = b;
    for (float& v : x) v *= c.scale_a;
    for (float& v : y) v *= c.scale_b;
    ASSERT_FALSE(std::isfinite(dot(y.data(), y.data(), y.size()))) << c.name;
    EXPECT_EQ(*cosine_similarity(x, y), want) << c.name;
    EXPECT_EQ(cosine_distance(x.data(), y.data(), x.size()),
              cosine_distance(a.data(), b.data(), a.size()))
        << c.name;
  }
  // Not a power of two: equal up to rounding, and the largest float too.
  std::vector<float> x = a;
  for (float& v : x) v *= 1e30f;
  EXPECT_NEAR(*cosine_similarity(x, b), want, 1e-6);
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(*cosine_similarity(std::vector<float>{max, max}, std::vector<float>{max, -max}), 0.0f);
  EXPECT_EQ(*cosine_similarity(std::vector<float>{max, max}, std::vector<float>{1, 1}), 1.0f);

  // Their coarse copies are those of the unscaled vector.
  std::vector<int8_t> qa(a.size()), qx(a.size());
  x = a;
  for (float& v : x) v *= sb;
  const float fa = quantize_coarse(a.data(), a.size(),
                                   inverse_norm(dot(a.data(), a.data(), a.size())), qa.data());
  const float fx = quantize_coarse(x.data(), x.size(),
                                   inverse_norm(dot(x.data(), x.data(), x.size())), qx.data());
  EXPECT_EQ(qx, qa);
  EXPECT_EQ(fx, fa);
}

// Finite vectors so short that their squares lose bits to underflow, or vanish: the cosine is still
// that of their directions (not 1 for any positive dot product, nor minus infinity for a negative
// one), bit for bit where the lengths differ by powers of two.
TEST(CosineSimilarity, TinyFiniteVectors) {
  const std::vector<float> a{0.5f, -0.25f, 1.0f, 0.75f}, b{-0.5f, 0.125f, 1.0f, 0.0f};
  const std::vector<float> minus_a{-0.5f, 0.25f, -1.0f, -0.75f};
  struct Case {
    const char* name;
    float scale_a;
    const std::vector<float>& other;
    float scale_other;
  };
  const Case cases[] = {
      {"both tiny", 0x1p-100f, b, 0x1p-120f},
      {"one tiny", 1.0f, b, 0x1p-90f},
      {"squares subnormal", 0x1p-70f, b, 1.0f},
      {"subnormal components", 0x1p-140f, b, 1.0f},
      {"one tiny, one huge", 0x1p-100f, b, 0x1p100f},
      {"tiny against its opposite", 0x1p-100f, minus_a, 1.0f},
  };
  for (const Case& c : cases) {
    std::vector<float> x = a, y = c.other;
    for (float& v : x) v *= c.scale_a;
    for (float& v : y) v *= c.scale_other;
    const float want = *cosine_similarity(a, c.other);
    EXPECT_EQ(*cosine_similarity(x, y), want) << c.name;
    EXPECT_EQ(*cosine_similarity(y, x), want) << c.name;
    EXPECT_EQ(cosine_distance(x.data(), y.data(), x.size()),
              cosine_distance(a.data(), c.other.data(), a.size()))
        << c.name;
  }
  // Against a zero vector a tiny one is a non-zero vector: similarity 0, not that of two zeros.
  const std::vector<float> tiny{0x1p-100f, 0x1p-100f}, zero{0, 0};
  EXPECT_EQ(*cosine_similarity(tiny, zero), 0.0f);
  EXPECT_EQ(*cosine_similarity(tiny, tiny), 1.0f);
}

TEST(CosineSimilarity, NonFiniteInputsGiveValuesNotAborts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto with_nan = cosine_similarity(std::vector<float>{nan, 1}, std::vector<float>{1, 1});
  ASSERT_TRUE(with_nan.has_value());
  EXPECT_TRUE(std::isnan(*with_nan));
  auto with_inf = cosine_similarity(std::vector<float>{inf, 0}, std::vector<float>{1, 0});
  ASSERT_TRUE(with_inf.has_value());  // inf/inf is NaN: a value, not a crash
  EXPECT_TRUE(std::isnan(*with_inf));
  EXPECT_EQ(cosine_distance_from_sums(0.0f, 1.0f, 0.0f), 1.0);
  // Rounding can push 1 − ab/(|a||b|) below 0: it is clamped.
  EXPECT_EQ(cosine_distance_from_sums(1.0f, 0.9999999f, 0.9999999f), 0.0);
}

// Random vectors with the values that stress rounding: mixed magnitudes, subnormals, signed zeros.
std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<float> v(n);
  for (float& x : v) {
    switch (pick(rng)) {
      case 0:
        x = unit(rng) * 1e-39f;  // subnormal
        break;
      case 1:
        x = unit(rng) * 1e15f;
        break;
      case 2:
        x = -0.0f;
        break;
      default:
        x = unit(rng);
    }
  }
  return v;
}

// Replicas build their graphs locally, on whatever processor they run: every compiled kernel must
// give the same bits as the scalar reference on every length (full blocks and every tail).
TEST(CosineKernels, BitIdenticalOnEveryCompiledTarget) {
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {96u, 383u, 384u, 385u, 768u, 1536u}) lengths.push_back(n);
  struct Pair {
    std::vector<float> a, b;
  };
  std::vector<Pair> data;
  for (size_t n : lengths) {
    for (int rep = 0; rep < 4; ++rep)
      data.push_back({random_vector(rng, n), random_vector(rng, n)});
  }

  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    ASSERT_EQ(std::string(cosine_kernel_target()), hwy::TargetName(target));
    for (const Pair& p : data) {
      const size_t n = p.a.size();
      const CosineSums want = cosine_sums_reference(p.a.data(), p.b.data(), n);
      const CosineSums got = cosine_sums(p.a.data(), p.b.data(), n);
      SCOPED_TRACE(testing::Message() << hwy::TargetName(target) << " n=" << n);
      EXPECT_EQ(std::bit_cast<uint32_t>(got.ab), std::bit_cast<uint32_t>(want.ab));
      EXPECT_EQ(std::bit_cast<uint32_t>(got.a2), std::bit_cast<uint32_t>(want.a2));
      EXPECT_EQ(std::bit_cast<uint32_t>(got.b2), std::bit_cast<uint32_t>(want.b2));
      // The dot kernel sums in the same order, so cached squared norms equal the fused sums.
      EXPECT_EQ(std::bit_cast<uint32_t>(dot(p.a.data(), p.b.data(), n)),
                std::bit_cast<uint32_t>(want.ab));
      EXPECT_EQ(std::bit_cast<uint32_t>(dot(p.a.data(), p.a.data(), n)),
                std::bit_cast<uint32_t>(want.a2));
    }
    // Several vectors against one, in groups of every size the kernel forms and with tails: each
    // result equals the plain dot product of its pair.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const size_t n = data[i].a.size();
      std::vector<const float*> bs;
      for (size_t j = i; j < i + 8 && data[j].a.size() == n; ++j) {
        bs.push_back(data[j].b.data());
        bs.push_back(data[j].a.data());
      }
      for (size_t count = 0; count <= bs.size(); ++count) {
        std::vector<float> got(count + 1, -1.0f);
        dot_many(data[i].a.data(), bs.data(), count, n, got.data());
        SCOPED_TRACE(testing::Message()
                     << hwy::TargetName(target) << " n=" << n << " count=" << count);
        for (size_t k = 0; k < count; ++k) {
          ASSERT_EQ(std::bit_cast<uint32_t>(got[k]),
                    std::bit_cast<uint32_t>(dot(data[i].a.data(), bs[k], n)))
              << k;
        }
        ASSERT_EQ(got[count], -1.0f);  // nothing written past the count
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The 8-bit sums steer searches on every replica: every target must give the exact sum, at every
// length (blocks and tails) and at the extremes of the range, also where it passes 32 bits (from
// about 133,000 components of 127).
TEST(CosineKernels, EightBitDotIsExactOnEveryCompiledTarget) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(-127, 127);
  std::vector<std::pair<std::vector<int8_t>, std::vector<int8_t>>> data;
  for (size_t n : {1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 383u, 384u, 385u, 1536u, 140001u}) {
    std::vector<int8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = int8_t(byte(rng)), b[i] = int8_t(byte(rng));
    data.push_back({a, b});
    data.push_back({std::vector<int8_t>(n, -127), std::vector<int8_t>(n, -127)});
    data.push_back({std::vector<int8_t>(n, 127), std::vector<int8_t>(n, -127)});
  }
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const auto& [a, b] : data) {
      int64_t want = 0;
      for (size_t i = 0; i < a.size(); ++i) want += int64_t{a[i]} * b[i];
      ASSERT_EQ(dot_i8(a.data(), b.data(), a.size()), want)
          << hwy::TargetName(target) << " n=" << a.size();
      ASSERT_EQ(dot_i8_reference(a.data(), b.data(), a.size()), want);
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(CosineKernels, CoarseCopies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    std::vector<int8_t> want;
    float factor;  // NaN: a NaN factor
  };
  const std::vector<Case> cases = {
      {{0.5f, -1.0f, 0.25f, 0.0f}, {64, -127, 32, 0}, 1.0f / (127.0f * std::sqrt(1.3125f))},
      {{3.0f, 4.0f}, {95, 127}, 4.0f / (127.0f * 5.0f)},
      {{0.0f, 0.0f, 0.0f}, {0, 0, 0}, 0.0f},
      {{1.0f, nan, 2.0f}, {0, 0, 0}, nan},
      {{1.0f, -inf}, {0, 0}, nan},
      {{1e-30f, 0.0f}, {0, 0}, 0.0f},  // the squared norm underflows: compares as a zero vector
  };
  for (const Case& c : cases) {
    std::vector<int8_t> got(c.v.size(), 99);
    const float sq = dot(c.v.data(), c.v.data(), c.v.size());
    const float f = quantize_coarse(c.v.data(), c.v.size(), inverse_norm(sq), got.data());
    EXPECT_EQ(got, c.want) << c.v[0];
    if (std::isnan(c.factor)) {
      EXPECT_TRUE(std::isnan(f)) << c.v[0];
    } else {
      EXPECT_FLOAT_EQ(f, c.factor) << c.v[0];
    }
  }
  // The coarse similarity is close to the exact one.
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  for (int rep = 0; rep < 50; ++rep) {
    std::vector<float> a(384), b(384);
    for (size_t i = 0; i < a.size(); ++i) a[i] = g(rng), b[i] = a[i] + 2 * g(rng);
    std::vector<int8_t> qa(a.size()), qb(b.size());
    const float fa = quantize_coarse(a.data(), a.size(),
                                     inverse_norm(dot(a.data(), a.data(), a.size())), qa.data());
    const float fb = quantize_coarse(b.data(), b.size(),
                                     inverse_norm(dot(b.data(), b.data(), b.size())), qb.data());
    EXPECT_NEAR(float(dot_i8(qa.data(), qb.data(), qa.size())) * fa * fb, *cosine_similarity(a, b),
                0.01);
  }
}

TEST(CosineKernels, ReferenceIsAccurateToSinglePrecision) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1, 1);
  for (size_t n : {3u, 64u, 384u, 1000u}) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = unit(rng), b[i] = unit(rng);
    double ab = 0, a2 = 0, b2 = 0;
    for (size_t i = 0; i < n; ++i)
      ab += double(a[i]) * b[i], a2 += double(a[i]) * a[i], b2 += double(b[i]) * b[i];
    const double exact = ab / std::sqrt(a2) / std::sqrt(b2);
    EXPECT_NEAR(*cosine_similarity(a, b), exact, 1e-5) << n;
  }
}

}  // namespace
}  // namespace kelvarin::index::hnsw

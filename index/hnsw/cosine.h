// Cosine similarity of single-precision vectors, computed by SIMD kernels chosen at run time.
//
// Every replica builds its vector graphs locally, possibly on different processors, so the kernels
// must give the same bits whatever instruction set runs them. They do: each of the three sums
// (a·b, a·a, b·b) is kept in 32 single-precision partial sums, element i going to partial sum
// i mod 32 in element order, whatever the vector width (two 16-lane registers, four of 8, eight of
// 4, or 32 scalars); multiplications and additions stay separate (no fused multiply-add); the 32
// partial sums are then added in one fixed pairwise order. The final combination is done in
// double precision with correctly rounded square roots. The kernel itself stays out of this
// header: it lives in cosine_kernels.cpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/error.h"

namespace kelvarin::index::hnsw {

struct CosineError {
  enum class Kind : uint8_t { DimMismatch, Empty };
  Kind kind = Kind::Empty;
  uint64_t left = 0;   // DimMismatch only
  uint64_t right = 0;  // DimMismatch only

  static CosineError dim_mismatch(uint64_t left, uint64_t right) {
    return {Kind::DimMismatch, left, right};
  }
  static CosineError empty() { return {Kind::Empty, 0, 0}; }

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const CosineError&, const CosineError&) = default;
};

// The three sums the cosine is made of, each in the fixed summation order described above.
struct CosineSums {
  float ab = 0;
  float a2 = 0;
  float b2 = 0;
};

// Both spans have n elements (unchecked).
CosineSums cosine_sums(const float* a, const float* b, size_t n);
// The sums of a and b after scaling each by a power of two that brings its largest magnitude into
// [0.5, 1). The scaling is exact and the cosine does not depend on the scale, so these give the
// cosine that the plain sums would give in unbounded precision, but cannot overflow or underflow:
// what a cosine is computed from when a plain sum of two finite vectors does (a component beyond
// about 1.8e19 squares to infinity, vectors of very small components square to nearly or exactly
// 0). A vector with a non-finite component, or none but zeros, is not scaled.
CosineSums cosine_sums_scaled(const float* a, const float* b, size_t n);
// Whether every one of the n components is finite.
bool all_finite(const float* v, size_t n);
// Below this squared norm a vector's sums are taken from scaled copies: squares of components
// under about 1e-19 lose bits to underflow, and under about 1e-23 vanish, so that a vector that
// short would have a squared norm of 0 beside a non-zero dot product (a similarity of 1 with any
// vector it has a positive dot product with, minus infinity with the others). Above it, squares
// lost to underflow are far too small to count.
inline constexpr float kMinPlainSquaredNorm = 0x1p-60f;
// Whether the sums of two vectors need cosine_sums_scaled in their place: one overflowed, or a
// squared norm is too small to be exact, though both vectors are finite. Ordinary vectors never
// take it, so their cosines keep their bits.
inline bool sums_out_of_range(float ab, float a2, float b2, const float* a, const float* b,
                              size_t n) {
  if (std::isfinite(ab) && std::isfinite(a2) && std::isfinite(b2) &&
      !(a2 < kMinPlainSquaredNorm) && !(b2 < kMinPlainSquaredNorm)) {
    return false;
  }
  return all_finite(a, n) && all_finite(b, n);
}
// Σ aᵢbᵢ in the same order as CosineSums::ab; dot(a, a, n) equals cosine_sums(a, x, n).a2 for any
// x, so a vector's squared norm can be computed once and reused.
float dot(const float* a, const float* b, size_t n);
// out[k] ← dot(a, bs[k], n) for every k < count, with the same bits, for less work: one pass over
// `a` serves a few of the others at a time.
void dot_many(const float* a, const float* const* bs, size_t count, size_t n, float* out);

// Σ aᵢbᵢ over 8-bit integers: exact at any length, the same on every instruction set.
int64_t dot_i8(const int8_t* a, const int8_t* b, size_t n);
// The same sum in plain scalar code (what the kernels are tested against).
int64_t dot_i8_reference(const int8_t* a, const int8_t* b, size_t n);

// A vector rounded to 8-bit integers for a cheap first look at its similarities: out[i] ←
// round(v[i] · 127 / max|v|), and the returned factor f makes cosine(a, b) ≈ dot_i8(a',
// b')·f_a·f_b. `inv_norm` is 1/|v|. A zero vector gives zeros and factor 0 (similarity 0 with
// anything); a vector with a non-finite component gives zeros and a NaN factor (NaN with anything),
// as the exact cosine does.
float quantize_coarse(const float* v, size_t n, double inv_norm, int8_t* out);

// 1/√x in double precision: correctly rounded, so the same bits everywhere. Callers that compare
// one vector many times cache it.
inline double inverse_norm(float sq) { return 1.0 / std::sqrt(static_cast<double>(sq)); }

// The cosine distance in [0, 2] from the three sums and the inverse norms of a2 and b2: 0 when
// both norms are 0, 1 when the dot product is 0, else 1 − ab·(1/√a2)·(1/√b2) clamped at 0. NaN
// inputs give NaN, never an abort.
inline double cosine_distance_from_parts(float ab, float a2, double inv_a, float b2, double inv_b) {
  if (a2 == 0.0f && b2 == 0.0f) return 0.0;
  if (ab == 0.0f) return 1.0;
  const double d = 1.0 - static_cast<double>(ab) * inv_a * inv_b;
  return d <= 0.0 ? 0.0 : d;  // a NaN fails the test and stays NaN
}

inline double cosine_distance_from_sums(float ab, float a2, float b2) {
  return cosine_distance_from_parts(ab, a2, inverse_norm(a2), b2, inverse_norm(b2));
}

// The cosine distance of two vectors of equal length (unchecked).
inline double cosine_distance(const float* a, const float* b, size_t n) {
  CosineSums s = cosine_sums(a, b, n);
  if (sums_out_of_range(s.ab, s.a2, s.b2, a, b, n)) s = cosine_sums_scaled(a, b, n);
  return cosine_distance_from_sums(s.ab, s.a2, s.b2);
}

// 1 − the distance, in single precision. Fails on different lengths or two empty slices.
std::expected<float, CosineError> cosine_similarity(std::span<const float> a,
                                                    std::span<const float> b);

// The same similarity from precomputed sums (callers that cache squared norms).
inline float similarity_from_sums(float ab, float a2, float b2) {
  return 1.0f - static_cast<float>(cosine_distance_from_sums(ab, a2, b2));
}

// The sums computed in plain scalar code, in exactly the kernels' order: the reference the
// kernels are tested against.
CosineSums cosine_sums_reference(const float* a, const float* b, size_t n);

// Name of the instruction set the dispatcher currently runs the kernels on (e.g. "AVX2").
const char* cosine_kernel_target();

}  // namespace kelvarin::index::hnsw

KELVARIN_DISPLAY_FORMATTER(kelvarin::index::hnsw::CosineError);

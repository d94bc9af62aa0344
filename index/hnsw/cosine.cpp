#include "index/hnsw/cosine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kelvarin::index::hnsw {

std::string CosineError::display() const {
  switch (kind) {
    case Kind::DimMismatch:
      return fmt::format("cosine dimension mismatch: {} vs {}", left, right);
    case Kind::Empty:
      return "cosine of zero-length vectors is undefined";
  }
  return "cosine error";
}

std::string CosineError::debug() const {
  switch (kind) {
    case Kind::DimMismatch:
      return fmt::format("DimMismatch {{ left: {}, right: {} }}", left, right);
    case Kind::Empty:
      return "Empty";
  }
  return "CosineError";
}

std::expected<float, CosineError> cosine_similarity(std::span<const float> a,
                                                    std::span<const float> b) {
  if (a.size() != b.size()) return std::unexpected(CosineError::dim_mismatch(a.size(), b.size()));
  if (a.empty()) return std::unexpected(CosineError::empty());
  CosineSums s = cosine_sums(a.data(), b.data(), a.size());
  if (sums_out_of_range(s.ab, s.a2, s.b2, a.data(), b.data(), a.size())) {
    s = cosine_sums_scaled(a.data(), b.data(), a.size());
  }
  return similarity_from_sums(s.ab, s.a2, s.b2);
}

bool all_finite(const float* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

namespace {

float largest_magnitude(const float* v, size_t n) {
  float max = 0;
  for (size_t i = 0; i < n; ++i) max = std::max(max, std::fabs(v[i]));
  return max;
}

// v·2^−e with e such that the largest magnitude lands in [0.5, 1): exact, since only exponents
// change (a component far below the largest may become subnormal or 0, far too small to count in
// a sum the largest one's square is part of). `max` is largest_magnitude(v, n).
void scale_into(const float* v, size_t n, float max, std::vector<float>& out) {
  out.assign(v, v + n);
  if (max == 0 || !std::isfinite(max)) return;
  int e = 0;
  (void)std::frexp(max, &e);
  for (float& x : out) x = std::ldexp(x, -e);
}

}  // namespace

CosineSums cosine_sums_scaled(const float* a, const float* b, size_t n) {
  thread_local std::vector<float> sa, sb;
  const float ma = all_finite(a, n) ? largest_magnitude(a, n) : 0;
  const float mb = all_finite(b, n) ? largest_magnitude(b, n) : 0;
  scale_into(a, n, ma, sa);
  scale_into(b, n, mb, sb);
  return cosine_sums(sa.data(), sb.data(), n);
}

float quantize_coarse(const float* v, size_t n, double inv_norm, int8_t* out) {
  std::fill(out, out + n, int8_t{0});
  float max = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return std::numeric_limits<float>::quiet_NaN();
    max = std::max(max, std::fabs(v[i]));
  }
  // A vector too small for its squared norm to stay above zero compares like a zero vector.
  const float scale = 127.0f / max;
  if (max == 0 || !std::isfinite(inv_norm) || !std::isfinite(scale)) return 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<int8_t>(std::clamp(std::nearbyint(v[i] * scale), -127.0f, 127.0f));
  }
  double norm_max = inv_norm * static_cast<double>(max);  // max / |v|
  if (inv_norm == 0) {
    // The squared norm overflowed: max / |v| is the same for the vector scaled by a power of two.
    thread_local std::vector<float> scaled;
    scale_into(v, n, max, scaled);
    const float sq = dot(scaled.data(), scaled.data(), n);
    norm_max = inverse_norm(sq) * static_cast<double>(largest_magnitude(scaled.data(), n));
  }
  return static_cast<float>(norm_max / 127.0);
}

}  // namespace kelvarin::index::hnsw

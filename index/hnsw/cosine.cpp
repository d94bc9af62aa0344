#include "index/hnsw/cosine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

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
  const CosineSums s = cosine_sums(a.data(), b.data(), a.size());
  return similarity_from_sums(s.ab, s.a2, s.b2);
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
  return static_cast<float>(inv_norm * static_cast<double>(max) / 127.0);
}

}  // namespace kelvarin::index::hnsw

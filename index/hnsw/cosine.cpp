#include "index/hnsw/cosine.h"

#include <fmt/format.h>

#include <cmath>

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

double cosine_distance_from_sums(float ab, float a2, float b2) {
  if (a2 == 0.0f && b2 == 0.0f) return 0.0;
  if (ab == 0.0f) return 1.0;
  // Correctly rounded square roots and divisions in double precision: the same bits everywhere.
  const double d = 1.0 - static_cast<double>(ab) * (1.0 / std::sqrt(static_cast<double>(a2))) *
                             (1.0 / std::sqrt(static_cast<double>(b2)));
  // A NaN fails this test and stays NaN.
  return d <= 0.0 ? 0.0 : d;
}

std::expected<float, CosineError> cosine_similarity(std::span<const float> a,
                                                    std::span<const float> b) {
  if (a.size() != b.size()) return std::unexpected(CosineError::dim_mismatch(a.size(), b.size()));
  if (a.empty()) return std::unexpected(CosineError::empty());
  const CosineSums s = cosine_sums(a.data(), b.data(), a.size());
  return similarity_from_sums(s.ab, s.a2, s.b2);
}

}  // namespace kelvarin::index::hnsw

#include "index/hnsw/cosine.h"

#include <fmt/format.h>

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

}  // namespace kelvarin::index::hnsw

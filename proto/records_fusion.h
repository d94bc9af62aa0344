// Learned fusion weights of a group: the leader's normalization into the stored row and the
// reranker's reading of a row (current rows, legacy six-wide rows, corrupt or odd-width rows).
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace kelvarin::v1 {
class FusionWeights;
}

namespace kelvarin::proto {

// Score components, in stored order: bm25, cosine, bfs, pas, hebbian, salience, ppr, clue.
inline constexpr size_t kFusionDims = 8;
inline constexpr size_t kLegacyFusionDims = 6;

// The leader's normalization of raw inputs: non-finite inputs count as 0; each weight is
// 0.05 + 0.6 times its softmax share, so every weight is at least 0.05 and they sum to 1; all
// 0.125 when the softmax sum is not a positive finite number.
std::array<float, kFusionDims> normalize_fusion_weights(std::span<const double, kFusionDims> raw);

// The row to store: the weights and dims 8.
void fill_fusion_weights(std::span<const float, kFusionDims> weights,
                         kelvarin::v1::FusionWeights* out);

struct FusionRead {
  enum class Status {
    Learned,   // `weights` holds the eight weights to fuse with
    Corrupt,   // dims is neither 0 nor the number of weights: the group is cold
    BadWidth,  // neither eight nor six weights: the group is cold
  };
  Status status = Status::BadWidth;
  std::array<double, kFusionDims> weights{};
  // The number of stored weights, for the once-per-width report of a cold group.
  size_t width = 0;

  bool learned() const { return status == Status::Learned; }
};

// Reads a stored row. A six-wide legacy row is adapted in memory (never rewritten): each weight
// w becomes max((w - 0.05) / 0.7, 0) (0 when not finite), the six are scaled to 0.05 + 0.45 of
// their share, ppr and clue get 0.125 each; all 0.125 when the share sum is not positive finite.
// Reporting a cold width is the caller's business.
FusionRead read_fusion_weights(const kelvarin::v1::FusionWeights& row);

}  // namespace kelvarin::proto

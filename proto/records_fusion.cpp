/*
 * Turns raw scores into eight stored weights and reads stored rows back. The writing path
 * normalizes to floats, then copies them into the row together with their count. The reading path
 * compares the counts first, takes eight weights as they are, and rescales six into the eight-wide
 * layout.
 */
#include "proto/records_fusion.h"

#include <algorithm>
#include <cmath>

#include "kelvarin/v1/records.pb.h"

namespace kelvarin::proto {

std::array<float, kFusionDims> normalize_fusion_weights(std::span<const double, kFusionDims> raw) {
  std::array<double, kFusionDims> x{};
  for (size_t i = 0; i < kFusionDims; ++i) x[i] = std::isfinite(raw[i]) ? raw[i] : 0.0;
  double max = *std::max_element(x.begin(), x.end());
  std::array<double, kFusionDims> e{};
  double sum = 0;
  for (size_t i = 0; i < kFusionDims; ++i) {
    // Subtracting the maximum keeps the exponents at or below 0, so exp cannot overflow: inputs
    // 1000 and 998 give 1 and about 0.135.
    e[i] = std::exp(x[i] - max);
    sum += e[i];
  }
  std::array<float, kFusionDims> out{};
  if (!(std::isfinite(sum) && sum > 0)) {
    out.fill(0.125f);
    return out;
  }
  for (size_t i = 0; i < kFusionDims; ++i) out[i] = static_cast<float>(0.05 + 0.6 * (e[i] / sum));
  return out;
}

void fill_fusion_weights(std::span<const float, kFusionDims> weights, v1::FusionWeights* out) {
  out->Clear();
  for (float w : weights) out->add_weights(w);
  out->set_dims(static_cast<uint32_t>(kFusionDims));
}

FusionRead read_fusion_weights(const v1::FusionWeights& row) {
  FusionRead r;
  r.width = static_cast<size_t>(row.weights_size());
  // Checked before the width, so six weights with dims 8 are corrupt, not legacy; dims 0 skips the
  // check.
  if (row.dims() != 0 && row.dims() != r.width) {
    r.status = FusionRead::Status::Corrupt;
    return r;
  }
  if (r.width == kFusionDims) {
    for (size_t i = 0; i < kFusionDims; ++i) r.weights[i] = row.weights(static_cast<int>(i));
    r.status = FusionRead::Status::Learned;
    return r;
  }
  if (r.width != kLegacyFusionDims) {
    r.status = FusionRead::Status::BadWidth;
    return r;
  }
  std::array<double, kLegacyFusionDims> w{};
  double sum = 0;
  for (size_t i = 0; i < kLegacyFusionDims; ++i) {
    double v = row.weights(static_cast<int>(i));
    w[i] = std::isfinite(v) ? std::max((v - 0.05) / 0.7, 0.0) : 0.0;
    sum += w[i];
  }
  r.status = FusionRead::Status::Learned;
  if (!(std::isfinite(sum) && sum > 0)) {
    r.weights.fill(0.125);
    return r;
  }
  // Six floors of 0.05, the 0.45 shared out and two slots of 0.125 add up to 1.
  for (size_t i = 0; i < kLegacyFusionDims; ++i) r.weights[i] = 0.05 + 0.45 * (w[i] / sum);
  r.weights[6] = 0.125;
  r.weights[7] = 0.125;
  return r;
}

}  // namespace kelvarin::proto

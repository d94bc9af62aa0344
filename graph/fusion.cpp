/*
 * Reads a group's learned weights from the store and holds the arithmetic that trains and applies
 * them. A read goes from the hashed group id to the raw row, then through the decode to the width
 * check, and ends in an error, in no weights, or in an array of floats. The vector functions touch
 * no store and keep no state. What calls share is the set of reported widths, guarded by a mutex.
 */
#include "graph/fusion.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <set>
#include <span>

#include "graph/counters.h"
#include "graph/read.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/records_fusion.h"

namespace kelvarin::graph::fusion {

namespace {

float finite(float v) { return std::isfinite(v) ? v : 0.0f; }

// Reports an unreadable row the first time its width is met in this process.
void report_unreadable(std::string_view group_id, size_t width, uint32_t dims) {
  // Both objects are allocated once and never freed, so a call made while the process shuts down
  // still finds them alive.
  static std::mutex* mu = new std::mutex;
  static std::set<size_t>* reported = new std::set<size_t>;
  {
    std::lock_guard lock(*mu);
    // The width alone is the key, so a second group with the same width stays silent.
    if (!reported->insert(width).second) return;
  }
  const std::string line = fmt::format(
      "fusion_w row for group `{}` is UNREADABLE: {} weights (row says dims={}) — expected {} "
      "(current) or {} (pre-D14, adapted on read). This group fuses as COLD (the fixed RRF "
      "formula), so it ranks like an untrained group however much it was trained; its next "
      "materialization overwrites the row. Reported once per distinct width. This message "
      "changes no behaviour.\n",
      group_id, width, dims, kComponents, proto::kLegacyFusionDims);
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

GraphResult<std::optional<Weights>> get_fusion_weights(tulmdb::Txn& txn,
                                                       const storage::Store& store, uint32_t shard,
                                                       std::string_view group_id) {
  auto raw = read::get_optional(txn, store.cf(storage::Cf::fusion_w),
                                storage::keys::fusion_w_key(shard, group_hash16(group_id)));
  if (!raw) return graph_fail(std::move(raw.error()));
  if (!*raw) return std::optional<Weights>();
  v1::FusionWeights row;
  if (auto r = proto::decode_canonical(**raw, &row); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  const auto read = proto::read_fusion_weights(row);
  if (!read.learned()) {
    report_unreadable(group_id, read.width, row.dims());
    return std::optional<Weights>();
  }
  Weights out;
  for (size_t i = 0; i < kComponents; ++i) out[i] = static_cast<float>(read.weights[i]);
  return std::optional<Weights>(out);
}

Weights normalize(const Weights& raw) {
  std::array<double, kComponents> wide{};
  for (size_t i = 0; i < kComponents; ++i) wide[i] = finite(raw[i]);
  return proto::normalize_fusion_weights(std::span<const double, kComponents>(wide));
}

v1::FusionWeights materialized_weights(const Weights& raw) {
  const Weights w = normalize(raw);
  v1::FusionWeights out;
  proto::fill_fusion_weights(std::span<const float, kComponents>(w), &out);
  return out;
}

Weights sgd_step(const Weights& weights, const Weights& gradient, float rate, float scale) {
  // Two finite factors can still overflow: 1e30 times 1e30 is infinite in a float, and the loop
  // then takes the step as 0 and leaves finite weights unchanged.
  const float step = finite(rate) * finite(scale);
  Weights out;
  for (size_t i = 0; i < kComponents; ++i) {
    // The outer guard covers an overflowing product or sum; such a component becomes 0 and does
    // not keep its old weight.
    out[i] = finite(finite(weights[i]) + finite(gradient[i]) * finite(step));
  }
  return out;
}

float weighted_sum(const Weights& weights, const Weights& scores) {
  float sum = 0;
  for (size_t i = 0; i < kComponents; ++i) sum += finite(finite(weights[i]) * finite(scores[i]));
  return sum;
}

}  // namespace kelvarin::graph::fusion

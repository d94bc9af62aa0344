// Learned fusion weights: how the learned reranker combines the eight score components of a
// candidate (bm25, cosine, bfs, pas, hebbian, salience, ppr, clue, in that order), the leader's
// normalization of a trained raw vector into the stored row, and the read of a group's row.
//
// Every operation replaces an infinite or NaN input by 0 before using it. A row that cannot be
// read is never an error: the group fuses as cold, and the width is reported once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "graph/error.h"
#include "storage/store.h"

namespace kelvarin::v1 {
class FusionWeights;
}

namespace kelvarin::graph::fusion {

inline constexpr size_t kComponents = 8;
using Weights = std::array<float, kComponents>;

// The group's weights; none for a cold group (no row, or a row of a width that cannot be read).
// A six-wide legacy row is adapted in memory and not rewritten. Engine failures are `Tulm`, a row
// that does not decode is `Decode`.
GraphResult<std::optional<Weights>> get_fusion_weights(tulmdb::Txn& txn,
                                                       const storage::Store& store, uint32_t shard,
                                                       std::string_view group_id);
// 0.05 + 0.6 of each softmax share: every weight in [0.05, 0.65], summing to 1; all 0.125 when
// the softmax sum is not a positive finite number.
Weights normalize(const Weights& raw);
// The row the leader stores: the normalized weights with dims 8.
v1::FusionWeights materialized_weights(const Weights& raw);
// w + g * (rate * scale), neither normalized nor clipped.
Weights sgd_step(const Weights& weights, const Weights& gradient, float rate, float scale);
// The sum over the components of weight times score, added in component order.
float weighted_sum(const Weights& weights, const Weights& scores);

}  // namespace kelvarin::graph::fusion

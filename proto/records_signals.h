// Rules carried beside the signal rows: the working-memory promotion of `Stats`, the decay of a
// co-activation weight, the read-time coherence scalar of a group, and the placeholder embedding
// of a trigger subscription when no embedder is configured.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvarin::v1 {
class Stats;
class CoactCounter;
class CoherenceCounters;
}  // namespace kelvarin::v1

namespace kelvarin::proto {

// A session-close promotion of an item: min(max(attention, 0) * 0.1, 0.15).
double session_close_promotion(double attention);

// Adds a buffered boost to importance_promotion, clamped to [0, 1]; a boost of 0 or less (or not
// a number) is skipped. The other fields are left as they are.
void stats_add_promotion(kelvarin::v1::Stats* stats, double boost);

// Co-activation weights: the first co-activation, the growth per co-activation, the cap, and the
// half-life of the read-time decay.
inline constexpr float kCoactFirstWeight = 0.1f;
inline constexpr double kCoactGrowth = 1.01;
inline constexpr float kCoactWeightCap = 1.0f;
inline constexpr int64_t kCoactHalfLifeUs = 14LL * 86'400'000'000;

// weight * 2^(-elapsed / 14 days), elapsed measured from last_update_us and never negative; a
// last_update_us of 0 (unknown) reads the weight undecayed.
double coact_effective_weight(const kelvarin::v1::CoactCounter& c, int64_t now_us);

// The coherence scalar of a group, in [0, 1], never NaN (an empty group scores 1):
// 1 - (0.3 orphan + 0.3 contradiction + 0.2 variance_norm + 0.2 duplication), ratios over
// max(node_count, 1) capped at 1, variance from the Welford accumulator when conf_n > 1.
double coherence_of(const kelvarin::v1::CoherenceCounters& c);

// The eight-value stand-in embedding of a subscription: the first eight bytes of its context
// hash, each divided by 256.
std::vector<float> placeholder_context_embedding(std::string_view context_hash);

}  // namespace kelvarin::proto

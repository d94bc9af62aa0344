/*
 * Computes small numeric rules over signal rows: boosting a stored promotion, decaying a weight at
 * read time, scoring the counters of a group and turning hash bytes into floats. The functions
 * keep no state and do not call each other; stats_add_promotion is the one that writes to its row.
 * Tests of the form !(x > 0) send NaN to the fallback branch together with zero and negatives.
 */
#include "proto/records_signals.h"

#include <algorithm>
#include <cmath>

#include "kelvarin/v1/records.pb.h"

namespace kelvarin::proto {

double session_close_promotion(double attention) {
  if (!(attention > 0)) return 0;
  return std::min(attention * 0.1, 0.15);
}

void stats_add_promotion(v1::Stats* stats, double boost) {
  if (!(boost > 0)) return;
  // The sum is clamped as a double and narrowed to float last: 0.95 + 0.15 = 1.1 is stored as 1.
  double sum = static_cast<double>(stats->importance_promotion()) + boost;
  if (!(sum > 0)) sum = 0;  // a negative (or unreadable) stored value does not survive
  if (sum > 1) sum = 1;
  stats->set_importance_promotion(static_cast<float>(sum));
}

double coact_effective_weight(const v1::CoactCounter& c, int64_t now_us) {
  double w = c.weight();
  if (c.last_update_us() == 0) return w;
  double elapsed = static_cast<double>(now_us) - static_cast<double>(c.last_update_us());
  if (!(elapsed > 0)) return w;
  return w * std::exp2(-elapsed / static_cast<double>(kCoactHalfLifeUs));
}

double coherence_of(const v1::CoherenceCounters& c) {
  double n = static_cast<double>(std::max<uint64_t>(c.node_count(), 1));
  auto ratio = [n](uint64_t count) { return std::min(static_cast<double>(count) / n, 1.0); };
  double orphan = ratio(c.orphan_count());
  double contradiction = ratio(c.contradiction_count());
  double duplication = ratio(c.duplication_count());
  double v = 0;
  if (c.conf_n() > 1) {
    // Population variance, m2 / n: an m2 of 4 over 4 samples gives 1, which v / (v + 1) turns into
    // 0.5.
    double q = c.conf_m2() / static_cast<double>(c.conf_n());
    if (std::isfinite(q) && q > 0) v = q;
  }
  double variance_norm = v == 0 ? 0 : std::min(v / (v + 1), 1.0);
  double coherence =
      1 - (0.3 * orphan + 0.3 * contradiction + 0.2 * variance_norm + 0.2 * duplication);
  return std::clamp(coherence, 0.0, 1.0);
}

std::vector<float> placeholder_context_embedding(std::string_view context_hash) {
  std::vector<float> out;
  // A hash shorter than eight bytes gives a shorter vector, without padding.
  for (size_t i = 0; i < 8 && i < context_hash.size(); ++i) {
    out.push_back(static_cast<float>(static_cast<unsigned char>(context_hash[i])) / 256.0f);
  }
  return out;
}

}  // namespace kelvarin::proto

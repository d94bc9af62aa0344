#include "tulmdb/compaction/pick.h"

namespace kelvarin::tulmdb::compaction {

std::optional<size_t> pick_level(const std::vector<LevelSize>& levels,
                                 const ColumnFamilyConfig& config) {
  if (levels.empty()) return std::nullopt;
  const uint64_t trigger = std::max<uint64_t>(config.l0_compaction_trigger, 1);
  if (levels[0].tables >= trigger) return 0;
  const uint64_t base = config.write_buffer_size;
  const uint64_t m = std::max<uint64_t>(config.level_size_multiplier, 2);
  constexpr uint64_t kMax = ~uint64_t{0};
  uint64_t power = 1;  // m^(i-1), saturating
  for (size_t i = 1; i < levels.size(); ++i) {
    if (i > 1) power = power > kMax / m ? kMax : power * m;
    uint64_t limit = 0;
    const bool unlimited = __builtin_mul_overflow(base, power, &limit);
    if (!unlimited && levels[i].bytes > limit) return i;
  }
  return std::nullopt;
}

}  // namespace kelvarin::tulmdb::compaction

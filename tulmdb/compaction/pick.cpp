#include "tulmdb/compaction/pick.h"

#include <algorithm>

namespace kelvarin::tulmdb::compaction {

std::optional<uint64_t> level_limit(size_t i, const ColumnFamilyConfig& config) {
  const uint64_t m = std::max<uint64_t>(config.level_size_multiplier, 2);
  constexpr uint64_t kMax = ~uint64_t{0};
  uint64_t power = 1;  // m^(i-1), saturating
  for (size_t k = 1; k < i; ++k) power = power > kMax / m ? kMax : power * m;
  uint64_t limit = 0;
  if (__builtin_mul_overflow(config.write_buffer_size, power, &limit)) return std::nullopt;
  return limit;
}

std::optional<uint64_t> space_limit(const std::vector<LevelSize>& levels, size_t i,
                                    const ColumnFamilyConfig& config) {
  const auto fixed = level_limit(i, config);
  size_t deepest = levels.size();
  while (deepest > 0 && levels[deepest - 1].tables == 0) --deepest;
  if (deepest == 0 || i + 1 >= deepest) return fixed;  // level i is the deepest or below it
  const uint64_t m = std::max<uint64_t>(config.level_size_multiplier, 2);
  uint64_t share = levels[deepest - 1].bytes;
  for (size_t k = i + 1; k < deepest && share > 0; ++k) share /= m;
  const auto floor = level_limit(1, config);
  if (floor && share < *floor) share = *floor;
  return fixed ? std::min(*fixed, share) : share;
}

std::optional<size_t> pick_level(const std::vector<LevelSize>& levels,
                                 const ColumnFamilyConfig& given, bool bounded_space) {
  if (levels.empty()) return std::nullopt;
  // The limits pick_target sizes a merge by: with a zero base every limit here would be zero, so
  // a level the merge was placed in for fitting there would be picked again at once, and a run
  // would push its data one level deeper for ever.
  std::optional<ColumnFamilyConfig> based;
  if (given.write_buffer_size == 0) {
    based = given;
    based->write_buffer_size = 1;
  }
  const ColumnFamilyConfig& config = based ? *based : given;
  const uint64_t trigger = std::max<uint64_t>(config.l0_compaction_trigger, 1);
  if (levels[0].tables >= trigger) return 0;
  if (bounded_space && levels[0].tables > 0) {
    // Level 0's tables overlap one another and every level below, so of all levels its bytes are
    // the likeliest to be versions a merge drops; a few large tables could otherwise hold more
    // than level 1 may before the count is reached.
    const auto limit = level_limit(1, config);
    if (limit && levels[0].bytes > *limit) return 0;
  }
  for (size_t i = 1; i < levels.size(); ++i) {
    const auto limit = bounded_space ? space_limit(levels, i, config) : level_limit(i, config);
    if (limit && levels[i].bytes > *limit) return i;
  }
  return std::nullopt;
}

Drop reclaim_drop(const SstMeta& table, uint64_t oldest_snapshot, int64_t now, bool bottom) {
  Drop d;
  if (!table.reclaimable) return d;
  const Reclaimable& r = *table.reclaimable;
  if (bottom && r.versions > 0 && r.seq <= oldest_snapshot) {
    d = {r.versions, r.bytes};
  } else if (r.hidden > 0 && r.hidden_seq <= oldest_snapshot) {
    d = {r.hidden, r.hidden_bytes};
  }
  if (bottom && r.expiring > 0 && r.expiring_seq <= oldest_snapshot && r.expires_by <= now) {
    d.versions += r.expiring;
    d.bytes += r.expiring_bytes;
  }
  return d;
}

bool reclaimable_now(const SstMeta& table, uint64_t oldest_snapshot, int64_t now) {
  return reclaim_drop(table, oldest_snapshot, now, true).versions > 0;
}

bool worth_reclaiming(const SstMeta& table, uint64_t oldest_snapshot, int64_t now, bool bottom,
                      const ColumnFamilyConfig& config) {
  const Drop d = reclaim_drop(table, oldest_snapshot, now, bottom);
  if (d.versions == 0) return false;
  const uint64_t of_bytes = table.reclaimable->of_bytes;
  if (d.bytes >= of_bytes) return true;
  const uint64_t m = std::max<uint64_t>(config.level_size_multiplier, 2);
  return static_cast<unsigned __int128>(d.bytes) * m > of_bytes;
}

size_t pick_target(const std::vector<LevelSize>& levels, size_t s, const ColumnFamilyConfig& config,
                   bool bounded_space) {
  ColumnFamilyConfig sizing = config;
  // A zero base would make every limit zero and no level could ever hold the merge.
  sizing.write_buffer_size = std::max<uint64_t>(config.write_buffer_size, 1);
  uint64_t merged = s < levels.size() ? levels[s].bytes : 0;
  for (size_t t = s + 1;; ++t) {
    const uint64_t here = t < levels.size() ? levels[t].bytes : 0;
    const auto limit = bounded_space ? space_limit(levels, t, sizing) : level_limit(t, sizing);
    const bool fits = !limit || (merged <= ~uint64_t{0} - here && merged + here <= *limit);
    if (fits) return t;
    merged = merged > ~uint64_t{0} - here ? ~uint64_t{0} : merged + here;
  }
}

}  // namespace kelvarin::tulmdb::compaction

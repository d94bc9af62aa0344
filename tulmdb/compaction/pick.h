// Choosing what to compact, as pure functions over a column family's level list, so that the
// column family can run them under its state lock and tests can run them on plain lists.
//
// The functions are templates over the table type T (a shared table handle, or a bare `SstMeta`)
// and take a projection `meta` that gives a table's `SstMeta`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tulmdb/comparator.h"
#include "tulmdb/config.h"
#include "tulmdb/sst/sst_meta.h"

namespace kelvarin::tulmdb::compaction {

// One level as the pick sees it: number of tables and their total size (klog plus vlog bytes).
struct LevelSize {
  uint64_t tables = 0;
  uint64_t bytes = 0;
};

// The level that needs compacting into the next one, or none. Level 0 is picked once it holds
// `l0_compaction_trigger` tables (a trigger of 0 counts as 1: an empty level 0 is never picked,
// so a run that compacts until nothing is picked always ends); level i >= 1 once its size is
// strictly above write_buffer_size x m^(i-1), m = max(level_size_multiplier, 2). A limit that
// does not fit in 64 bits is no limit; a write_buffer_size of 0 sizes the limits as 1, as
// pick_target does. With `bounded_space` (`Options::bounded_space`) level 0
// is also picked once it holds a table and its bytes are strictly above level 1's limit, and the
// limits are those of `space_limit`.
std::optional<size_t> pick_level(const std::vector<LevelSize>& levels,
                                 const ColumnFamilyConfig& config, bool bounded_space = false);

// The size limit of level i >= 1, write_buffer_size x m^(i-1), or none when it does not fit in 64
// bits.
std::optional<uint64_t> level_limit(size_t i, const ColumnFamilyConfig& config);

// The limit of level i >= 1 when space is bounded: for a level above the deepest level holding a
// table, d, the smaller of level_limit(i) and the deepest level's bytes / m^(d-i), but never below
// level 1's limit; level_limit(i) for the others. Older versions of the deepest level's keys then
// take at most about a multiplier's share of its bytes per level above it, where the fixed limits
// of a young database let the level above the bottom grow as large as the bottom itself.
std::optional<uint64_t> space_limit(const std::vector<LevelSize>& levels, size_t i,
                                    const ColumnFamilyConfig& config);

// The level that a compaction of level s writes into: s + 1, or a deeper level when the merged data
// would overflow s + 1 at once. A level that a merge leaves over its limit is merged down whole by
// the very next pick, so its data would be written twice in a row; instead it joins this merge
// whole and the target moves one level down. Starting with t = s + 1 and the bytes of level s,
// while those bytes plus level t's exceed t's limit, level t joins and t grows by one. Levels past
// the last are empty and the limits grow with the depth, so this ends. With `bounded_space` the
// limits are those of `space_limit`.
size_t pick_target(const std::vector<LevelSize>& levels, size_t s, const ColumnFamilyConfig& config,
                   bool bounded_space = false);

// What a merge of one table on its own drops: how many versions, and their key and value bytes.
struct Drop {
  uint64_t versions = 0;
  uint64_t bytes = 0;
};

// What a merge of the table on its own at `oldest_snapshot` and the clock `now` would drop, from
// its reclaimable record (none without one): at the bottom (`bottom`) the hidden versions and
// tombstones, or the hidden versions alone while a snapshot still needs a tombstone, and the
// expired newest versions once the last of them has expired; above the bottom the hidden
// versions only, since tombstones and expired versions stay there for what lies below.
Drop reclaim_drop(const SstMeta& table, uint64_t oldest_snapshot, int64_t now, bool bottom);

// Whether a merge at the bottom at `oldest_snapshot` and `now` would drop something from the
// table: it has a reclaimable record that says so.
bool reclaimable_now(const SstMeta& table, uint64_t oldest_snapshot, int64_t now);

// Whether a table is worth merging on its own (at the bottom when `bottom`): the merge drops
// something, and what it drops is all of the table or more than a multiplier's share of its
// bytes (m = max(level_size_multiplier, 2)), about the share of older versions a level holds
// beside the one below it. A table written while snapshots held versions that its newer ones hide
// keeps them otherwise until a merge from above reaches its key range, which in a column family
// that is no longer written never comes, and expired versions stay at the bottom just as long; the
// share keeps the merges of a busy column family, whose short-lived snapshots leave a few such
// versions in most tables, from rewriting a table for a handful of them.
bool worth_reclaiming(const SstMeta& table, uint64_t oldest_snapshot, int64_t now, bool bottom,
                      const ColumnFamilyConfig& config);

inline int compare_with(const Comparator& cmp, std::string_view a, std::string_view b) {
  return cmp.is_bytewise() ? bytewise_compare(a, b) : cmp.compare(a, b);
}

// (smallest key, largest key) over the tables; of equal candidates the first wins; an empty list
// gives two empty keys.
template <class T, class Meta>
std::pair<std::string, std::string> key_span(const std::vector<T>& tables, const Comparator& cmp,
                                             Meta meta) {
  if (tables.empty()) return {};
  const SstMeta* lo = &meta(tables.front());
  const SstMeta* hi = lo;
  for (const T& t : tables) {
    const SstMeta& m = meta(t);
    if (compare_with(cmp, m.smallest, lo->smallest) < 0) lo = &m;
    if (compare_with(cmp, m.largest, hi->largest) > 0) hi = &m;
  }
  return {lo->smallest, hi->largest};
}

template <class T>
struct Inputs {
  // Level s in order, then every table of the levels between s and t, level by level, then the
  // overlapping tables of level t in order: newer data before older.
  std::vector<T> inputs;
  std::vector<T> kept;  // the other tables of level t, in order
  size_t level_count = 0;
};

// Level s must exist. The levels strictly between s and t join whole, so that none of them keeps
// a version older than one the merge writes below it.
template <class T, class Meta>
Inputs<T> pick_inputs(const std::vector<std::vector<T>>& levels, size_t s, size_t t,
                      const Comparator& cmp, Meta meta) {
  Inputs<T> r;
  r.level_count = levels.size();
  r.inputs = levels.at(s);
  for (size_t u = s + 1; u < t && u < levels.size(); ++u) {
    r.inputs.insert(r.inputs.end(), levels[u].begin(), levels[u].end());
  }
  if (t > s && t < levels.size()) {
    const bool any = !r.inputs.empty();
    const auto [lo, hi] = key_span(r.inputs, cmp, meta);
    for (const T& tab : levels[t]) {
      const SstMeta& m = meta(tab);
      const bool overlaps =
          any && compare_with(cmp, m.smallest, hi) <= 0 && compare_with(cmp, m.largest, lo) >= 0;
      (overlaps ? r.inputs : r.kept).push_back(tab);
    }
  }
  return r;
}

// Whether no two of the tables share a user key: sorted by smallest key, each one ends before the
// next begins. Tables like these can change level as they are, since each one then still holds
// every version of its keys that the level holds.
template <class T, class Meta>
bool disjoint(const std::vector<T>& tables, const Comparator& cmp, Meta meta) {
  std::vector<const SstMeta*> sorted;
  sorted.reserve(tables.size());
  for (const T& t : tables) sorted.push_back(&meta(t));
  std::sort(sorted.begin(), sorted.end(), [&](const SstMeta* a, const SstMeta* b) {
    return compare_with(cmp, a->smallest, b->smallest) < 0;
  });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (compare_with(cmp, sorted[i - 1]->largest, sorted[i]->smallest) >= 0) return false;
  }
  return true;
}

// The output is bottommost when t is at least the last level index and no level after t holds a
// table.
template <class T>
bool is_bottommost(const std::vector<std::vector<T>>& levels, size_t t) {
  if (levels.empty() || t + 1 < levels.size()) return false;
  for (size_t u = t + 1; u < levels.size(); ++u) {
    if (!levels[u].empty()) return false;
  }
  return true;
}

// The level list after a compaction of level s into level t: the inputs leave level s (tables
// that arrived there meanwhile stay) and the levels between s and t, level t holds the kept tables
// and the outputs sorted by smallest key, and levels are added when t is past the last.
template <class T, class Meta>
std::vector<std::vector<T>> new_levels(const std::vector<std::vector<T>>& levels, size_t s,
                                       size_t t, const std::unordered_set<uint64_t>& input_ids,
                                       const std::vector<T>& outputs, const std::vector<T>& kept,
                                       const Comparator& cmp, Meta meta) {
  const size_t n = std::max(levels.size(), t + 1);
  std::vector<std::vector<T>> out(n);
  auto by_smallest = [&](const T& a, const T& b) {
    return compare_with(cmp, meta(a).smallest, meta(b).smallest) < 0;
  };
  for (size_t u = 0; u < n; ++u) {
    if (u == s) {
      if (s < levels.size()) {
        for (const T& tab : levels[s]) {
          if (!input_ids.contains(meta(tab).id)) out[u].push_back(tab);
        }
      }
      if (t == s) {
        out[u].insert(out[u].end(), outputs.begin(), outputs.end());
        std::stable_sort(out[u].begin(), out[u].end(), by_smallest);
      }
    } else if (u == t) {
      out[u] = kept;
      out[u].insert(out[u].end(), outputs.begin(), outputs.end());
      std::stable_sort(out[u].begin(), out[u].end(), by_smallest);
    } else if (u > s && u < t && u < levels.size()) {
      for (const T& tab : levels[u]) {
        if (!input_ids.contains(meta(tab).id)) out[u].push_back(tab);
      }
    } else if (u < levels.size()) {
      out[u] = levels[u];
    }
  }
  return out;
}

}  // namespace kelvarin::tulmdb::compaction

#include "tulmdb/compaction/runner.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tulmdb/compaction/merge.h"
#include "tulmdb/compaction/pick.h"
#include "tulmdb/iterator/child_iter.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"

namespace kelvarin::tulmdb::compaction {

namespace {

const SstMeta& meta_of(const SstHandleRef& h) { return h->meta(); }

// Sets the compacting flag for the lifetime of a run.
struct CompactingMark {
  explicit CompactingMark(ColumnFamily& cf) : cf_(cf) { cf_.compacting.store(true); }
  ~CompactingMark() { cf_.compacting.store(false); }
  ColumnFamily& cf_;
};

Status run_fifo(JobHost& db, ColumnFamily& cf) {
  const auto& cfg = cf.config();
  std::vector<SstHandleRef> victims = cf.take_fifo_victims(cfg.fifo_max_bytes, cfg.fifo_max_age);
  if (victims.empty()) return {};
  // Until the MANIFEST no longer names them, the victims' files must stay: a failed write leaves
  // them out of level 0 in memory only.
  if (auto r = db.persist_manifest(); !r) return r;
  for (const auto& v : victims) {
    v->close();
    remove_table_files(db, cf, v->meta());
  }
  cf.compactions.fetch_add(victims.size());
  return {};
}

// Merges the inputs into new tables of level t and publishes them: the level list, the MANIFEST,
// then the inputs' files deleted.
Status merge_into(JobHost& db, const ColumnFamilyRef& cf, size_t s, size_t t,
                  const Inputs<SstHandleRef>& in, bool bottommost, uint64_t oldest_snapshot);

// A table of level 1 or deeper worth merging on its own at `oldest_snapshot` and `now`, with its
// level: the bottom level's first in key order, else the first of the levels above it, from the
// bottom up. Tables on a storage tier are left where they are: a merge would write them back into
// the database directory (the writer writes local files only), and the part mover moves no part
// whose tables lie on two tiers, so they would stay there with the rest of their part.
std::optional<std::pair<size_t, SstHandleRef>> reclaim_candidate(const ColumnFamily& cf,
                                                                 uint64_t oldest_snapshot,
                                                                 int64_t now) {
  std::optional<std::pair<size_t, SstHandleRef>> found;
  cf.with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    size_t bottom = levels.size();
    while (bottom > 0 && levels[bottom - 1].empty()) --bottom;
    for (size_t l = bottom; l > 1; --l) {
      for (const auto& h : levels[l - 1]) {
        if (!h->meta().tier &&
            worth_reclaiming(h->meta(), oldest_snapshot, now, l == bottom, cf.config())) {
          found.emplace(l - 1, h);
          return;
        }
      }
    }
  });
  return found;
}

// What to compact next: level `source` into level `target`, or, when `table` is set, that one
// table of level `source` (== `target`) on its own.
struct Picked {
  size_t source = 0;
  size_t target = 0;
  SstHandleRef table;
};

// What a quiet moment asks of a family once writes have settled (see `run`).
struct SettleAsk {
  bool level0 = false;  // merge level 0 down whatever its count
  bool space = false;   // judge the levels below it by `space_limit`
};

// A family's levels as the pick sees them: `sizes` as they are, and `judged` with each level
// whose merge is held at `oldest` as if empty, so that the levels below it still go.
struct LevelView {
  std::vector<LevelSize> sizes;
  std::vector<LevelSize> judged;
};

LevelView level_view(const ColumnFamily& cf, std::optional<uint64_t> oldest) {
  LevelView v;
  cf.with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    for (const auto& level : levels) {
      LevelSize l{level.size(), 0};
      for (const auto& t : level) l.bytes += t->size();
      v.sizes.push_back(l);
    }
  });
  v.judged = v.sizes;
  for (const auto& [level, at] : cf.held_merges) {
    if (level < v.judged.size() && (!oldest || at == *oldest)) v.judged[level] = LevelSize{};
  }
  return v;
}

// The level below level 0 that is over its space limit, judged with level 0 left out.
std::optional<size_t> over_space(const LevelView& v, const ColumnFamilyConfig& config) {
  if (v.judged.empty()) return std::nullopt;
  std::vector<LevelSize> below = v.judged;
  below[0] = LevelSize{};
  return pick_level(below, config, /*bounded_space=*/true);
}

// Once the levels' own limits are met: with `ask.level0`, a level 0 that holds a table and whose
// merge is not held goes down; with `ask.space`, a level over its space limit; both sized by the
// space limits, so that level 0 goes straight to where the level above the bottom may keep it.
// Only then are tables merged on their own.
std::optional<Picked> pick(JobHost& db, const ColumnFamily& cf, SettleAsk ask) {
  const LevelView v = level_view(cf, std::nullopt);
  const bool bounded = cf.ctx()->bounded_space;
  if (const auto level = pick_level(v.judged, cf.config(), bounded)) {
    return Picked{*level, pick_target(v.sizes, *level, cf.config(), bounded), nullptr};
  }
  if (ask.level0 && !v.judged.empty() && v.judged[0].tables > 0) {
    return Picked{0, pick_target(v.sizes, 0, cf.config(), bounded || ask.space), nullptr};
  }
  if (ask.space) {
    if (const auto level = over_space(v, cf.config())) {
      return Picked{*level, pick_target(v.sizes, *level, cf.config(), true), nullptr};
    }
  }
  if (auto c = reclaim_candidate(cf, db.oldest_snapshot(), db.context().now())) {
    return Picked{c->first, c->first, std::move(c->second)};
  }
  return std::nullopt;
}

// Whether the inputs of a compaction into level t can go there as they are instead of being merged.
// They can when no two of them share a user key, so a merge would only copy them, and when the
// copy would come out as the same kind of table: written with the codec of level t, on no storage
// tier, with no partition label, and, when level t is the bottom, in a column family whose bottom
// tables are not cut by partition. Tables of level t that do not overlap the inputs' span stay
// where they are either way, so the level keeps disjoint tables in key order. The versions a merge
// would drop (older ones no snapshot needs; at the bottom, tombstones and expired versions) stay
// until a later merge takes the table; reads already pass over them.
//
// At the bottom a merge is chosen instead when it would drop something from an input (a
// tombstone, a version a newer one of its key in the same table hides, or an expired version,
// that no snapshot needs):
// nothing would ever merge a moved table again to drop it, and at the bottom, with nothing below
// for a tombstone to hide, such versions are only dead weight. A table loaded at open has no
// count of them; its tombstones, which the MANIFEST counts, are enough to merge it.
bool can_move(const ColumnFamily& cf, const std::vector<SstHandleRef>& inputs, size_t s, size_t t,
              bool bottommost, uint64_t oldest_snapshot, int64_t now) {
  if (t <= s) return false;
  const ColumnFamilyConfig& cfg = cf.config();
  const uint8_t codec = cfg.codec_for_level(t);
  for (const auto& h : inputs) {
    const SstMeta& m = h->meta();
    if (m.tier || m.partition || cfg.codec_for_level(m.level) != codec) return false;
    const bool drops = m.reclaimable ? reclaimable_now(m, oldest_snapshot, now) : m.tombstones > 0;
    if (bottommost && drops) return false;
  }
  if (bottommost && cf.partitions_bottom()) return false;
  return disjoint(inputs, *cf.comparator(), meta_of);
}

// Moves the inputs to level t without rewriting them. Their files stay: the new level list names
// them. Until the MANIFEST is written the old one names the same files at their old levels, so a
// crash at any point leaves every version readable.
Status move_into(JobHost& db, const ColumnFamilyRef& cf, size_t s, size_t t,
                 const Inputs<SstHandleRef>& in) {
  std::vector<SstHandleRef> moved;
  moved.reserve(in.inputs.size());
  std::unordered_set<uint64_t> input_ids;
  for (const auto& h : in.inputs) {
    input_ids.insert(h->meta().id);
    moved.push_back(h->meta().level == t ? h : h->at_level(static_cast<uint32_t>(t)));
  }
  cf->edit_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    return new_levels(levels, s, t, input_ids, moved, in.kept, *cf->comparator(), meta_of);
  });
  return db.persist_manifest();
}

}  // namespace

size_t subcompaction_parts(uint64_t input_bytes, uint64_t part_bytes, uint64_t threads) {
  if (threads == 0) {
    const uint64_t cores = std::max<uint64_t>(1, std::thread::hardware_concurrency());
    threads = std::clamp<uint64_t>(cores / 2, 1, 4);
  }
  return static_cast<size_t>(
      std::clamp<uint64_t>(input_bytes / std::max<uint64_t>(part_bytes, 1), 1, threads));
}

void remove_table_files(const JobHost& db, const ColumnFamily& cf, const SstMeta& meta) {
  const std::string klog = cf.klog_path_for(meta);
  db.remove_sst_file(klog);
  const std::string_view stem =
      std::string_view(klog).substr(0, klog.ends_with(".klog") ? klog.size() - 5 : klog.size());
  db.remove_sst_file(std::string(stem) + ".vlog");
}

Status run(JobHost& db, const ColumnFamilyRef& cf, bool settled) {
  std::lock_guard lock(cf->compaction_lock);
  CompactingMark mark(*cf);
  if (cf->config().compaction_style == CompactionStyle::Fifo) return run_fifo(db, *cf);
  // The first merge held this run, reported once the other levels are done.
  Status held;
  SettleAsk ask{settled, settled};
  for (;;) {
    // A held merge is tried again once the oldest snapshot has moved: the versions it must keep
    // may be fewer by then.
    const uint64_t oldest = db.oldest_snapshot();
    std::erase_if(cf->held_merges, [&](const auto& h) { return h.second != oldest; });
    const auto picked = pick(db, *cf, ask);
    if (!picked) return held;
    // Level 0 is emptied once per run: tables a flush adds meanwhile wait for their trigger or
    // the next quiet moment.
    if (!picked->table && picked->source == 0) ask.level0 = false;
    const Status r = picked->table ? reclaim_table(db, cf, picked->source, picked->table)
                                   : compact_into(db, cf, picked->source, picked->target);
    if (!r) {
      if (picked->table || r.error().kind() != TulmError::Kind::TooLarge) return r;
      cf->held_merges.emplace_back(picked->source, oldest);
      if (held) held = r;
      continue;
    }
    cf->compactions.fetch_add(1);
  }
}

bool reclaim_due(JobHost& db, const ColumnFamily& cf) {
  if (cf.config().compaction_style == CompactionStyle::Fifo) return false;
  return reclaim_candidate(cf, db.oldest_snapshot(), db.context().now()).has_value();
}

bool settle_due(JobHost& db, ColumnFamily& cf) {
  if (cf.config().compaction_style == CompactionStyle::Fifo) return false;
  std::lock_guard lock(cf.compaction_lock);
  const LevelView v = level_view(cf, db.oldest_snapshot());
  if (!v.judged.empty() && v.judged[0].tables > 0) return true;
  return over_space(v, cf.config()).has_value();
}

Result<Reclaimable> count_reclaimable(const std::shared_ptr<const Reader>& table,
                                      const Comparator& cmp) {
  ReclaimCounter counter;
  // Each block is read once, by the only walk it gets: caching it would push out live ones.
  SstIterator it(table, /*fill_cache=*/false);
  std::string prev;
  bool first = true;
  for (it.seek_to_first(); it.valid(); it.next()) {
    const std::string_view key = it.key();
    counter.add(first || compare_with(cmp, key, prev) != 0, key.size(), it.value_len(), it.seq(),
                it.expire_at(), it.tombstone());
    prev.assign(key);
    first = false;
  }
  if (it.error()) return fail(*it.error());
  return counter.result();
}

struct LoadedCounter::Progress {
  ColumnFamilyRef cf;
  SstHandleRef table;
  std::unique_ptr<SstIterator> it;
  ReclaimCounter counter;
  std::string prev;
  bool first = true;
};

LoadedCounter::LoadedCounter() = default;
LoadedCounter::~LoadedCounter() = default;

bool LoadedCounter::step(const std::vector<ColumnFamilyRef>& families, uint64_t slice_blocks) {
  if (!progress_) {
    for (const auto& cf : families) {
      if (cf->config().compaction_style == CompactionStyle::Fifo) continue;
      SstHandleRef uncounted;
      cf->with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
        for (size_t l = levels.size(); l > 1 && !uncounted; --l) {
          for (const auto& h : levels[l - 1]) {
            if (!h->meta().reclaimable && !h->meta().tier) {
              uncounted = h;
              break;
            }
          }
        }
      });
      if (uncounted) {
        progress_ = std::make_unique<Progress>();
        progress_->cf = cf;
        progress_->table = std::move(uncounted);
        break;
      }
    }
    if (!progress_) return false;
  }
  Progress& p = *progress_;
  // Merged or moved since the last slice (its outputs carry their writer's count), or its family
  // dropped: nothing left to count.
  bool stands = false;
  if (std::find(families.begin(), families.end(), p.cf) != families.end()) {
    p.cf->with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
      for (const auto& level : levels) {
        stands = stands || std::find(level.begin(), level.end(), p.table) != level.end();
      }
    });
  }
  if (!stands) {
    progress_.reset();
    return true;
  }
  // A table that cannot be read now is counted as dropping nothing: it is not tried again on
  // every quiet moment, and a merge from above still reaches it.
  bool readable = true;
  if (!p.it) {
    if (auto reader = p.table->reader()) {
      // Each block is read once, by the only walk it gets: caching it would push out live ones.
      p.it = std::make_unique<SstIterator>(*reader, /*fill_cache=*/false);
      p.it->seek_to_first();
    } else {
      readable = false;
    }
  }
  if (readable) {
    SstIterator& it = *p.it;
    const Comparator& cmp = *p.cf->comparator();
    uint64_t blocks = 0;
    while (it.valid() && blocks < slice_blocks) {
      const std::string_view key = it.key();
      p.counter.add(p.first || compare_with(cmp, key, p.prev) != 0, key.size(), it.value_len(),
                    it.seq(), it.expire_at(), it.tombstone());
      p.prev.assign(key);
      p.first = false;
      if (it.last_in_block()) ++blocks;
      it.next();
    }
    if (it.valid()) return true;
    readable = !it.error();
  }
  const Reclaimable counted = readable ? p.counter.result() : Reclaimable{};
  const SstHandleRef replaced = p.table->with_reclaimable(counted);
  {
    // No merge may take the table's old handle into the list it makes while the new one goes in.
    std::lock_guard lock(p.cf->compaction_lock);
    // Replaced where it still stands; a merge or move that took it meanwhile made new handles.
    p.cf->edit_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
      auto next = levels;
      for (auto& level : next) {
        for (auto& h : level) {
          if (h == p.table) h = replaced;
        }
      }
      return next;
    });
  }
  progress_.reset();
  return true;
}

Status reclaim_table(JobHost& db, const ColumnFamilyRef& cf, size_t level,
                     const SstHandleRef& table) {
  Inputs<SstHandleRef> in;
  bool bottommost = false;
  cf->with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    if (level == 0 || level >= levels.size()) return;
    for (const auto& h : levels[level]) {
      if (h->meta().id == table->meta().id) in.inputs = {h};
    }
    in.level_count = levels.size();
    // The bottom as `reclaim_candidate` finds it, no table below: a merge that dropped a whole
    // bottom table can leave its level in the list, empty.
    bottommost = std::none_of(levels.begin() + static_cast<ptrdiff_t>(level) + 1, levels.end(),
                              [](const auto& l) { return !l.empty(); });
  });
  // Gone from its level meanwhile (merged or moved by another job): nothing to do.
  if (in.inputs.empty()) return {};
  return merge_into(db, cf, level, level, in, bottommost, db.oldest_snapshot());
}

Status compact_into(JobHost& db, const ColumnFamilyRef& cf, size_t s, size_t t) {
  const Comparator& cmp = *cf->comparator();
  Inputs<SstHandleRef> in;
  bool bottommost = false;
  bool have_source = false;
  cf->with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    if (s >= levels.size()) return;
    have_source = true;
    in = pick_inputs(levels, s, t, cmp, meta_of);
    // Level-0 tables enter in rotation order (see ColumnFamily::flush_imm), so nothing older
    // than these inputs waits in a memtable or sits above them once no level below t holds a
    // table.
    bottommost = is_bottommost(levels, t);
  });
  if (!have_source || in.inputs.empty()) return {};
  const uint64_t oldest_snapshot = db.oldest_snapshot();
  if (can_move(*cf, in.inputs, s, t, bottommost, oldest_snapshot, db.context().now())) {
    return move_into(db, cf, s, t, in);
  }
  return merge_into(db, cf, s, t, in, bottommost, oldest_snapshot);
}

namespace {

Status merge_into(JobHost& db, const ColumnFamilyRef& cf, size_t s, size_t t,
                  const Inputs<SstHandleRef>& in, bool bottommost, uint64_t oldest_snapshot) {
  const Comparator& cmp = *cf->comparator();
  MergeParams p;
  p.comparator = cf->comparator();
  p.oldest_snapshot = oldest_snapshot;
  p.bottommost = bottommost;
  p.now = db.context().now();
  p.target_level = static_cast<uint32_t>(t);
  p.dir = cf->dir();
  p.config = cf->config();
  if (bottommost) {
    auto resolver = cf->partition_resolver_snapshot();
    if (!resolver) return fail(std::move(resolver.error()));
    p.partitions = std::move(*resolver);
  }
  for (const auto& h : in.inputs) {
    if (const auto& c = h->meta().created_ns) {
      p.created_ns = std::max(p.created_ns.value_or(0), *c);
    }
  }
  p.next_file = [&db] { return db.next_file_number(); };
  p.file_ops = db.context().file_ops;
  p.expected_keys = 4096;
  p.table_index_budget = cf->table_index_budget();

  std::vector<std::shared_ptr<const Reader>> readers;
  readers.reserve(in.inputs.size());
  uint64_t input_bytes = 0;
  for (const auto& h : in.inputs) {
    auto reader = h->reader();
    if (!reader) return fail(std::move(reader.error()));
    readers.push_back(std::move(*reader));
    input_bytes += h->size();
  }
  auto make_children = [&readers] {
    std::vector<std::unique_ptr<ChildIter>> children;
    children.reserve(readers.size());
    // Each input block is read once here and its table is about to go: caching it would only push
    // out the blocks that readers come back to.
    for (const auto& r : readers) children.push_back(table_child(r, /*fill_cache=*/false));
    return children;
  };
  // A large compaction is merged in key ranges on several threads at once: a single merge of the
  // whole level falls behind the flushes of a fast load, and level 0 then piles up in front of
  // every read.
  const std::vector<std::string> bounds =
      split_keys(readers, cmp,
                 subcompaction_parts(input_bytes, p.config.write_buffer_size,
                                     db.context().compaction_threads));
  auto outputs =
      bounds.empty() ? merge_inputs(make_children(), p) : merge_ranges(make_children, bounds, p);
  if (!outputs) return fail(std::move(outputs.error()));

  std::vector<SstHandleRef> handles;
  handles.reserve(outputs->size());
  for (const auto& m : *outputs) {
    handles.push_back(cf->handle_for(m));
    // Opened here, as a flush opens its table, so that the first reads after the compaction do
    // not each open a new table on the reading thread (a failure only means a read opens it).
    (void)handles.back()->reader();
  }
  std::unordered_set<uint64_t> input_ids;
  for (const auto& h : in.inputs) input_ids.insert(h->meta().id);
  cf->edit_levels(
      [&](const std::vector<std::vector<SstHandleRef>>& levels) {
        return new_levels(levels, s, t, input_ids, handles, in.kept, cmp, meta_of);
      },
      oldest_snapshot);
  // A failed write has poisoned the database; the inputs' files stay, since the MANIFEST on disk
  // may still name them.
  if (auto r = db.persist_manifest(); !r) return r;
  for (const auto& h : in.inputs) {
    h->close();
    remove_table_files(db, *cf, h->meta());
  }
  // Their blocks would only take room from live ones until the clock came round to them; a reader
  // that still holds an input reads it from its open files again.
  if (const auto& cache = db.context().block_cache) {
    const std::vector<uint64_t> gone(input_ids.begin(), input_ids.end());
    cache->erase_files(gone);
  }
  return {};
}

}  // namespace

}  // namespace kelvarin::tulmdb::compaction

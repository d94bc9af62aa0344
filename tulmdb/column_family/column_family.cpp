#include "tulmdb/column_family/column_family.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <type_traits>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/text.h"
#include "tulmdb/iterator/child_iter.h"
#include "tulmdb/memtable/epoch.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb {

namespace {

constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();

// The best version found so far by a point read. A single read keeps the winning value itself;
// a batch read (`kInto`) writes it straight into the caller's answer, so that it is copied once,
// into room the caller keeps from batch to batch, and no buffer of the batch's own changes hands
// between families.
template <bool kInto>
struct BestOf {
  bool have = false;
  uint64_t seq = 0;
  bool deleted = false;
  std::conditional_t<kInto, std::string*, std::string> value{};

  void offer(MemLookup&& r) {
    if (!take(r)) return;
    out() = std::move(r.value);
  }
  // The same for an answer whose value is a view: copied into the room the value already has.
  void offer(const LookupView& r) {
    if (!take(r)) return;
    out().assign(r.value);
  }
  // A source with no version above `source_max` can only offer what loses to the version held.
  bool settled(uint64_t source_max) const { return have && source_max <= seq; }

 private:
  std::string& out() {
    if constexpr (kInto) {
      return *value;
    } else {
      return value;
    }
  }
  // Whether `r` beats the version held (on equal sequences the earlier source wins), taking its
  // sequence and kind when it does.
  template <typename Found>
  bool take(const Found& r) {
    if (!r.found || (have && r.seq <= seq)) return false;
    have = true;
    seq = r.seq;
    deleted = r.deleted;
    return true;
  }
};
using Best = BestOf<false>;
using BestInto = BestOf<true>;

// The highest sequence of any version found so far.
struct Newest {
  bool have = false;
  uint64_t seq = 0;

  void offer(MemLookup&& r) {
    if (r.found && (!have || r.seq > seq)) {
      have = true;
      seq = r.seq;
    }
  }
  bool settled(uint64_t source_max) const { return have && source_max <= seq; }
};

// The filter hash of a key, computed once per hash function for all the tables of one read.
struct KeyHashes {
  std::string_view key;
  uint64_t hash[2] = {0, 0};
  bool have[2] = {false, false};

  bool may_contain(const Bloom& filter) {
    const uint8_t id = filter.hash_id();
    if (id > 1) return filter.may_contain(key);
    if (!have[id]) {
      hash[id] = Bloom::hash_key(id, key);
      have[id] = true;
    }
    return filter.may_contain_hash(hash[id]);
  }
  void prefetch(const Bloom& filter) {
    const uint8_t id = filter.hash_id();
    if (id > 1) return;
    if (!have[id]) {
      hash[id] = Bloom::hash_key(id, key);
      have[id] = true;
    }
    filter.prefetch_hash(hash[id]);
  }
};

}  // namespace

uint64_t column_family_id(std::string_view name) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// SstHandle

std::shared_ptr<const Reader> SstHandle::pinned() const {
  std::lock_guard lock(mu_);
  return reader_;
}

std::shared_ptr<const Reader> SstHandle::pinned_ref_in_epoch() const {
  // Non-null only while the handle or, once closed, the reclaimer holds a reference (see close),
  // which the caller's pin keeps alive.
  const Reader* r = pinned_in_epoch();
  return r != nullptr ? r->shared_from_this() : nullptr;
}

Result<std::shared_ptr<const Reader>> SstHandle::reader() {
  if (auto r = pinned()) return r;
  auto opened = cache_->get(table_);
  if (!opened) return opened;
  // A value log that vanished between the opening of the table's two files (a compaction retired
  // the table meanwhile) must not pass for a table without one: its values would read as damage.
  if (meta_.vlog_bytes > 0 && !(*opened)->has_vlog()) {
    (void)cache_->close(table_.file_id, table_.klog_path);
    // The table file it did open is about to be deleted too: the storage must not keep it open.
    (*opened)->storage()->release((*opened)->klog_path());
    return fail(TulmError::io(IoError::from_errno(ENOENT, (*opened)->vlog_path())));
  }
  {
    // Two first readers may both open it: the first to pin wins, and both use that one.
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (!reader_) {
        reader_ = std::move(*opened);
        raw_reader_.store(reader_.get(), std::memory_order_release);
      }
      return reader_;
    }
  }
  // Retired while it was being opened: undo what the opening left in the caches.
  const auto& r = *opened;
  (void)cache_->close(table_.file_id, table_.klog_path);
  r->storage()->release(r->klog_path());
  if (r->has_vlog()) r->storage()->release(r->vlog_path());
  return r;
}

namespace {
void delete_reader_ref(void* p) { delete static_cast<std::shared_ptr<const Reader>*>(p); }
}  // namespace

void SstHandle::close() {
  std::shared_ptr<const Reader> pinned_reader;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    raw_reader_.store(nullptr, std::memory_order_release);
    pinned_reader = std::move(reader_);
  }
  // A point read pinned in the epoch may still use the reader through its raw pointer: the
  // handle's reference goes to the reclaimer.
  if (pinned_reader) {
    epoch::retire(new std::shared_ptr<const Reader>(pinned_reader), delete_reader_ref);
  }
  auto cached = cache_->close(table_.file_id, table_.klog_path);
  if (cached || pinned_reader) {
    const auto& r = cached ? cached : pinned_reader;
    r->storage()->release(r->klog_path());
    if (r->has_vlog()) r->storage()->release(r->vlog_path());
  }
}

std::shared_ptr<SstHandle> SstHandle::same_file(SstMeta meta) const {
  auto moved = std::make_shared<SstHandle>(std::move(meta), table_, cache_);
  if (auto r = pinned()) {
    moved->raw_reader_.store(r.get(), std::memory_order_release);
    moved->reader_ = std::move(r);
  }
  return moved;
}

std::shared_ptr<SstHandle> SstHandle::at_level(uint32_t level) const {
  SstMeta meta = meta_;
  meta.level = level;
  return same_file(std::move(meta));
}

std::shared_ptr<SstHandle> SstHandle::with_reclaimable(const Reclaimable& counted) const {
  SstMeta meta = meta_;
  meta.reclaimable = counted;
  return same_file(std::move(meta));
}

// ---------------------------------------------------------------------------------------------
// Creation and loading

ColumnFamily::ColumnFamily(std::shared_ptr<CfCtx> ctx, std::string name, std::string dir,
                           ColumnFamilyConfig config, std::shared_ptr<const Comparator> cmp)
    : ctx_(std::move(ctx)),
      name_(std::move(name)),
      dir_(std::move(dir)),
      config_(std::move(config)),
      partition_rules_(config_.partition_rules),
      cmp_(std::move(cmp)),
      filters_decide_(cmp_ == nullptr || cmp_->equal_keys_share_bytes()),
      id_(column_family_id(name_)) {}

ColumnFamily::~ColumnFamily() {
  // No reader can hold this column family's view any more: they all hold the column family.
  delete view_.load(std::memory_order_acquire);
}

void ColumnFamily::delete_view(void* p) { delete static_cast<const ReadView*>(p); }

void ColumnFamily::publish_view_locked() {
  auto* v = new ReadView{state_.memtable, state_.immutables, state_.levels,
                         std::make_unique<ReadView::LevelCache[]>(state_.levels.size()),
                         state_.merged_at};
  const ReadView* old = view_.exchange(v, std::memory_order_acq_rel);
  if (old != nullptr) {
    epoch::retire(const_cast<ReadView*>(old), delete_view);
    // Frees the views replaced before, unless a read still pins them.
    epoch::collect();
  }
}

std::string ColumnFamily::debug() const {
  return fmt::format("ColumnFamily {{ name: {} }}", common::debug_quote(name_));
}

namespace {

LogSettings log_settings(const CfCtx& ctx, const ColumnFamilyConfig& config, bool no_log) {
  LogSettings s;
  s.sync_mode = config.sync_mode;
  s.sync_interval = config.sync_interval;
  s.no_log = no_log;
  s.poison = ctx.poison;
  s.sync_counter = ctx.wal_sync_count;
  s.ops = ctx.file_ops;
  return s;
}

FrameVisitor insert_into(const std::shared_ptr<Memtable>& mem) {
  return [mem](const ReplayedFrame& frame) {
    for (const auto& r : frame.records) {
      mem->put(r.key, r.value, r.seq, r.expire_at, r.tombstone, r.aux);
    }
  };
}

}  // namespace

Result<std::shared_ptr<ColumnFamily>> ColumnFamily::create(std::shared_ptr<CfCtx> ctx,
                                                           std::string name, std::string dir,
                                                           ColumnFamilyConfig config,
                                                           std::shared_ptr<const Comparator> cmp,
                                                           bool per_family_log) {
  if (auto r = ctx->file_ops->create_dirs(dir); !r) return fail(std::move(r.error()));
  // A brand-new column family has no data: logs left in its directory by an earlier attempt that
  // never reached the MANIFEST must not come back at the next open.
  if (auto stale = list_logs(dir, LogKind::ColumnFamily, ctx->file_ops)) {
    for (const auto& log : *stale) remove_wal_files(log.path, ctx->file_ops);
  }
  std::shared_ptr<ColumnFamily> cf(
      new ColumnFamily(ctx, std::move(name), std::move(dir), std::move(config), std::move(cmp)));
  cf->state_.memtable = Memtable::make(cf->cmp_);
  cf->state_.levels.resize(1);
  auto opened = LogChain::open(cf->dir_, LogKind::ColumnFamily,
                               log_settings(*ctx, cf->config_, ctx->read_only || !per_family_log),
                               insert_into(cf->state_.memtable), true);
  if (!opened) return fail(std::move(opened.error()));
  cf->log_ = std::move(opened->chain);
  cf->publish_view_locked();
  return cf;
}

Result<ColumnFamily::Loaded> ColumnFamily::load(std::shared_ptr<CfCtx> ctx, std::string name,
                                                std::string dir, ColumnFamilyConfig config,
                                                std::shared_ptr<const Comparator> cmp,
                                                const std::vector<SstMeta>& tables,
                                                bool per_family_log) {
  std::shared_ptr<ColumnFamily> cf(
      new ColumnFamily(ctx, std::move(name), std::move(dir), std::move(config), std::move(cmp)));
  size_t nlevels = 1;
  for (const auto& t : tables) nlevels = std::max<size_t>(nlevels, size_t{t.level} + 1);
  cf->state_.levels.resize(nlevels);
  for (const auto& t : tables) cf->state_.levels[t.level].push_back(cf->handle_for(t));
  for (size_t l = 1; l < nlevels; ++l) {
    std::stable_sort(cf->state_.levels[l].begin(), cf->state_.levels[l].end(),
                     [&](const SstHandleRef& a, const SstHandleRef& b) {
                       return cf->cmp_->compare(a->meta().smallest, b->meta().smallest) < 0;
                     });
  }
  cf->table_index_budget_.store(ctx->table_index_budget, std::memory_order_relaxed);
  auto mem = Memtable::make(cf->cmp_);
  // The per-family logs are replayed in either layout: a database migrated to the unified layout
  // has none left, but if one were there its versions would be lost otherwise.
  ReplaySplit split;
  auto opened = LogChain::open(cf->dir_, LogKind::ColumnFamily,
                               log_settings(*ctx, cf->config_, ctx->read_only || !per_family_log),
                               replay_into(*mem, split, 0), true);
  if (!opened) return fail(std::move(opened.error()));
  cf->log_ = std::move(opened->chain);
  // Commits that overflowed a table's index started the next memtable: they do again, or the
  // flush of the one memtable they would meet in here could never succeed. The memtables before
  // the last hold none of the logs: the last one's flush, which comes after theirs, deletes them.
  auto mems = split.split(std::move(mem), cf->table_index_budget_.load(std::memory_order_relaxed));
  cf->state_.memtable = std::move(mems.back());
  mems.pop_back();
  for (auto& m : mems) {
    auto imm = std::make_shared<ImmMemtable>();
    imm->memtable = std::move(m);
    cf->state_.immutables.push_back(std::move(imm));
  }
  if (!per_family_log && !ctx->read_only && cf->state_.memtable->entries() == 0) {
    // Empty logs left from before a move to the unified layout: nothing to keep.
    for (const auto& p : cf->log_->wal_paths()) remove_wal_files(p, ctx->file_ops);
  }
  cf->publish_view_locked();
  // Flushed once the workers run; a read-only database keeps them in memory.
  if (!ctx->read_only) {
    for (const auto& imm : cf->state_.immutables) cf->send_flush_job(imm);
  }
  return Loaded{std::move(cf), opened->stats.max_seq};
}

std::string ColumnFamily::klog_path_for(const SstMeta& meta) const {
  if (!meta.tier) return fmt::format("{}/{}.klog", dir_, meta.id);
  const TierEntry* tier = ctx_->tiers ? ctx_->tiers->find(*meta.tier) : nullptr;
  const std::string& root = tier ? tier->root : ctx_->tiers->root();
  return fmt::format("{}/cf-{}/{}.klog", root, name_, meta.id);
}

SstHandleRef ColumnFamily::handle_for(const SstMeta& meta) const {
  std::shared_ptr<Storage> storage = ctx_->tiers->default_storage();
  if (meta.tier) {
    if (const TierEntry* tier = ctx_->tiers->find(*meta.tier)) storage = tier->storage;
  }
  TableRef ref{klog_path_for(meta), std::move(storage), ctx_->block_cache, cmp_, meta.id};
  return std::make_shared<SstHandle>(meta, std::move(ref), ctx_->table_cache);
}

// ---------------------------------------------------------------------------------------------
// Reads

bool ColumnFamily::still_listed(const SstHandleRef& table) const {
  std::shared_lock lock(state_mu_);
  for (const auto& level : state_.levels) {
    if (std::find(level.begin(), level.end(), table) != level.end()) return true;
  }
  return false;
}

namespace {
// How often a read starts over because a table it chose was replaced and deleted before it could
// open it. Each time, the replacement is already in the levels, so only a column family whose
// tables are replaced faster than one read can open one runs out; a bound still keeps a read
// from chasing such churn for ever.
constexpr int kReplacedTableRetries = 64;
constexpr uint32_t kNoError = ~uint32_t{0};
// The most room a batch read's per-key value keeps for the next batch on its thread.
constexpr size_t kKeptValueBytes = 256;
// The most probes (and so values) whose room a batch read keeps for the next on its thread.
constexpr size_t kKeptProbes = 1024;
}  // namespace

Result<const Reader*> ColumnFamily::reader_for_read(
    const SstHandleRef& table, int attempt, std::shared_ptr<const Reader>& opened_here) const {
  if (const Reader* pinned = table->pinned_in_epoch()) return pinned;
  auto opened = table->reader();
  if (!opened) {
    // A table never opened before, deleted by a compaction after the read chose it.
    if (opened.error().is_io_not_found() && attempt < kReplacedTableRetries &&
        !still_listed(table)) {
      return nullptr;
    }
    return fail(std::move(opened.error()));
  }
  opened_here = std::move(*opened);
  return opened_here.get();
}

template <typename Sink>
Status ColumnFamily::visit_sources(std::string_view key, uint64_t read_seq, ReadAt at,
                                   Sink& sink) const {
  KeyHashes hashes{key};
  // The clock is read once, and only when a source is searched: a miss that every filter answers
  // (with nothing in the memtables) never asks for the time.
  int64_t now_at = 0;
  bool have_now = false;
  auto now = [&] {
    if (!have_now) {
      now_at = ctx_->now();
      have_now = true;
    }
    return now_at;
  };
  for (int attempt = 0;; ++attempt) {
    // The unified memtables first: see UnifiedStore::memtables.
    if (ctx_->unified) sink.offer(ctx_->unified->get(id_, key, read_seq, now()));
    // Everything below is reached through the read view; the pin keeps it (and what it holds)
    // alive until the read is done.
    epoch::Guard pin;
    const ReadView& view = *view_.load(std::memory_order_acquire);
    if (view.levels.empty()) KV_FATAL("column family without level 0");
    if (at == ReadAt::Committed && read_seq < view.merged_at) {
      read_seq = view.merged_at;
      // The unified memtables were searched at the older sequence, and must be searched before
      // the view is taken: both again (what was offered stays valid, the highest sequence wins).
      if (ctx_->unified) continue;
    }
    // A memtable's highest sequence is raised before a version enters it, so it bounds every
    // version a lookup could find there; zero means it holds none.
    auto search = [&](const Memtable& mem) {
      const uint64_t max = mem.max_seq();
      if (max != 0 && !sink.settled(max)) sink.offer(mem.get(key, read_seq, now()));
    };
    search(*view.active);
    for (auto it = view.immutables.rbegin(); it != view.immutables.rend(); ++it) {
      search(*(*it)->memtable);
    }
    // One table: its answer offered; false with `again` set when the read must start over.
    bool again = false;
    auto consult = [&](const SstHandleRef& table) -> Status {
      std::shared_ptr<const Reader> opened_here;
      auto chosen = reader_for_read(table, attempt, opened_here);
      if (!chosen) return fail(std::move(chosen.error()));
      // Starting over undoes nothing: offers are idempotent (the highest sequence wins).
      if (*chosen == nullptr) {
        again = true;
        return {};
      }
      const Reader* reader = *chosen;
      if (filters_decide_ && reader->filter() && !hashes.may_contain(*reader->filter())) return {};
      auto r = reader->get_unfiltered(key, read_seq, now());
      if (!r) return fail(std::move(r.error()));
      sink.offer(std::move(*r));
      return {};
    };
    // Level 0: every table whose key range holds the key, newest first.
    for (const auto& t : view.levels[0]) {
      if (sink.settled(t->meta().max_seq)) continue;
      if (cmp_->compare(t->meta().smallest, key) > 0 || cmp_->compare(t->meta().largest, key) < 0) {
        continue;
      }
      if (auto s = consult(t); !s) return s;
      if (again) break;
    }
    // Deeper levels: the one table whose range may hold the key.
    for (size_t l = 1; l < view.levels.size() && !again; ++l) {
      const auto& level = view.levels[l];
      auto it = std::partition_point(level.begin(), level.end(), [&](const SstHandleRef& t) {
        return cmp_->compare(t->meta().largest, key) < 0;
      });
      if (it == level.end() || sink.settled((*it)->meta().max_seq) ||
          cmp_->compare(key, (*it)->meta().smallest) < 0) {
        continue;
      }
      if (auto s = consult(*it); !s) return s;
    }
    if (!again) return {};
  }
}

Result<std::string> ColumnFamily::get(std::string_view key, uint64_t read_seq, ReadAt at) const {
  Best best;
  if (auto visited = visit_sources(key, read_seq, at, best); !visited) {
    return fail(std::move(visited.error()));
  }
  if (!best.have || best.deleted) return fail(TulmError::not_found());
  return std::move(best.value);
}

namespace {

// `order` (the positions of `keys`) sorted as the keys sort in byte order. The keys of one batch
// mostly share a long prefix (a node's rows share its id), so a compare of whole keys spends its
// time on bytes that cannot decide: each key's first eight bytes past the prefix all of them
// share are taken once, and whole keys are compared only where those tie.
// How many of the first `n` bytes of `a` and `b` (both at least that long) are equal before the
// first that differs: eight at a time, as the keys of a batch share most of their bytes.
size_t equal_prefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

void sort_bytewise(std::span<const std::string_view> keys, std::vector<uint32_t>& order) {
  size_t shared = keys[0].size();
  for (std::string_view k : keys.subspan(1)) {
    shared = equal_prefix(k.data(), keys[0].data(), std::min(shared, k.size()));
  }
  thread_local std::vector<std::pair<uint64_t, uint32_t>> ranked;
  ranked.resize(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i)
    ranked[i] = {common::get_be64_padded(keys[i], shared), i};
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return bytewise_compare(keys[a.second], keys[b.second]) < 0;
  });
  for (size_t i = 0; i < keys.size(); ++i) order[i] = ranked[i].second;
}

}  // namespace

void ColumnFamily::get_many(std::span<const std::string_view> keys, uint64_t read_seq,
                            std::vector<Result<std::string>>& out, ReadAt at) const {
  // Kept small: every source walks the whole array. Errors are rare and live apart.
  struct Probe {
    KeyHashes hashes;
    BestInto best;
    uint32_t slot = 0;
    uint32_t error = kNoError;
    bool open() const { return error == kNoError; }
  };
  std::vector<TulmError> errors;
  // The probes in key order, built once in place.
  thread_local std::vector<uint32_t> order;
  thread_local std::vector<Probe> probes;
  order.resize(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) order[i] = i;
  // The family's order, without a virtual call when it is byte order: sorting the keys and
  // placing them against every table's bounds compare often.
  struct Order {
    const Comparator& of;
    bool bytewise;
    int compare(std::string_view a, std::string_view b) const {
      return bytewise ? bytewise_compare(a, b) : of.compare(a, b);
    }
  };
  const Order cmp{*cmp_, cmp_->is_bytewise()};
  if (!std::is_sorted(keys.begin(), keys.end(), [&cmp](std::string_view a, std::string_view b) {
        return cmp.compare(a, b) < 0;
      })) {
    if (cmp.bytewise) {
      sort_bytewise(keys, order);
    } else {
      std::sort(order.begin(), order.end(),
                [&](uint32_t a, uint32_t b) { return cmp.compare(keys[a], keys[b]) < 0; });
    }
  }
  // The probes of the thread's last batch are reset in place rather than made anew. Each writes
  // its answer into the caller's string for its key, which keeps its room: a caller that reuses
  // `out` reads a batch of small values without allocating for them.
  out.resize(keys.size());
  probes.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    Probe& p = probes[i];
    p.hashes = KeyHashes{keys[order[i]]};
    p.best.have = false;
    p.best.seq = 0;
    p.best.deleted = false;
    Result<std::string>& o = out[order[i]];
    if (o.has_value()) {
      o->clear();
    } else {
      o = std::string();
    }
    p.best.value = &*o;
    p.slot = order[i];
    p.error = kNoError;
  }
  auto fail_probe = [&errors](Probe& p, TulmError e) {
    p.error = static_cast<uint32_t>(errors.size());
    errors.push_back(std::move(e));
  };
  thread_local std::vector<Probe*> group;  // the thread's, as `probes` are
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // Started over on a newer view, judged by a newer clock: what the older ones found is
      // forgotten, or a key answered by them would be judged at another instant than the rest.
      for (Probe& p : probes) {
        p.best.have = false;
        p.best.seq = 0;
        p.best.deleted = false;
        p.best.value->clear();
        p.error = kNoError;
      }
      errors.clear();
    }
    // Expiry is judged by a clock read once the view is in hand, once per attempt: a clock read
    // before the view could judge one that a bottom merge, running by a later clock, has already
    // rid of versions this clock still calls live, while the keys of the batch found in
    // memtables are judged live by it. The unified memtables must be searched before the view is
    // taken (see UnifiedStore::memtables), so there the clock is read before both, as a single
    // read reads it.
    int64_t now = 0;
    // Per key, the sources come in the order a single read visits them, so that equal sequences
    // resolve alike.
    if (ctx_->unified) {
      now = ctx_->now();
      thread_local std::vector<std::string_view> asked;
      thread_local std::vector<MemLookup> found;
      asked.clear();
      for (const Probe& p : probes) {
        if (p.open()) asked.push_back(p.hashes.key);
      }
      found.resize(asked.size());
      ctx_->unified->get_many(id_, asked, read_seq, now, found);
      size_t j = 0;
      for (Probe& p : probes) {
        if (p.open()) p.best.offer(std::move(found[j++]));
      }
      // A value taken from here left the caller's former room in its place: a large one is not
      // kept by the thread until its next read.
      for (MemLookup& f : found) {
        if (f.value.capacity() > kKeptValueBytes) std::string().swap(f.value);
      }
    }
    epoch::Guard pin;
    const ReadView& view = *view_.load(std::memory_order_acquire);
    if (view.levels.empty()) KV_FATAL("column family without level 0");
    if (at == ReadAt::Committed && read_seq < view.merged_at) {
      read_seq = view.merged_at;
      // As a single read does (see visit_sources): the unified memtables again, then the view.
      if (ctx_->unified) continue;
    }
    if (!ctx_->unified) now = ctx_->now();
    // A memtable's highest sequence of zero means it holds no version (see visit_sources): in
    // the unified layout the family's own memtables stay empty, and are not searched key by key.
    const uint64_t active_max = view.active->max_seq();
    for (Probe& p : probes) {
      if (active_max == 0) break;
      if (p.open() && !p.best.settled(active_max)) {
        p.best.offer(view.active->get(p.hashes.key, read_seq, now));
      }
    }
    for (auto it = view.immutables.rbegin(); it != view.immutables.rend(); ++it) {
      const Memtable& mem = *(*it)->memtable;
      const uint64_t mem_max = mem.max_seq();
      if (mem_max == 0) continue;
      for (Probe& p : probes) {
        if (p.open() && !p.best.settled(mem_max))
          p.best.offer(mem.get(p.hashes.key, read_seq, now));
      }
    }
    // The keys the filters let through, then the tables' answers for all of them, each key in
    // its own table; the filters' words for a few keys are asked for before any of them is
    // tested.
    auto look_into = [&](std::span<Probe* const> asked, std::span<const Reader::TableKey> in) {
      thread_local std::vector<Probe*> passed;
      thread_local std::vector<Reader::TableKey> passed_keys;
      passed.clear();
      passed_keys.clear();
      for (size_t from = 0; from < in.size(); from += Reader::kBatchWidth) {
        const size_t to = std::min(in.size(), from + Reader::kBatchWidth);
        for (size_t i = from; i < to; ++i) {
          if (const auto& filter = in[i].table->filter(); filter && filters_decide_) {
            asked[i]->hashes.prefetch(*filter);
          }
        }
        for (size_t i = from; i < to; ++i) {
          const auto& filter = in[i].table->filter();
          if (filters_decide_ && filter && !asked[i]->hashes.may_contain(*filter)) continue;
          passed.push_back(asked[i]);
          passed_keys.push_back(in[i]);
        }
      }
      thread_local std::string scratch;
      Reader::get_each_view(std::span<const Reader::TableKey>(passed_keys), read_seq, now, scratch,
                            [&](size_t i, Result<LookupView>&& r) {
                              if (!r) {
                                fail_probe(*passed[i], std::move(r.error()));
                              } else {
                                passed[i]->best.offer(*r);
                              }
                            });
      if (scratch.capacity() > kKeptValueBytes) std::string().swap(scratch);
    };
    // One table for the keys in `group` (in key order). Sets `again` when the read must start
    // over, as a single read does.
    bool again = false;
    auto consult = [&](const SstHandleRef& table) {
      std::shared_ptr<const Reader> opened_here;
      auto chosen = reader_for_read(table, attempt, opened_here);
      if (!chosen) {
        for (Probe* p : group) fail_probe(*p, chosen.error());
        return;
      }
      if (*chosen == nullptr) {
        again = true;
        return;
      }
      thread_local std::vector<Reader::TableKey> in;
      in.clear();
      for (Probe* p : group) in.push_back(Reader::TableKey{*chosen, p->hashes.key});
      look_into(group, in);
    };
    // Level 0: every table whose key range holds the key, newest first.
    for (const auto& t : view.levels[0]) {
      const SstMeta& meta = t->meta();
      group.clear();
      auto from = std::partition_point(probes.begin(), probes.end(), [&](const Probe& p) {
        return cmp.compare(p.hashes.key, meta.smallest) < 0;
      });
      for (auto p = from; p != probes.end() && cmp.compare(p->hashes.key, meta.largest) <= 0; ++p) {
        if (p->open() && !p->best.settled(meta.max_seq)) group.push_back(&*p);
      }
      if (group.empty()) continue;
      consult(t);
      if (again) break;
    }
    // Deeper levels: per key, the one table whose range may hold it; keys in order meet the
    // tables in order. A level's tables are looked into together: a batch's keys mostly spread
    // over many of them, a few keys to each, and looked up one table at a time, the few keys of
    // each could overlap only their own misses; taken together, all the level's keys go through
    // each step (filters, then index, cache and blocks) at once. The tables are chosen exactly as
    // one at a time: a table that must be looked up anew ends the choosing, and the tables before
    // it are still looked into before the read starts over.
    thread_local std::vector<Probe*> level_probes;
    thread_local std::vector<Reader::TableKey> level_keys;
    thread_local std::vector<std::shared_ptr<const Reader>> opened;
    for (size_t l = 1; l < view.levels.size() && !again; ++l) {
      const auto& level = view.levels[l];
      level_probes.clear();
      level_keys.clear();
      opened.clear();
      auto table = level.begin();
      for (size_t i = 0; i < probes.size() && !again;) {
        const std::string_view key = probes[i].hashes.key;
        table = std::partition_point(table, level.end(), [&](const SstHandleRef& t) {
          return cmp.compare(t->meta().largest, key) < 0;
        });
        if (table == level.end()) break;
        const SstMeta& meta = (*table)->meta();
        group.clear();
        for (; i < probes.size() && cmp.compare(probes[i].hashes.key, meta.largest) <= 0; ++i) {
          Probe& p = probes[i];
          if (p.open() && !p.best.settled(meta.max_seq) &&
              cmp.compare(p.hashes.key, meta.smallest) >= 0) {
            group.push_back(&p);
          }
        }
        if (group.empty()) continue;
        std::shared_ptr<const Reader> opened_here;
        auto chosen = reader_for_read(*table, attempt, opened_here);
        if (!chosen) {
          for (Probe* p : group) fail_probe(*p, chosen.error());
          continue;
        }
        if (*chosen == nullptr) {
          again = true;
          break;
        }
        if (opened_here) opened.push_back(std::move(opened_here));
        for (Probe* p : group) {
          level_probes.push_back(p);
          level_keys.push_back(Reader::TableKey{*chosen, p->hashes.key});
        }
      }
      if (level_keys.empty()) continue;
      look_into(level_probes, level_keys);
      // A table opened for this read alone is let go now, not kept open until the next batch.
      opened.clear();
    }
    if (!again) break;
  }
  // The found values are in place already.
  for (Probe& p : probes) {
    Result<std::string>& o = out[p.slot];
    if (!p.open()) {
      o = fail(std::move(errors[p.error]));
    } else if (!p.best.have || p.best.deleted) {
      o = fail(TulmError::not_found());
    }
  }
  // What is kept for the next batch stays bounded: a thread that once read a huge batch does not
  // hold a probe per key of it for good.
  if (probes.size() > kKeptProbes) probes.clear();
  if (group.capacity() > kKeptProbes) std::vector<Probe*>().swap(group);
}

Result<uint64_t> ColumnFamily::peek_seq(std::string_view key) const {
  Newest newest;
  if (auto visited = visit_sources(key, kMaxSeq, ReadAt::Snapshot, newest); !visited) {
    return fail(std::move(visited.error()));
  }
  return newest.seq;
}

namespace {

bool overlaps(const Comparator& cmp, const SstMeta& m, const Bound& lower, const Bound& upper) {
  switch (lower.kind) {
    case Bound::Kind::Included:
      if (cmp.compare(m.largest, lower.key) < 0) return false;
      break;
    case Bound::Kind::Excluded:
      if (cmp.compare(m.largest, lower.key) <= 0) return false;
      break;
    case Bound::Kind::Unbounded:
      break;
  }
  switch (upper.kind) {
    case Bound::Kind::Included:
      if (cmp.compare(m.smallest, upper.key) > 0) return false;
      break;
    case Bound::Kind::Excluded:
      if (cmp.compare(m.smallest, upper.key) >= 0) return false;
      break;
    case Bound::Kind::Unbounded:
      break;
  }
  return true;
}

}  // namespace

bool ColumnFamily::disjoint_ascending(const std::vector<SstHandleRef>& tables, size_t from) const {
  for (size_t i = from + 1; i < tables.size(); ++i) {
    if (cmp_->compare(tables[i - 1]->meta().largest, tables[i]->meta().smallest) >= 0) return false;
  }
  return true;
}

LevelReaders ColumnFamily::level_readers(const ReadView& view, size_t l) const {
  const std::vector<SstHandleRef>& level = view.levels[l];
  if (level.size() < 2) return nullptr;
  ReadView::LevelCache& cache = view.level_cache[l];
  int state = cache.state.load(std::memory_order_acquire);
  if (state == 2) return cache.readers;
  if (state != 0) return nullptr;
  if (!disjoint_ascending(level, 0)) {
    cache.state.compare_exchange_strong(state, 3, std::memory_order_acq_rel);
    return nullptr;
  }
  std::vector<std::shared_ptr<const Reader>> readers;
  readers.reserve(level.size());
  for (const auto& t : level) {
    auto r = t->pinned_ref_in_epoch();
    if (!r) return nullptr;  // opened by the caller's slower path; a later iterator makes the list
    readers.push_back(std::move(r));
  }
  auto made =
      std::make_shared<const std::vector<std::shared_ptr<const Reader>>>(std::move(readers));
  if (cache.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
    cache.readers = made;
    cache.state.store(2, std::memory_order_release);
  }
  return made;
}

Iterator ColumnFamily::new_iterator(uint64_t read_seq, std::shared_ptr<Memtable> own_writes,
                                    Bound lower, Bound upper, ReadAt at) const {
  // The sequence the own writes carry: they shadow what is committed up to it.
  const uint64_t own_seq = read_seq;
  for (int attempt = 0;; ++attempt) {
    std::vector<std::shared_ptr<Memtable>> unified;
    if (ctx_->unified) unified = ctx_->unified->memtables();
    std::shared_ptr<Memtable> active;
    std::vector<std::shared_ptr<ImmMemtable>> immutables;
    // The readers of the tables within the bounds; a table not opened yet has none until it is
    // opened below, and only such a table's handle is kept (the others' handles are not needed,
    // so their shared counters are left alone).
    std::vector<std::shared_ptr<const Reader>> readers;
    std::vector<std::pair<size_t, SstHandleRef>> unopened;
    // Where each run of tables that becomes one level child starts in `readers`; a table outside
    // every run gets a child of its own.
    std::vector<std::pair<size_t, size_t>> runs;
    // Whole levels whose readers iterators share, each with the place in `readers` it comes at.
    std::vector<std::pair<size_t, LevelReaders>> shared;
    {
      // The read view is the state as the last change under the state lock left it; the pin
      // keeps it alive while its references are copied.
      epoch::Guard pin;
      const ReadView& view = *view_.load(std::memory_order_acquire);
      if (view.levels.empty()) KV_FATAL("column family without level 0");
      if (at == ReadAt::Committed && read_seq < view.merged_at) {
        read_seq = view.merged_at;
        // The unified memtables were listed before the view, as they must be: again.
        if (ctx_->unified) continue;
      }
      active = view.active;
      immutables = view.immutables;
      // Room for the usual shape in one allocation each: level 0's tables and one entry per
      // deeper level.
      readers.reserve(view.levels[0].size() + view.levels.size());
      shared.reserve(view.levels.size());
      for (size_t l = 0; l < view.levels.size(); ++l) {
        if (l > 0) {
          // A shared level holds all its tables, also those outside the bounds: a level child
          // only enters the tables a movement reaches, and the iterator keeps to the bounds.
          if (auto whole = level_readers(view, l)) {
            shared.emplace_back(readers.size(), std::move(whole));
            continue;
          }
        }
        const size_t first = readers.size();
        // Whether the level's tables taken so far hold disjoint ascending key ranges.
        bool ascending = true;
        const SstMeta* last = nullptr;
        for (const auto& t : view.levels[l]) {
          if (!overlaps(*cmp_, t->meta(), lower, upper)) continue;
          if (last != nullptr && cmp_->compare(last->largest, t->meta().smallest) >= 0) {
            ascending = false;
          }
          last = &t->meta();
          auto r = t->pinned_ref_in_epoch();
          if (!r) unopened.emplace_back(readers.size(), t);
          readers.push_back(std::move(r));
        }
        if (l > 0 && readers.size() - first > 1 && ascending) {
          runs.emplace_back(first, readers.size());
        }
      }
    }
    // Tables not opened yet are opened now. One that a compaction deleted in between has been
    // replaced in the levels: assemble again.
    bool again = false;
    for (auto& [i, table] : unopened) {
      auto opened = table->reader();
      if (!opened) {
        if (opened.error().is_io_not_found() && attempt < kReplacedTableRetries &&
            !still_listed(table)) {
          again = true;
          break;
        }
        return Iterator::failed(cmp_, std::move(opened.error()));
      }
      readers[i] = std::move(*opened);
    }
    if (again) continue;
    if (own_writes && read_seq != own_seq) {
      // Moved forward: the own writes must still shadow every committed version it shows.
      auto moved = Memtable::make(cmp_, /*with_filter=*/false);
      own_writes->for_each([&](const Memtable::VersionView& v) {
        moved->put_ref(v.key, v.value, read_seq, v.expire_at, v.tombstone, v.aux);
        return true;
      });
      own_writes = std::move(moved);
    }
    std::vector<std::unique_ptr<ChildIter>> children;
    children.reserve(3 + unified.size() + immutables.size() + readers.size() + shared.size());
    if (own_writes) children.push_back(mem_child(std::move(own_writes)));
    if (ctx_->unified) {
      for (auto& c : ctx_->unified->children_in(unified, id_, cmp_, upper)) {
        children.push_back(std::move(c));
      }
    }
    // A memtable without entries gets no child: every version the iterator may show was in place
    // before its read sequence was taken, as a point read relies on too. With the unified
    // memtable the family's own memtable stays empty, and a child would only add its seek.
    if (active && active->entries() != 0) children.push_back(mem_child(std::move(active)));
    for (auto it = immutables.rbegin(); it != immutables.rend(); ++it) {
      if ((*it)->memtable->entries() != 0) children.push_back(mem_child((*it)->memtable));
    }
    size_t next_run = 0;
    size_t next_shared = 0;
    for (size_t i = 0;;) {
      while (next_shared < shared.size() && shared[next_shared].first == i) {
        children.push_back(level_child(std::move(shared[next_shared++].second)));
      }
      if (i == readers.size()) break;
      if (next_run < runs.size() && runs[next_run].first == i) {
        const auto [b, e] = runs[next_run++];
        children.push_back(level_child(std::vector<std::shared_ptr<const Reader>>(
            std::make_move_iterator(readers.begin() + b),
            std::make_move_iterator(readers.begin() + e))));
        i = e;
      } else {
        children.push_back(table_child(std::move(readers[i++])));
      }
    }
    return Iterator(cmp_, std::move(children), read_seq, ctx_->now(), std::move(lower),
                    std::move(upper));
  }
}

// ---------------------------------------------------------------------------------------------
// Levels

size_t ColumnFamily::l0_len() const {
  std::shared_lock lock(state_mu_);
  return state_.levels.empty() ? 0 : state_.levels[0].size();
}

std::vector<std::pair<uint64_t, uint64_t>> ColumnFamily::level_summary() const {
  std::shared_lock lock(state_mu_);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& level : state_.levels) {
    uint64_t bytes = 0;
    for (const auto& t : level) bytes += t->size();
    out.emplace_back(level.size(), bytes);
  }
  return out;
}

std::vector<SstMeta> ColumnFamily::snapshot_ssts() const {
  std::shared_lock lock(state_mu_);
  std::vector<SstMeta> out;
  for (const auto& level : state_.levels) {
    for (const auto& t : level) out.push_back(t->meta());
  }
  return out;
}

void ColumnFamily::replace_levels(std::vector<std::vector<SstHandleRef>> levels) {
  std::vector<std::vector<SstHandleRef>> old;
  {
    StateWrite lock(*this);
    old = std::exchange(state_.levels, std::move(levels));
  }
}

void ColumnFamily::edit_levels(const std::function<std::vector<std::vector<SstHandleRef>>(
                                   const std::vector<std::vector<SstHandleRef>>&)>& edit,
                               uint64_t merged_at) {
  std::vector<std::vector<SstHandleRef>> old;
  {
    StateWrite lock(*this);
    state_.merged_at = std::max(state_.merged_at, merged_at);
    auto next = edit(state_.levels);
    old = std::exchange(state_.levels, std::move(next));
  }
}

void ColumnFamily::with_levels(
    const std::function<void(const std::vector<std::vector<SstHandleRef>>&)>& view) const {
  std::shared_lock lock(state_mu_);
  view(state_.levels);
}

ColumnFamilyConfig ColumnFamily::effective_config() const {
  ColumnFamilyConfig c = config_;
  std::shared_lock lock(rules_mu_);
  c.partition_rules = partition_rules_;
  return c;
}

Result<PartitionResolver> ColumnFamily::partition_resolver_snapshot() const {
  switch (config_.partition_scheme.kind) {
    case PartitionScheme::Kind::None: {
      std::shared_lock lock(rules_mu_);
      return PartitionResolver::from_rules(partition_rules_);
    }
    case PartitionScheme::Kind::Derived:
      return PartitionResolver::derived(config_.partition_scheme.fn);
    case PartitionScheme::Kind::Unresolved:
      break;
  }
  return fail(TulmError::invalid_args(
      fmt::format("column family {} uses derived partition scheme {}, which was not registered in "
                  "Options::partition_fns",
                  name_, common::debug_quote(config_.partition_scheme.name))));
}

bool ColumnFamily::partitions_bottom() const {
  if (!config_.partition_scheme.is_none()) return true;
  std::shared_lock lock(rules_mu_);
  return !partition_rules_.empty();
}

std::vector<SstHandleRef> ColumnFamily::take_fifo_victims(uint64_t size_limit, Duration age_limit) {
  const auto now = std::filesystem::file_time_type::clock::now();
  StateWrite lock(*this);
  // Oldest first: level 0 lists its tables newest first, in the order their memtables rotated.
  // Their file numbers need not follow it: each flush takes its number when a flush thread starts
  // on it, and with several threads a newer memtable's flush can start first. Dropping by number
  // could drop a newer table before an older one, and bring back the older one's versions of the
  // keys the newer one overwrote.
  const std::vector<SstHandleRef> l0(state_.levels[0].rbegin(), state_.levels[0].rend());
  std::vector<SstHandleRef> victims;
  auto is_victim = [&](const SstHandleRef& t) {
    return std::find(victims.begin(), victims.end(), t) != victims.end();
  };
  if (!age_limit.is_zero()) {
    for (const auto& t : l0) {
      std::error_code ec;
      const auto mtime =
          std::filesystem::last_write_time(fmt::format("{}/{}.klog", dir_, t->meta().id), ec);
      if (ec || mtime > now) continue;
      if (now - mtime > age_limit.to_chrono()) victims.push_back(t);
    }
  }
  if (size_limit != 0) {
    uint64_t total = 0;
    for (const auto& t : l0) total += t->size();
    for (const auto& t : l0) {
      if (total <= size_limit) break;
      if (!is_victim(t)) victims.push_back(t);
      total -= t->size();
    }
  }
  auto& level0 = state_.levels[0];
  level0.erase(std::remove_if(level0.begin(), level0.end(), is_victim), level0.end());
  return victims;
}

std::vector<BottomPart> ColumnFamily::bottom_parts() const {
  std::shared_lock lock(state_mu_);
  std::vector<BottomPart> out;
  if (state_.levels.empty()) return out;
  struct Group {
    std::vector<const SstMeta*> tables;
  };
  std::map<std::string, Group> groups;
  for (const auto& t : state_.levels.back()) {
    if (t->meta().partition) groups[*t->meta().partition].tables.push_back(&t->meta());
  }
  for (const auto& [name, g] : groups) {
    const auto& first_tier = g.tables.front()->tier;
    bool uniform = true;
    for (const SstMeta* m : g.tables) uniform = uniform && m->tier == first_tier;
    if (!uniform) continue;
    BottomPart p;
    p.name = name;
    p.tier = first_tier;
    p.first_key = g.tables.front()->smallest;
    p.newest = 0;
    for (const SstMeta* m : g.tables) {
      if (cmp_->compare(m->smallest, p.first_key) < 0) p.first_key = m->smallest;
      if (!m->created_ns) p.newest.reset();
      if (p.newest) p.newest = std::max(*p.newest, *m->created_ns);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<SstHandleRef> ColumnFamily::bottom_partition_handles(std::string_view partition) const {
  std::shared_lock lock(state_mu_);
  std::vector<SstHandleRef> out;
  if (state_.levels.empty()) return out;
  for (const auto& t : state_.levels.back()) {
    if (t->meta().partition && *t->meta().partition == partition) out.push_back(t);
  }
  return out;
}

void ColumnFamily::swap_bottom_tables(std::vector<SstHandleRef> handles) {
  StateWrite lock(*this);
  if (state_.levels.empty()) return;
  auto& bottom = state_.levels.back();
  std::erase_if(bottom, [&](const SstHandleRef& t) {
    return std::any_of(handles.begin(), handles.end(),
                       [&](const SstHandleRef& h) { return h->meta().id == t->meta().id; });
  });
  for (auto& h : handles) bottom.push_back(std::move(h));
  std::stable_sort(bottom.begin(), bottom.end(), [&](const SstHandleRef& a, const SstHandleRef& b) {
    return cmp_->compare(a->meta().smallest, b->meta().smallest) < 0;
  });
}

std::vector<std::shared_ptr<ImmMemtable>> ColumnFamily::unwritten_immutables() const {
  std::shared_lock lock(state_mu_);
  std::vector<std::shared_ptr<ImmMemtable>> out;
  for (const auto& imm : state_.immutables) {
    if (!imm->written) out.push_back(imm);
  }
  return out;
}

size_t ColumnFamily::immutable_count() const {
  std::shared_lock lock(state_mu_);
  return state_.immutables.size();
}

std::vector<std::string> ColumnFamily::wal_paths() const { return log_->wal_paths(); }
uint64_t ColumnFamily::wal_number() const { return log_->wal_number(); }

std::shared_ptr<Memtable> ColumnFamily::active_memtable() const {
  std::shared_lock lock(state_mu_);
  return state_.memtable;
}

// ---------------------------------------------------------------------------------------------
// Writes

Status ColumnFamily::admit_writer() {
  const uint64_t max_imm = std::max<uint64_t>(config_.max_immutable_memtables, 1);
  return gate_.admit([&] { return ctx_->poison->check(); },
                     [&] {
                       size_t imm;
                       {
                         std::shared_lock lock(state_mu_);
                         imm = state_.immutables.size();
                       }
                       return imm < max_imm || ctx_->shutdown->load();
                     });
}

Status ColumnFamily::apply_commit(std::span<RecordRef> ops, SeqBlock* seqs) {
  if (auto p = ctx_->poison->check(); !p) return p;
  // A read-only family has no log to take the commit. Refused before the gate: the memtables its
  // replay split off are never flushed, and a commit waiting for room behind them would hang.
  if (ctx_->read_only) return fail(TulmError::read_only("wal unavailable"));
  // Before anything is logged: a key no table holds would fail every flush of the memtable.
  uint64_t charge = 0;
  for (const RecordRef& r : ops) {
    if (auto k = check_table_key(r.key); !k) return k;
    charge += table_index_charge(r.key.size());
  }
  // So are keys that each fit a table but together would overflow the index of the memtable's
  // table: they go to the next memtable, or, too many for any table, are refused.
  const uint64_t budget = table_index_budget_.load(std::memory_order_relaxed);
  if (charge > budget) return refuse_table_index(charge, budget);
  std::shared_ptr<Memtable> mem;
  for (;;) {
    if (auto a = admit_writer(); !a) return a;
    {
      std::shared_lock lock(state_mu_);
      mem = state_.memtable;
    }
    if (mem->charge_table_index(charge, budget)) break;
    gate_.release();
    rotate_memtable(true);
  }
  if (seqs != nullptr) {
    const uint64_t base = seqs->take();
    for (RecordRef& r : ops) r.seq += base;
  }
  Status outcome;
  if (auto logged = log_->append(ops); !logged) {
    outcome = fail(std::move(logged.error()));
  } else {
    mem->put_batch(ops);
  }
  gate_.release();
  if (outcome && mem->approximate_size() >= config_.write_buffer_size) rotate_memtable(false);
  return outcome;
}

void ColumnFamily::rotate_memtable(bool force) {
  const bool rotate = gate_.begin_rotation(force, [&] {
    std::shared_lock lock(state_mu_);
    const auto& mem = state_.memtable;
    // A charge without entries is left by a commit whose logging failed.
    return (mem->entries() != 0 || mem->table_index_charged() != 0) &&
           (force || mem->approximate_size() >= config_.write_buffer_size);
  });
  if (!rotate) return;

  // No commit is in flight and none is admitted until rotating is cleared, so the log and the
  // memtable change hands together. The next log was mostly opened ahead by the last flush, and
  // the old one is closed once this memtable is flushed: neither waits on the disk here.
  std::vector<std::string> old_paths = log_->rotate();
  auto imm = std::make_shared<ImmMemtable>();
  imm->wal_paths = std::move(old_paths);
  {
    StateWrite lock(*this);
    imm->memtable = std::exchange(state_.memtable, Memtable::make(cmp_));
    state_.immutables.push_back(imm);
  }

  gate_.end_rotation();
  send_flush_job(std::move(imm));
}

void ColumnFamily::send_flush_job(std::shared_ptr<ImmMemtable> imm) {
  ctx_->pending_flushes->fetch_add(1, std::memory_order_acq_rel);
  if (!ctx_->flush_tx.send(FlushJob{shared_from_this(), std::move(imm), nullptr})) {
    ctx_->pending_flushes->fetch_sub(1, std::memory_order_acq_rel);
  }
}

Result<std::vector<std::string>> ColumnFamily::flush_imm(const std::shared_ptr<ImmMemtable>& imm,
                                                         uint64_t file_number,
                                                         const KeepVersion& keep,
                                                         uint64_t sieved_at) {
  auto table = build_l0_from(*imm->memtable, file_number, keep);
  if (!table) {
    gate_.wake();
    return fail(std::move(table.error()));
  }
  std::vector<std::string> covered;
  {
    StateWrite lock(*this);
    // What the table left out, a read-committed read below `sieved_at` might have needed: it
    // moves up to it, as after a merge. Raised before the table is in: the memtable, with every
    // version, may still be in the view, and reading it higher is as sound.
    if (keep) state_.merged_at = std::max(state_.merged_at, sieved_at);
    imm->written = true;
    imm->table = std::move(*table);
    auto& list = state_.immutables;
    if (std::find(list.begin(), list.end(), imm) == list.end()) {
      // Not a memtable of this column family's rotation: nothing to keep in order with.
      if (imm->table) state_.levels[0].insert(state_.levels[0].begin(), imm->table);
      covered = imm->wal_paths;
    }
    // Install the written prefix of the immutable list, oldest first, so that level 0 never holds
    // a table older than one below it or than a newer table already in it.
    size_t done = 0;
    while (done < list.size() && list[done]->written) {
      if (list[done]->table) state_.levels[0].insert(state_.levels[0].begin(), list[done]->table);
      covered.insert(covered.end(), list[done]->wal_paths.begin(), list[done]->wal_paths.end());
      ++done;
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(done));
  }
  gate_.wake();
  return covered;
}

void ColumnFamily::prepare_next_log() {
  if (!ctx_->shutdown->load()) log_->prepare_next();
}

void ColumnFamily::drop_flushed_logs(const std::vector<std::string>& paths) {
  log_->discard(paths);
}

Status ColumnFamily::ingest_l0(std::vector<Entry> entries, uint64_t file_number) {
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const int c = cmp_->compare(a.key, b.key);
    return c < 0 || (c == 0 && a.seq > b.seq);
  });
  return write_l0(entries, file_number);
}

Status ColumnFamily::ingest_l0_ordered(uint64_t versions, const VersionWalk& walk,
                                       uint64_t file_number) {
  auto handle = write_l0_table(versions, file_number, [&](Writer& w) -> Status {
    Status st;
    walk([&](const Memtable::VersionView& v) {
      st = w.add(v.key, v.value, v.seq, v.expire_at, v.tombstone, v.aux);
      return st.has_value();
    });
    return st;
  });
  if (!handle) return fail(std::move(handle.error()));
  if (!*handle) return {};
  StateWrite lock(*this);
  state_.levels[0].insert(state_.levels[0].begin(), std::move(*handle));
  return {};
}

Status ColumnFamily::write_l0(const std::vector<Entry>& entries, uint64_t file_number) {
  auto handle = build_l0(entries, file_number);
  if (!handle) return fail(std::move(handle.error()));
  if (!*handle) return {};
  StateWrite lock(*this);
  state_.levels[0].insert(state_.levels[0].begin(), std::move(*handle));
  return {};
}

Result<SstHandleRef> ColumnFamily::build_l0(const std::vector<Entry>& entries,
                                            uint64_t file_number) {
  return write_l0_table(entries.size(), file_number, [&](Writer& w) -> Status {
    for (const auto& e : entries) {
      if (auto r = w.add(e.key, e.value, e.seq, e.expire_at, e.tombstone, e.aux); !r) return r;
    }
    return {};
  });
}

Result<SstHandleRef> ColumnFamily::build_l0_from(const Memtable& mem, uint64_t file_number,
                                                  const KeepVersion& keep) {
  // The memtable is immutable by now and the caller keeps it alive: the table is written from
  // its nodes directly, without a copy of every version first.
  return write_l0_table(mem.entries(), file_number, [&](Writer& w) -> Status {
    Status st;
    mem.for_each([&](const Memtable::VersionView& v) {
      if (keep && !keep(v)) return true;
      st = w.add(v.key, v.value, v.seq, v.expire_at, v.tombstone, v.aux);
      return st.has_value();
    });
    return st;
  });
}

Result<SstHandleRef> ColumnFamily::write_l0_table(uint64_t entries, uint64_t file_number,
                                                  const std::function<Status(Writer&)>& feed) {
  if (entries == 0) return SstHandleRef{};
  const std::string path = fmt::format("{}/{}.klog", dir_, file_number);
  WriterOptions wo;
  wo.compression_rules = config_.compression_rules;
  wo.comparator = cmp_;
  wo.filter_fp_rate = config_.filter_fp_rate;
  wo.value_log_threshold = config_.value_log_threshold;
  wo.block_size = 4096;
  wo.expected_keys = entries;
  wo.restart_interval = 8;
  wo.filter_enabled = config_.filter_enabled;
  wo.btree_index = config_.btree_index;
  wo.default_codec = config_.codec_for_level(0);
  wo.file_ops = ctx_->file_ops;
  if (ctx_->fill_cache_on_flush && ctx_->block_cache && ctx_->block_cache->enabled()) {
    // The blocks are in hand: the first reads of them need not go to the file. A flush that fails
    // later leaves them under a file number nothing reads, until the cache evicts them. Tables of
    // any size are offered: leaving out the large ones measured worse, since the largest family
    // of the graph store (the edge incidence index) is read by every first expansion.
    wo.on_data_block = [cache = ctx_->block_cache.get(), file_number](uint64_t offset,
                                                                      std::string_view payload) {
      (void)cache->put_if_room(file_number, offset, payload);
    };
  }
  auto writer = Writer::create(path, std::move(wo));
  if (!writer) return fail(std::move(writer.error()));
  if (auto r = feed(*writer); !r) return fail(std::move(r.error()));
  auto fm = writer->finish();
  if (!fm) return fail(std::move(fm.error()));
  SstMeta meta;
  meta.created_ns = static_cast<uint64_t>(now_nanos());
  meta.smallest = std::move(fm->smallest);
  meta.largest = std::move(fm->largest);
  meta.id = file_number;
  meta.entries = fm->entries;
  meta.tombstones = fm->tombstones;
  meta.max_seq = fm->max_seq;
  meta.klog_bytes = fm->klog_bytes;
  meta.vlog_bytes = fm->vlog_bytes;
  meta.reclaimable = fm->reclaimable;
  meta.level = 0;
  SstHandleRef handle = handle_for(meta);
  // Open the new table before anyone can see it, so that its reader is pinned from the start
  // (a failure here only means the first read opens it).
  (void)handle->reader();
  return handle;
}

void ColumnFamily::close_resources() {
  (void)log_->close();
  close_tables();
}

void ColumnFamily::abandon_resources() {
  log_->abandon();
  close_tables();
}

void ColumnFamily::close_tables() {
  std::vector<SstHandleRef> tables;
  {
    std::shared_lock lock(state_mu_);
    for (const auto& level : state_.levels) tables.insert(tables.end(), level.begin(), level.end());
  }
  for (const auto& t : tables) t->close();
}

}  // namespace kelvarin::tulmdb

#include "tulmdb/unified/unified_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/coding.h"
#include "tulmdb/sst/block.h"

namespace kelvarin::tulmdb {

namespace {

constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();

// The composite key of (cf_id, key), on the stack when it is short (the common case), else in
// `heap`: a seek builds one on every call.
class CompositeBuf {
 public:
  CompositeBuf(uint64_t cf_id, std::string_view key) {
    if (kCfIdLen + key.size() <= sizeof(local_)) {
      common::store_be64(local_, cf_id);
      if (!key.empty()) std::memcpy(local_ + kCfIdLen, key.data(), key.size());
      view_ = std::string_view(local_, kCfIdLen + key.size());
    } else {
      heap_ = composite_key(cf_id, key);
      view_ = heap_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char local_[112];
  std::string heap_;
  std::string_view view_;
};

// The versions of one column family inside a unified memtable, walked in place. Every position
// outside the column family's range counts as the end. Each seek searches only the shards that
// hold a key of the family: the others could only give positions outside the range.
class UnifiedRangeChild final : public ChildIter {
 public:
  // Entries above `upper` (a user key bound of the family; none: the end of the family's range)
  // are never shown as valid by the iterator that owns this child, so a forward seek leaves out
  // the shards already past it.
  UnifiedRangeChild(std::shared_ptr<Memtable> mem, uint64_t cf_id, const Bound& upper = {})
      : it_(std::move(mem)), cf_id_(cf_id) {
    common::store_be64(prefix_, cf_id);
    if (upper.kind != Bound::Kind::Unbounded) {
      upper_ = composite_key(cf_id, upper.key);
      it_.limit_above(upper_, upper.kind == Bound::Kind::Included);
    } else if (cf_id != kMaxSeq) {
      upper_ = composite_key(cf_id + 1, {});
      it_.limit_above(upper_, false);
    }
  }
  UnifiedRangeChild(const UnifiedRangeChild&) = delete;
  UnifiedRangeChild& operator=(const UnifiedRangeChild&) = delete;

  bool valid() const override { return in_range_; }
  void seek_to_first() override {
    narrow();
    it_.seek_ge(prefix(), kMaxSeq);
    settle();
  }
  void seek_to_last() override {
    narrow();
    if (cf_id_ == kMaxSeq) {
      it_.seek_to_last();
    } else {
      // The last version before the first key of the next id.
      char next[kCfIdLen];
      common::store_be64(next, cf_id_ + 1);
      it_.seek_le(std::string_view(next, kCfIdLen), kMaxSeq);
      if (it_.valid() && !in_family(it_.user_key())) it_.prev();
    }
    settle();
  }
  void seek_ge(std::string_view key, uint64_t seq) override {
    narrow();
    const CompositeBuf ck(cf_id_, key);
    it_.seek_ge(ck.view(), seq);
    settle();
  }
  void seek_le(std::string_view key, uint64_t seq) override {
    narrow();
    const CompositeBuf ck(cf_id_, key);
    it_.seek_le(ck.view(), seq);
    settle();
  }
  void next() override {
    it_.next();
    settle();
  }
  void prev() override {
    it_.prev();
    settle();
  }
  void skip_past(uint64_t seq) override {
    it_.skip_past(seq);
    settle();
  }

  std::string_view user_key() const override { return it_.user_key().substr(kCfIdLen); }
  uint64_t seq() const override { return it_.seq(); }
  int64_t expire_at() const override { return it_.val().expire_at; }
  bool tombstone() const override { return it_.val().tombstone(); }
  bool aux() const override { return it_.val().aux(); }
  uint64_t key_prefix() const override { return key_prefix_of(user_key()); }
  Status value_into(std::string& out) const override {
    out.append(it_.val().value);
    return {};
  }
  const std::optional<TulmError>& error() const override { return no_error_; }
  bool value_view(std::string_view& out) const override {
    out = it_.val().value;
    return true;
  }

  bool step_read(bool forward, ChildPos& pos) override {
    if (forward) {
      it_.next();
    } else {
      it_.prev();
    }
    settle();
    if (!in_range_) return false;
    UnifiedRangeChild::read_pos(pos);
    return true;
  }
  void read_pos(ChildPos& pos) const override {
    pos.key = it_.user_key().substr(kCfIdLen);
    pos.prefix = key_prefix_of(pos.key);
    pos.seq = it_.seq();
    const ValView v = it_.val();
    pos.expire_at = v.expire_at;
    pos.tombstone = v.tombstone();
    // The shared memtable's bytes live as long as it does (see ChildPos::keeps_bytes).
    pos.keeps_bytes = true;
  }

 private:
  std::string_view prefix() const { return {prefix_, kCfIdLen}; }
  bool in_family(std::string_view key) const {
    return key.size() >= kCfIdLen && std::memcmp(key.data(), prefix_, kCfIdLen) == 0;
  }
  // Taken again at every seek: a shard that gained the family's first key since the last one
  // takes part from this seek on.
  void narrow() { it_.limit_shards(it_.memtable()->shards_with_prefix(cf_id_)); }
  void settle() { in_range_ = it_.valid() && in_family(it_.user_key()); }

  LazyMemIter it_;
  std::string upper_;  // the cursor's limit views these bytes
  char prefix_[kCfIdLen];
  uint64_t cf_id_;
  bool in_range_ = false;
  std::optional<TulmError> no_error_;
};

}  // namespace

std::unique_ptr<ChildIter> unified_range_child(std::shared_ptr<Memtable> mem, uint64_t cf_id,
                                               const Bound& upper) {
  return std::make_unique<UnifiedRangeChild>(std::move(mem), cf_id, upper);
}

UnifiedStore::UnifiedStore(UnifiedStoreParams params) : p_(std::move(params)) {
  if (p_.write_buffer_size == 0) p_.write_buffer_size = 64ull << 20;
  if (p_.max_immutable_memtables == 0) p_.max_immutable_memtables = 1;
  if (!p_.file_ops) p_.file_ops = posix_file_ops();
}

Result<UnifiedStore::Opened> UnifiedStore::open(UnifiedStoreParams params) {
  std::shared_ptr<UnifiedStore> store(new UnifiedStore(std::move(params)));
  store->active_ = Memtable::make(std::make_shared<Bytewise>());
  LogSettings s;
  s.sync_mode = store->p_.sync_mode;
  s.sync_interval = store->p_.sync_interval;
  s.no_log = store->p_.no_log;
  s.poison = store->p_.poison;
  s.sync_counter = store->p_.sync_counter;
  s.ops = store->p_.file_ops;
  store->table_index_budget_.store(store->p_.table_index_budget, std::memory_order_relaxed);
  auto mem = store->active_;
  ReplaySplit split;
  auto opened = LogChain::open(
      store->p_.dir, LogKind::Unified, std::move(s),
      // The tables hold the user key, without the family prefix (as a commit charges it).
      replay_into(*mem, split, kCfIdLen),
      // A directory that cannot be listed is not one without logs: opening as if it were would
      // leave out every commit they hold.
      true);
  if (!opened) return fail(std::move(opened.error()));
  store->log_ = std::move(opened->chain);
  // Split again where the commits that overflowed a table's index started the next memtable
  // (see ReplaySplit); the memtables before the last hold none of the logs, which the last one's
  // flush, after theirs, deletes. Flushed once the workers run; a read-only database keeps them.
  auto mems =
      split.split(std::move(mem), store->table_index_budget_.load(std::memory_order_relaxed));
  store->active_ = std::move(mems.back());
  mems.pop_back();
  for (auto& m : mems) {
    auto imm = std::make_shared<UnifiedImm>();
    imm->memtable = std::move(m);
    store->immutables_.push_back(imm);
    if (!store->p_.no_log) store->send_flush_job(std::move(imm));
  }
  return Opened{std::move(store), opened->stats.max_seq};
}

Status UnifiedStore::admit_writer() {
  return gate_.admit(
      [&]() -> Status {
        if (p_.poison) return p_.poison->check();
        return {};
      },
      [&] {
        // A read-only database flushes nothing: the memtables its replay split off never leave,
        // and a commit waiting for them to would wait for ever.
        if (p_.no_log) return true;
        size_t imm;
        {
          std::shared_lock lock(mu_);
          imm = immutables_.size();
        }
        return imm < p_.max_immutable_memtables || (p_.shutdown && p_.shutdown->load());
      });
}

Status UnifiedStore::commit(std::span<const CfRecords> groups, SeqBlock* seqs) {
  // Before anything is logged: a key no table holds would fail every flush of the memtable. The
  // tables hold the user key, without the family prefix the memtable puts before it.
  uint64_t charge = 0;
  for (const CfRecords& g : groups) {
    for (const RecordRef& r : g.records) {
      if (auto k = check_table_key(r.key); !k) return k;
      charge += table_index_charge(r.key.size());
    }
  }
  // So are keys that each fit a table but together would overflow the index of a table the
  // memtable's flush writes (charged for the whole memtable, more than any one family's table
  // takes): they go to the next memtable, or, too many for any table, are refused. A read-only
  // database never flushes its memtable.
  const uint64_t budget = table_index_budget_.load(std::memory_order_relaxed);
  if (!p_.no_log && charge > budget) return refuse_table_index(charge, budget);
  std::shared_ptr<Memtable> mem;
  for (;;) {
    if (auto a = admit_writer(); !a) return a;
    {
      std::shared_lock lock(mu_);
      mem = active_;
    }
    if (p_.no_log || mem->charge_table_index(charge, budget)) break;
    gate_.release();
    rotate(true);
  }
  UnifiedBatch batch(groups);
  if (seqs != nullptr) batch.add_to_seqs(seqs->take());
  Status outcome;
  if (!batch.records().empty()) {
    // A read-only database keeps its commits in memory only; otherwise a commit is acknowledged
    // only once it is logged, and without a current log it is refused.
    if (log_->logging()) {
      if (auto logged = log_->append(batch.records()); !logged) {
        outcome = fail(std::move(logged.error()));
      }
    }
    if (outcome) mem->put_batch(batch.records());
  }
  gate_.release();
  // A read-only database has no flush threads: a frozen memtable would never leave, and commits
  // would stall behind it once enough of them piled up. Its memtable just grows.
  if (outcome && !p_.no_log && mem->approximate_size() >= p_.write_buffer_size) rotate(false);
  return outcome;
}

std::vector<std::shared_ptr<Memtable>> UnifiedStore::memtables() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Memtable>> mems;
  mems.reserve(immutables_.size() + 1);
  mems.push_back(active_);
  for (auto it = immutables_.rbegin(); it != immutables_.rend(); ++it) {
    mems.push_back((*it)->memtable);
  }
  return mems;
}

namespace {
// A key's memtable hash, taken by the first memtable with entries and reused by the others a
// read checks (the active one and every immutable one), which all hash keys alike: hashing the
// key again in each of them was a good part of a read that finds nothing in memory.
class MemKeyHash {
 public:
  explicit MemKeyHash(std::string_view key) : key_(key) {}
  // Nothing found when the memtable is empty, which needs no hash.
  MemLookup get(const Memtable& m, uint64_t read_seq, int64_t now) {
    if (m.entries() == 0) return MemLookup{};
    if (!known_ || m.folds_case() != folded_) {
      hash_ = m.hash_key(key_);
      folded_ = m.folds_case();
      known_ = true;
    }
    return m.get(key_, hash_, read_seq, now);
  }

 private:
  std::string_view key_;
  uint64_t hash_ = 0;
  bool known_ = false;
  bool folded_ = false;
};
}  // namespace

MemLookup UnifiedStore::get(uint64_t cf_id, std::string_view key, uint64_t read_seq,
                            int64_t now) const {
  // As get_in over memtables(), without copying the list or, for a short key, allocating the
  // composite key: a point read pays this on every call, also when the memtables are empty.
  const CompositeBuf composite(cf_id, key);
  MemKeyHash hashed(composite.view());
  MemLookup best;
  // A memtable whose highest sequence is not above the version found cannot replace it (ties
  // go to the newer memtable, which came first).
  auto probe = [&](const Memtable& m) {
    if (best.found && m.max_seq() <= best.seq) return;
    MemLookup r = hashed.get(m, read_seq, now);
    if (r.found && (!best.found || r.seq > best.seq)) best = std::move(r);
  };
  std::shared_lock lock(mu_);
  probe(*active_);
  for (auto it = immutables_.rbegin(); it != immutables_.rend(); ++it) probe(*(*it)->memtable);
  return best;
}

void UnifiedStore::get_many(uint64_t cf_id, std::span<const std::string_view> keys,
                            uint64_t read_seq, int64_t now, std::span<MemLookup> out) const {
  std::shared_lock lock(mu_);
  // Memtables without entries answer nothing: a batch read of a store whose writes all reached
  // the tables neither builds a composite key nor hashes one.
  const bool any = active_->entries() != 0 ||
                   std::any_of(immutables_.begin(), immutables_.end(),
                               [](const auto& imm) { return imm->memtable->entries() != 0; });
  if (!any) {
    for (MemLookup& o : out.first(keys.size())) o = MemLookup{};
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const CompositeBuf composite(cf_id, keys[i]);
    MemKeyHash hashed(composite.view());
    MemLookup& best = out[i];
    best = MemLookup{};
    auto probe = [&](const Memtable& m) {
      if (best.found && m.max_seq() <= best.seq) return;
      MemLookup r = hashed.get(m, read_seq, now);
      if (r.found && (!best.found || r.seq > best.seq)) best = std::move(r);
    };
    probe(*active_);
    for (auto it = immutables_.rbegin(); it != immutables_.rend(); ++it) probe(*(*it)->memtable);
  }
}

MemLookup UnifiedStore::get_in(const std::vector<std::shared_ptr<Memtable>>& mems, uint64_t cf_id,
                               std::string_view key, uint64_t read_seq, int64_t now) {
  const std::string ck = composite_key(cf_id, key);
  // A flush that failed can leave an older memtable behind a newer one that holds the same key,
  // and commits can reach the memtables out of sequence order: the answer is the version with
  // the highest sequence, not the first memtable that knows the key. Ties go to the newer one.
  MemKeyHash hashed(ck);
  MemLookup best;
  for (const auto& m : mems) {
    MemLookup r = hashed.get(*m, read_seq, now);
    if (r.found && (!best.found || r.seq > best.seq)) best = std::move(r);
  }
  return best;
}

std::vector<Entry> UnifiedStore::entries_for_cf(uint64_t cf_id) const {
  std::vector<std::shared_ptr<Memtable>> mems;
  {
    std::shared_lock lock(mu_);
    mems.push_back(active_);
    for (const auto& imm : immutables_) mems.push_back(imm->memtable);
  }
  std::vector<Entry> out;
  for (const auto& m : mems) {
    UnifiedRangeChild child(m, cf_id);
    for (child.seek_to_first(); child.valid(); child.next()) {
      Entry e;
      e.key = std::string(child.user_key());
      child.value_into(e.value).value();
      e.seq = child.seq();
      e.expire_at = child.expire_at();
      e.tombstone = child.tombstone();
      e.aux = child.aux();
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<std::unique_ptr<ChildIter>> UnifiedStore::children_for_cf(
    uint64_t cf_id, const std::shared_ptr<const Comparator>& cmp) const {
  return children_in(memtables(), cf_id, cmp);
}

std::vector<std::unique_ptr<ChildIter>> UnifiedStore::children_in(
    const std::vector<std::shared_ptr<Memtable>>& mems, uint64_t cf_id,
    const std::shared_ptr<const Comparator>& cmp, const Bound& upper) const {
  std::vector<std::unique_ptr<ChildIter>> out;
  if (cmp->is_bytewise()) {
    // A memtable none of whose shards was given a key of the family gets no child. The rest get
    // one unpositioned: the iterator's own first seek places it (a key-prefix collision can make
    // it a child with nothing in range, which no seek finds valid).
    for (const auto& m : mems) {
      if (m->shards_with_prefix(cf_id) != 0) out.push_back(unified_range_child(m, cf_id, upper));
    }
    return out;
  }
  // The unified memtable is in byte order; this column family's order differs, so its range is
  // copied into a memtable of its own comparator.
  auto copy = Memtable::make(cmp);
  for (const auto& m : mems) {
    if (m->shards_with_prefix(cf_id) == 0) continue;
    UnifiedRangeChild child(m, cf_id);
    for (child.seek_to_first(); child.valid(); child.next()) {
      std::string value;
      child.value_into(value).value();
      copy->put(child.user_key(), std::move(value), child.seq(), child.expire_at(),
                child.tombstone(), child.aux());
    }
  }
  if (copy->entries() != 0) out.push_back(mem_child(std::move(copy)));
  return out;
}

void UnifiedStore::rotate(bool force) {
  const bool rotate = gate_.begin_rotation(true, [&] {
    std::shared_lock lock(mu_);
    // A charge without entries is left by a commit whose logging failed.
    return (active_->entries() != 0 || active_->table_index_charged() != 0) &&
           (force || active_->approximate_size() >= p_.write_buffer_size);
  });
  if (!rotate) return;
  // No commit is in flight and none is admitted: the memtable and the log change hands together.
  // The next log was mostly opened ahead by the last flush, and the old one is closed once this
  // memtable is flushed: neither waits on the disk here.
  auto imm = std::make_shared<UnifiedImm>();
  imm->wal_paths = log_->rotate();
  {
    std::unique_lock lock(mu_);
    imm->memtable = std::exchange(active_, Memtable::make(std::make_shared<Bytewise>()));
    immutables_.push_back(imm);
  }
  gate_.end_rotation();
  send_flush_job(std::move(imm));
}

void UnifiedStore::send_flush_job(std::shared_ptr<UnifiedImm> imm) {
  if (p_.pending_flushes) p_.pending_flushes->fetch_add(1, std::memory_order_acq_rel);
  if (!p_.flush_tx.send(FlushJob{nullptr, nullptr, std::move(imm)})) {
    if (p_.pending_flushes) p_.pending_flushes->fetch_sub(1, std::memory_order_acq_rel);
  }
}

void UnifiedStore::remove_imm(const std::shared_ptr<UnifiedImm>& imm) {
  gate_.change_and_wake([&] {
    std::unique_lock lock(mu_);
    auto it = std::find(immutables_.begin(), immutables_.end(), imm);
    if (it != immutables_.end()) immutables_.erase(it);
  });
}

void UnifiedStore::close() { (void)log_->close(); }

void UnifiedStore::abandon() { log_->abandon(); }

Status UnifiedStore::sync_log() { return log_->sync(); }

void UnifiedStore::prepare_next_log() {
  if (!p_.shutdown || !p_.shutdown->load()) log_->prepare_next();
}

void UnifiedStore::drop_flushed_logs(const std::vector<std::string>& paths) {
  log_->discard(paths);
}

size_t UnifiedStore::immutable_count() const {
  std::shared_lock lock(mu_);
  return immutables_.size();
}

std::vector<std::shared_ptr<UnifiedImm>> UnifiedStore::immutables() const {
  std::shared_lock lock(mu_);
  return immutables_;
}

std::shared_ptr<Memtable> UnifiedStore::active_memtable() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::vector<std::string> UnifiedStore::wal_paths() const { return log_->wal_paths(); }
uint64_t UnifiedStore::wal_number() const { return log_->wal_number(); }

std::vector<std::pair<uint64_t, std::vector<Entry>>> split_by_cf(const UnifiedImm& imm) {
  std::vector<std::pair<uint64_t, std::vector<Entry>>> groups;
  for (Entry& e : imm.memtable->snapshot()) {
    auto split = split_composite_key(e.key);
    if (!split) continue;
    const uint64_t id = split->first;
    e.key = std::string(split->second);
    if (groups.empty() || groups.back().first != id) groups.emplace_back(id, std::vector<Entry>{});
    groups.back().second.push_back(std::move(e));
  }
  return groups;
}

std::vector<CfRun> cf_runs(const UnifiedImm& imm) {
  const Memtable& mem = *imm.memtable;
  std::vector<CfRun> runs;
  if (!mem.bytewise()) {
    mem.for_each([&](const Memtable::VersionView& v) {
      auto split = split_composite_key(v.key);
      if (!split) return true;
      if (runs.empty() || runs.back().id != split->first) runs.push_back({split->first, 0});
      ++runs.back().versions;
      return true;
    });
    return runs;
  }
  // Counting needs no order across the shards: in bytewise order a family's versions are one
  // run (its 8-byte big-endian id leads every key), so each shard is walked on its own and the
  // shards' counts are added per id. Merging the shards in key order only to count was most of
  // what a flush spent before it wrote anything.
  for (size_t s = 0; s < Memtable::kShards; ++s) {
    const size_t from = runs.size();
    for (const SkipMap::Node* n = mem.shard(s).first(); n != nullptr; n = n->next()) {
      auto split = split_composite_key(n->user_key());
      if (!split) continue;
      if (runs.size() == from || runs.back().id != split->first) runs.push_back({split->first, 0});
      ++runs.back().versions;
    }
  }
  std::sort(runs.begin(), runs.end(), [](const CfRun& a, const CfRun& b) { return a.id < b.id; });
  size_t out = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (out != 0 && runs[out - 1].id == runs[i].id) {
      runs[out - 1].versions += runs[i].versions;
    } else {
      runs[out++] = runs[i];
    }
  }
  runs.resize(out);
  return runs;
}

bool for_each_of_cf(const UnifiedImm& imm, uint64_t id,
                    const std::function<bool(const Memtable::VersionView&)>& fn) {
  const Memtable& mem = *imm.memtable;
  const std::string prefix = composite_key(id, {});
  MemMerge cursor(mem);
  // Only the shards that were given a key of this family can hold one.
  cursor.limit_shards(mem.shards_with_prefix(id));
  // The family's versions are contiguous in composite-key order, from its bare prefix on.
  for (cursor.seek_ge(prefix, ~uint64_t{0}); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.user_key();
    if (!key.starts_with(prefix)) break;
    const ValView val = cursor.val();
    const Memtable::VersionView v{key.substr(prefix.size()), val.value, cursor.seq(), val.expire_at,
                                  val.tombstone(),           val.aux()};
    if (!fn(v)) return false;
  }
  return true;
}

}  // namespace kelvarin::tulmdb

/*
 * Keeps the vector indexes and ACL bitmaps of each (shard, kind) in maps and runs searches on
 * them. A map's mutex is held just long enough to copy out a shared handle; the work then runs
 * under the lock inside that handle, so a slow search doesn't block lookups of other indexes.
 * Where a search needs both locks, the index's is taken before the bitmaps'. Each search ends by
 * recording its latency, which the statistics summarise over a sliding window. The free functions
 * hold the arithmetic that decides when to rebuild or persist.
 */
#include "index/hnsw/registry.h"

#include <algorithm>

namespace kelvarin::index::hnsw {

WriterFirstMutex::WriterFirstMutex(const char* poisoned) : poisoned_(poisoned) {
  pthread_rwlockattr_t attr;
  // The kind must be the nonrecursive one: glibc treats plain `PTHREAD_RWLOCK_PREFER_WRITER_NP`
  // like reader preference, so writers could still starve.
  if (pthread_rwlockattr_init(&attr) != 0 ||
      pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) != 0 ||
      pthread_rwlock_init(&rw_, &attr) != 0) {
    KV_FATAL("hnsw lock cannot be created");
  }
  // The attributes are read only at init, so destroying them leaves the lock unaffected.
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }

void WriterFirstMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) KV_FATAL(poisoned_);
}
// Any nonzero result counts as "not acquired", so unlike `lock` a failure here doesn't abort.
bool WriterFirstMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void WriterFirstMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void WriterFirstMutex::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) KV_FATAL(poisoned_);
}
bool WriterFirstMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void WriterFirstMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

// `node_count` must be at least `live`, since the unsigned subtraction would wrap otherwise. The
// comparison is strict: at ratio 0.2 with 1000 live ids, 200 tombstones are not enough and 201
// are. An index with no live id is never due.
bool tombstone_rebuild_due(uint64_t node_count, uint64_t live, double ratio) {
  return live > 0 && static_cast<double>(node_count - live) > ratio * static_cast<double>(live);
}

// With the default policy, 100000 live ids give 12500 rows, while 10000 give 1250 and the floor of
// 4096 applies. The share is truncated to a whole row.
uint64_t persist_threshold(const PersistPolicy& policy, uint64_t live_total) {
  const auto share = static_cast<uint64_t>(policy.dirty_fraction * static_cast<double>(live_total));
  return std::max(share, policy.min_dirty_rows);
}

bool persist_due(const PersistPolicy& policy, uint64_t pending_ops, uint64_t dirty_total,
                 uint64_t live_total, std::chrono::nanoseconds since_last_persist) {
  const bool enough = dirty_total >= persist_threshold(policy, live_total);
  // With nothing folded since the last persist, elapsed time alone doesn't trigger one; only the
  // dirty rows count.
  if (pending_ops == 0) return enough;
  return enough || since_last_persist >= policy.max_interval;
}

// `now_` is read without a lock, so set the clock before other threads use the registry.
HnswRegistry& HnswRegistry::with_clock(std::function<Clock::time_point()> now) {
  now_ = std::move(now);
  return *this;
}

HnswRegistry& HnswRegistry::with_before_persist(
    std::function<void(uint32_t shard, uint8_t kind)> hook) {
  before_persist_ = std::move(hook);
  return *this;
}

void HnswRegistry::enable_persistence(const PersistPolicy& policy) {
  std::unique_lock lock(policy_mu_);
  persist_policy_ = policy;
}

// Returns a copy, so a caller keeps one consistent policy even if `enable_persistence` replaces it
// meanwhile. Empty until persistence is enabled.
std::optional<PersistPolicy> HnswRegistry::persist_policy() const {
  std::shared_lock lock(policy_mu_);
  return persist_policy_;
}

IndexHandle HnswRegistry::index(uint32_t shard, uint8_t kind) {
  std::lock_guard lock(indexes_mu_);
  // `operator[]` inserts a null handle for a new key, filled in under the same lock, so concurrent
  // first callers share one index. Even a search of an unknown shard thus leaves an empty index
  // behind, which `materialized_vkinds` then lists.
  IndexHandle& h = indexes_[{shard, kind}];
  if (!h) h = std::make_shared<Locked<Hnsw>>();
  return h;
}

IndexHandle HnswRegistry::existing_index(uint32_t shard, uint8_t kind) const {
  std::lock_guard lock(indexes_mu_);
  auto it = indexes_.find({shard, kind});
  return it == indexes_.end() ? nullptr : it->second;
}

void HnswRegistry::note_retagged(uint64_t applied_index,
                                 std::vector<std::pair<uint32_t, Uuid16>> records) {
  if (records.empty()) return;
  std::lock_guard lock(retagged_mu_);
  for (auto& [shard, uuid] : records) {
    // Once a shard is marked for a full refiling, single uuids add nothing; only the index the
    // mark reaches up to may need raising.
    auto all = refile_all_upto_.find(shard);
    if (all != refile_all_upto_.end()) {
      all->second = std::max(all->second, applied_index);
      continue;
    }
    auto& pending = retagged_[shard];
    if (pending.size() < kMaxRetagged) {
      pending.emplace_back(applied_index, uuid);
      continue;
    }
    // Too many to keep one by one: every id of the shard is filed afresh instead.
    uint64_t upto = applied_index;
    // The maximum covers the dropped list and the record that didn't fit, in whatever order the
    // batches were noted: pending indexes 38 and 40 with an incoming 39 give 40.
    for (const auto& p : pending) upto = std::max(upto, p.first);
    refile_all_upto_[shard] = upto;
    retagged_.erase(shard);
  }
  // Stored while the mutex is still held, so the flag changes together with the maps. The release
  // pairs with the acquire load in `retagged_pending`.
  retagged_pending_.store(true, std::memory_order_release);
}

BitmapsHandle HnswRegistry::bitmaps(uint32_t shard, uint8_t kind) {
  std::lock_guard lock(bitmaps_mu_);
  BitmapsHandle& h = bitmaps_[{shard, kind}];
  if (!h) h = std::make_shared<Locked<AclBitmaps>>();
  return h;
}

// A shard whose watermark was never set reads as 0.
uint64_t HnswRegistry::watermark(uint32_t shard) const {
  std::lock_guard lock(watermarks_mu_);
  auto it = watermarks_.find(shard);
  return it == watermarks_.end() ? 0 : it->second;
}

std::vector<uint8_t> HnswRegistry::materialized_vkinds(uint32_t shard) const {
  std::lock_guard lock(indexes_mu_);
  std::vector<uint8_t> kinds;
  // Keys sort by shard, then kind, and 0 is the lowest kind, so the shard's keys form one run from
  // here. With keys (1,1), (2,0), (2,1), (3,0), shard 2 yields 0 and 1.
  for (auto it = indexes_.lower_bound({shard, 0}); it != indexes_.end() && it->first.first == shard;
       ++it) {
    kinds.push_back(it->first.second);
  }
  return kinds;
}

// Builds a separate bitmap under the read lock, so the result is a snapshot that later filing
// doesn't change. A kind without bitmaps gets an empty set created and yields an empty union.
Roaring HnswRegistry::allowed_all(uint32_t shard, uint8_t kind) {
  BitmapsHandle h = bitmaps(shard, kind);
  std::shared_lock lock(h->mu);
  Roaring out;
  for (const auto& [tag, bits] : h->value.by_tag) out |= bits;
  return out;
}

Roaring HnswRegistry::allowed_non_pack(uint32_t shard, uint8_t kind) {
  BitmapsHandle h = bitmaps(shard, kind);
  std::shared_lock lock(h->mu);
  Roaring out;
  for (const auto& [tag, bits] : h->value.by_tag) {
    if (tag.kind() != AclTag::Kind::Pack) out |= bits;
  }
  return out;
}

std::expected<std::vector<ScoredUuid>, HnswError> HnswRegistry::search_filtered_by(
    uint32_t shard, uint8_t kind, std::span<const float> query, size_t k, size_t ef,
    const Roaring& allowed, UuidPredicate admit) {
  // Taken before the lock, so the recorded latency includes time spent waiting behind a writer.
  const Clock::time_point start = now();
  IndexHandle h = index(shard, kind);
  std::expected<std::vector<ScoredUuid>, HnswError> result;
  {
    std::shared_lock lock(h->mu);
    result = h->value.search_filtered_by(query, k, ef, allowed, admit);
  }
  record_search(start);
  return result;
}

std::expected<std::vector<ScoredUuid>, HnswError> HnswRegistry::search_filtered(
    uint32_t shard, uint8_t kind, std::span<const float> query, size_t k, size_t ef,
    const Roaring& allowed) {
  return search_filtered_by(shard, kind, query, k, ef, allowed, [](const Uuid16&) { return true; });
}

std::expected<std::vector<ScoredUuid>, HnswError> HnswRegistry::search_allowed(
    uint32_t shard, uint8_t kind, std::span<const float> query, size_t k, size_t ef,
    const AllowedOf& allowed_of) {
  const Clock::time_point start = now();
  IndexHandle h = index(shard, kind);
  BitmapsHandle b = bitmaps(shard, kind);
  std::expected<std::vector<ScoredUuid>, HnswError> result;
  {
    // The index's lock is held across both: `install` swaps the index and its bitmaps while
    // holding it, so the two read here are of one generation.
    std::shared_lock lock(h->mu);
    Roaring allowed;
    {
      // Held just while `allowed_of` runs; its result is a separate bitmap, so the graph search
      // doesn't hold up writers of the bitmaps.
      std::shared_lock bits(b->mu);
      allowed = allowed_of(b->value);
    }
    result = h->value.search_filtered_by(query, k, ef, allowed, [](const Uuid16&) { return true; });
  }
  record_search(start);
  return result;
}

void HnswRegistry::record_search(Clock::time_point start) {
  total_searches_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(latencies_mu_);
  // Read under the mutex, so entries are appended in the order of their times as long as the clock
  // doesn't go back, and expired ones can be dropped from the front.
  const Clock::time_point t = now();
  // The first test keeps entries later than `t`, which a clock moved by hand can produce. An entry
  // exactly 300 seconds old stays.
  while (!latencies_.empty() && t > latencies_.front().first &&
         t - latencies_.front().first > kStatsWindow) {
    latencies_.pop_front();
  }
  const auto elapsed = t > start ? t - start : Clock::duration::zero();
  latencies_.emplace_back(
      t, static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

std::optional<SearchStats> HnswRegistry::search_stats() const {
  const Clock::time_point t = now();
  std::vector<uint64_t> us;
  {
    std::lock_guard lock(latencies_mu_);
    for (const auto& [at, micros] : latencies_) {
      // The same window test as in `record_search`, repeated because entries are evicted only when
      // a search is recorded; after a quiet spell the deque still holds old ones.
      if (!(t > at && t - at > kStatsWindow)) us.push_back(micros);
    }
  }
  if (us.empty()) return std::nullopt;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (uint64_t v : us) sum += static_cast<double>(v);
  SearchStats s;
  // For an even count this takes the upper of the two middle values: of four samples, the third
  // smallest.
  s.p50_ms = static_cast<double>(us[us.size() / 2]) / 1000.0;
  s.mean_ms = sum / static_cast<double>(us.size()) / 1000.0;
  s.max_ms = static_cast<double>(us.back()) / 1000.0;
  // Counts searches since the registry was made, not just those in the window.
  s.total_searches = total_searches_.load(std::memory_order_relaxed);
  return s;
}

std::vector<IndexSize> HnswRegistry::index_sizes() const {
  // Copy the handles and let the map go before waiting on any index lock: a long persist holds an
  // index's write lock, and every search needs this map to find its handle.
  std::vector<std::pair<Key, IndexHandle>> handles;
  {
    std::lock_guard lock(indexes_mu_);
    handles.assign(indexes_.begin(), indexes_.end());
  }
  std::vector<IndexSize> out;
  out.reserve(handles.size());
  for (const auto& [key, h] : handles) {
    // Both counts of an index are read under one lock and so agree with each other, but different
    // indexes are read at different moments.
    std::shared_lock lock(h->mu);
    out.push_back({key.first, key.second, h->value.ids.node_count(), h->value.ids.live_count()});
  }
  return out;  // the map is ordered by (shard, kind)
}

}  // namespace kelvarin::index::hnsw

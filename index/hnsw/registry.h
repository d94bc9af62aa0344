// `HnswRegistry`: every in-memory vector index of a shard engine, one index and one set of ACL
// bitmaps per (shard, vector kind), with per-shard fold watermarks, the persistence policy, and the
// latency statistics of vector searches.
//
// Handles are shared and never replaced: hydration and rebuilds swap the contents behind the
// existing lock, so a handle held by a search sees the new contents.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "index/hnsw/hnsw.h"
#include "index/hnsw/persist_rows.h"

namespace kelvarin::storage {
class Store;
}

namespace kelvarin::index::hnsw {

// A reader-writer lock under which a waiting writer goes before the readers that come after it.
// Searches take an index's read lock back to back from many threads; under the default rule
// (readers first) their holds overlap without end, and the fold after a commit, which takes the
// write lock once per vector operation, waited for as long as searches kept coming. Not
// recursive: a thread holding the read lock must not take it again.
class WriterFirstMutex {
 public:
  // `poisoned`: the text a failed lock aborts with (a string that outlives the lock).
  explicit WriterFirstMutex(const char* poisoned);
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
  const char* poisoned_;
};

// What a failed lock aborts with, by the value it guards.
inline const char* poisoned_text(const Hnsw*) { return "hnsw index poisoned"; }
inline const char* poisoned_text(const AclBitmaps*) { return "hnsw bitmaps poisoned"; }

// A value behind its own reader-writer lock.
template <typename T>
struct Locked {
  mutable WriterFirstMutex mu{poisoned_text(static_cast<const T*>(nullptr))};
  T value;
};

using IndexHandle = std::shared_ptr<Locked<Hnsw>>;
using BitmapsHandle = std::shared_ptr<Locked<AclBitmaps>>;

struct PersistPolicy {
  double dirty_fraction = 0.125;
  uint64_t min_dirty_rows = 4096;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(120);
};

struct SearchStats {
  double p50_ms = 0;
  double mean_ms = 0;
  double max_ms = 0;
  uint64_t total_searches = 0;
  uint32_t window_secs = 300;
};

struct IndexSize {
  uint32_t shard = 0;
  uint8_t kind = 0;
  uint64_t node_count = 0;
  uint64_t live_count = 0;
  friend bool operator==(const IndexSize&, const IndexSize&) = default;
};

// Whether an index with `node_count` ids of which `live` are live has gathered enough tombstones to
// be rebuilt from the stored vectors: more than `ratio` tombstones per live id.
bool tombstone_rebuild_due(uint64_t node_count, uint64_t live, double ratio);
// The dirty rows that trigger a persist: a fraction of the live ids, at least the policy's floor.
uint64_t persist_threshold(const PersistPolicy& policy, uint64_t live_total);
// The persist decision after a fold: enough dirty rows, or (with folded operations pending) the
// longest wait passed since the last persist.
bool persist_due(const PersistPolicy& policy, uint64_t pending_ops, uint64_t dirty_total,
                 uint64_t live_total, std::chrono::nanoseconds since_last_persist);

// Per shard: vector-log operations folded since the last persist that was started, and when that
// was.
struct PersistState {
  uint64_t pending_ops = 0;
  std::chrono::steady_clock::time_point last_persist;
};

class HnswRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  HnswRegistry() = default;
  // Tests move time by hand.
  HnswRegistry& with_clock(std::function<Clock::time_point()> now);

  void enable_persistence(const PersistPolicy& policy);
  std::optional<PersistPolicy> persist_policy() const;

  // Created empty on first use.
  IndexHandle index(uint32_t shard, uint8_t kind);
  BitmapsHandle bitmaps(uint32_t shard, uint8_t kind);
  uint64_t watermark(uint32_t shard) const;
  // Ascending kinds that have an index for the shard.
  std::vector<uint8_t> materialized_vkinds(uint32_t shard) const;

  // Unions of the kind's bitmaps: every tag, or every tag but Pack tags.
  Roaring allowed_all(uint32_t shard, uint8_t kind);
  Roaring allowed_non_pack(uint32_t shard, uint8_t kind);

  std::expected<std::vector<ScoredUuid>, HnswError> search_filtered_by(uint32_t shard, uint8_t kind,
                                                                       std::span<const float> query,
                                                                       size_t k, size_t ef,
                                                                       const Roaring& allowed,
                                                                       UuidPredicate admit);
  std::expected<std::vector<ScoredUuid>, HnswError> search_filtered(uint32_t shard, uint8_t kind,
                                                                    std::span<const float> query,
                                                                    size_t k, size_t ef,
                                                                    const Roaring& allowed);
  // The ids a search may return, picked from the kind's bitmaps.
  using AllowedOf = std::function<Roaring(const AclBitmaps&)>;
  // `search_filtered` over the ids `allowed_of` picks from the bitmaps of the same generation of
  // the index as the graph it searches: a rebuild gives every vector a new id, so bitmaps read
  // before one would filter the rebuilt graph by ids that now name other vectors, or none.
  std::expected<std::vector<ScoredUuid>, HnswError> search_allowed(uint32_t shard, uint8_t kind,
                                                                   std::span<const float> query,
                                                                   size_t k, size_t ef,
                                                                   const AllowedOf& allowed_of);

  void record_search(Clock::time_point start);
  std::optional<SearchStats> search_stats() const;
  // (shard, kind, node count, live count), ascending by shard then kind.
  std::vector<IndexSize> index_sizes() const;

  // Folds the shard's vector-log entries above its watermark up to `applied` into the indexes,
  // rebuilds tombstone-heavy indexes, and persists when the policy says so. Hydrates the shard
  // first when persistence is on and the shard was never hydrated. An operation that can never
  // apply (an undecodable entry, a bad uuid, an unusable stored vector) is skipped with a
  // diagnostic instead of failing every later call; its uuid keeps no live vector.
  PersistResult<void> maintain_after_commit(const storage::Store& store, uint32_t shard,
                                            uint64_t applied);
  // Replaces both kinds' indexes and bitmaps with the persisted graphs brought forward by the
  // vector log, or with cold builds, and sets the watermark to the shard's applied index.
  PersistResult<void> hydrate_shard(const storage::Store& store, uint32_t shard);
  // Rebuilds one kind from the stored vectors and records its dimension.
  PersistResult<void> force_rebuild(const storage::Store& store, uint32_t shard, uint8_t kind);

  // Records that the batch at `applied_index` created, or filed under another ACL tag than their
  // previous version, each with its shard. The vector log says nothing of such changes: the
  // maintenance that folds that index files the record's vectors under the tag it carries then.
  void note_retagged(uint64_t applied_index, std::vector<std::pair<uint32_t, Uuid16>> records);
  // Whether records noted so are waiting for a maintenance, on any shard.
  bool retagged_pending() const { return retagged_pending_.load(std::memory_order_acquire); }
  // Files the vectors of the records noted for batches up to `applied` under their records'
  // current tags, without folding: for a caller that knows every vector operation up to
  // `applied` folded already.
  PersistResult<void> refile_noted(const storage::Store& store, uint32_t shard, uint64_t applied);

  // A batch or an install that replaces the shard's vector rows without logging it (a sweep) is
  // about to make its first commit (`sweep_begins`), and has made its last one, or failed, with
  // every commit visible (`sweep_ends`). The indexes in memory may then reflect rows the sweep
  // removed, and a persisted graph stamped with an applied index below the sweep would pass for
  // one the vector log brings up to date: from the end of a sweep until a hydration that starts
  // after it, no persisted row of the shard is written. A persist that commits before the sweep
  // begins is one the sweep's own deletions see, or conflict with.
  void sweep_begins(uint32_t shard);
  void sweep_ends(uint32_t shard);
  // Test seam: runs on the maintaining thread right before each kind is persisted.
  HnswRegistry& with_before_persist(std::function<void(uint32_t shard, uint8_t kind)> hook);

  // Vector-log operations and stored vectors skipped because they could never apply.
  uint64_t skipped_ops() const { return skipped_ops_.load(std::memory_order_relaxed); }

  static constexpr double kTombstoneRebuildRatio = 0.2;
  // Records noted per shard before a maintenance files every live id afresh instead.
  static constexpr size_t kMaxRetagged = size_t{1} << 18;
  static constexpr std::chrono::seconds kStatsWindow{300};
  // Longest wait before a failed hydration after a sweep is tried again.
  static constexpr std::chrono::seconds kMaxRehydrateBackoff{120};

 private:
  using Key = std::pair<uint32_t, uint8_t>;

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  PersistResult<void> hydrate_locked(const storage::Store& store, uint32_t shard);
  // A cold build of one kind from `v_vec`, counting the rows it had to leave out.
  PersistResult<Hnsw> cold_build(const storage::Store& store, uint32_t shard, uint8_t kind);
  // A cold build with fresh bitmaps, installed and marked for a full persist; returns the
  // dimension it found (0 for no vectors).
  PersistResult<uint32_t> rebuild_and_install(const storage::Store& store, uint32_t shard,
                                              uint8_t kind);
  // The dimension of the kind's first usable stored vector in key order (0: none), after a fold
  // whose operations named the uuids `named` (ascending, distinct); `unnamed_change` when one of
  // them named no uuid. Kept from the last look and brought forward by the rows of the named
  // uuids, rather than found by a scan of the kind's rows after every fold: under a row re-set
  // again and again such a scan walks every version of it still in memory.
  PersistResult<uint32_t> stored_dim_after(const storage::Store& store, uint32_t shard,
                                           uint8_t kind, std::span<const Uuid16> named,
                                           bool unnamed_change);
  // Replaces the kind's index, whose dimension is no longer its stored vectors' (`dim`), with one
  // of `dim`: the index of that dimension that the last change put aside, when it was kept up
  // and has not gathered too many tombstones, or else a cold build. The index replaced is put
  // aside in turn (with live vectors), so that vectors whose dimension goes back and forth do
  // not cost a whole build at every change.
  PersistResult<void> change_dimension(const storage::Store& store, uint32_t shard, uint8_t kind,
                                       uint32_t dim);
  // The tombstone rebuild of an index that has the kind's stored dimension: its live vectors,
  // inserted as a cold build inserts the same stored vectors, without reading them back from the
  // store. Installed with fresh bitmaps and marked for a full persist.
  PersistResult<void> rebuild_live_and_install(const storage::Store& store, uint32_t shard,
                                               uint8_t kind);
  void set_watermark(uint32_t shard, uint64_t w);
  // The index of (shard, kind), or null when none was ever made (without making one).
  IndexHandle existing_index(uint32_t shard, uint8_t kind) const;
  // Files the vectors of the records noted for batches up to `applied` under their records'
  // current tags, except for the (kind, uuid) pairs in `filed` (ascending), whose vectors were
  // filed just now: a uuid's vector of the other kind may have been filed long before, under the
  // tag its record had then, or under none.
  PersistResult<void> refile_retagged(const storage::Store& store, uint32_t shard, uint64_t applied,
                                      const std::vector<std::pair<uint8_t, Uuid16>>& filed);
  void skip_op(uint32_t shard, uint64_t applied_index, const PersistError& why);
  // Whether a sweep of the shard ended, none is under way, and no hydration started since.
  bool sweep_unrebuilt(uint32_t shard);
  // The shard's count of sweep beginnings and ends so far.
  uint64_t sweep_epoch(uint32_t shard);
  // A hydration that started at `epoch` has replaced the shard's indexes.
  void note_rebuilt(uint32_t shard, uint64_t epoch);
  // Holds the shard's persisted rows for one commit, or owns nothing when the indexes may
  // reflect rows a sweep removed.
  std::unique_lock<std::mutex> admit_persist(uint32_t shard);

  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex policy_mu_;
  std::optional<PersistPolicy> persist_policy_;
  mutable std::mutex indexes_mu_;
  std::map<Key, IndexHandle> indexes_;
  mutable std::mutex bitmaps_mu_;
  std::map<Key, BitmapsHandle> bitmaps_;
  mutable std::mutex watermarks_mu_;
  std::map<uint32_t, uint64_t> watermarks_;
  mutable std::mutex latencies_mu_;
  std::deque<std::pair<Clock::time_point, uint64_t>> latencies_;  // (instant, microseconds)
  std::atomic<uint64_t> total_searches_{0};
  // Serialises maintenance, hydration and forced rebuilds of every shard.
  std::mutex maintain_mu_;
  std::mutex persist_state_mu_;
  std::map<uint32_t, PersistState> persist_state_;
  std::atomic<uint64_t> skipped_ops_{0};
  // Per shard: (applied index of the batch, record uuid) noted by note_retagged, at most
  // kMaxRetagged of them; beyond that the list is dropped and the highest applied index noted
  // kept instead, and the maintenance that folds it files every live id afresh.
  std::mutex retagged_mu_;
  std::map<uint32_t, std::vector<std::pair<uint64_t, Uuid16>>> retagged_;
  std::map<uint32_t, uint64_t> refile_all_upto_;
  std::atomic<bool> retagged_pending_{false};  // either map above is not empty
  // Per shard: sweep beginnings and ends counted, and the count when the last hydration started.
  // Persisted rows are written, under this lock, only while the two are equal.
  struct SweepEpochs {
    uint64_t swept = 0;
    uint64_t rebuilt = 0;
  };
  std::mutex sweeps_mu_;
  std::map<uint32_t, SweepEpochs> sweeps_;
  std::function<void(uint32_t, uint8_t)> before_persist_;
  // Per (shard, kind), under the maintenance lock: the first usable stored vector in key order
  // as last seen, valid while the shard's sweep count is the one it was seen at (a sweep rewrites
  // rows without naming them in the log).
  struct FirstStored {
    uint64_t sweep_epoch = 0;
    std::optional<Uuid16> uuid;  // none: no usable row
    uint32_t dim = 0;
  };
  std::map<Key, FirstStored> first_stored_;
  // Per (shard, kind), under the maintenance lock: the index of the dimension the kind had before
  // its last change of dimension, kept up by every fold (it takes the vectors of its dimension
  // and tombstones the others), without bitmaps. Dropped by a hydration, a forced rebuild, or
  // once it has no live vector or too many tombstones.
  std::map<Key, Hnsw> parked_;
  // Per shard, under the maintenance lock: when a failed hydration after a sweep is tried again.
  struct RehydrateRetry {
    Clock::time_point not_before;
    Clock::duration backoff{0};
  };
  std::map<uint32_t, RehydrateRetry> rehydrate_retry_;
};

namespace registry {

// The ACL tag of the node (kind 0) or edge (kind 1) record of the uuid; none for a missing record,
// another kind, or a tag field that is not a valid 9-byte tag.
PersistResult<std::optional<AclTag>> record_acl_tag(const storage::Store& store, uint32_t shard,
                                                    uint8_t kind, const Uuid16& uuid);
// Bitmaps of the live entries, each filed under its record's tag.
PersistResult<AclBitmaps> rebuild_bitmaps(const storage::Store& store, uint32_t shard, uint8_t kind,
                                          std::span<const IdEntry> entries);
// The kind's stored dimension (4 bytes little-endian), none when unset.
PersistResult<std::optional<uint32_t>> read_vmeta_dim(const storage::Store& store, uint32_t shard,
                                                      uint8_t kind);
PersistResult<void> write_vmeta_dim(const storage::Store& store, uint32_t shard, uint8_t kind,
                                    uint32_t dim);

}  // namespace registry

}  // namespace kelvarin::index::hnsw

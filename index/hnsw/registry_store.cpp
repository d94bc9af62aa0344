// The registry's operations on the data store: folding the vector log, hydration, rebuilds and
// persistence decisions, and the records' ACL tags.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/coding.h"
#include "common/log.h"
#include "index/hnsw/persist.h"
#include "index/hnsw/registry.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/wal/stripe_pin.h"

namespace kelvarin::index::hnsw {

namespace keys = storage::keys;
using storage::Cf;

namespace {

PersistError engine_error(const tulmdb::TulmError& e) { return PersistError::storage(e.display()); }

PersistResult<std::optional<std::string>> get_optional(const storage::Store& store, Cf cf,
                                                       std::string_view key) {
  auto txn = store.begin();
  auto v = txn.get(store.cf(cf), key);
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return std::unexpected(engine_error(v.error()));
  }
  return std::optional<std::string>(std::move(*v));
}

// Storage and iteration failures may pass; a row that does not decode, a bad uuid or a vector the
// index refuses fails the same way on every retry.
bool transient(const PersistError& e) {
  return e.kind() == PersistError::Kind::Storage || e.kind() == PersistError::Kind::Scan;
}

struct KindUuidHash {
  size_t operator()(const std::pair<uint8_t, Uuid16>& k) const {
    return std::hash<Uuid16>{}(k.second) ^ (size_t{k.first} * 0x9E3779B97F4A7C15ULL);
  }
};

struct LoggedOp {
  uint64_t applied_index = 0;
  std::optional<v1::VecOp> op;  // none: the value did not decode
  std::string decode_error;
};

// Puts the new index and bitmaps behind the existing handles.
// Returns the index it replaced.
Hnsw install(HnswRegistry& reg, uint32_t shard, uint8_t kind, Hnsw index, AclBitmaps bitmaps) {
  IndexHandle ih = reg.index(shard, kind);
  BitmapsHandle bh = reg.bitmaps(shard, kind);
  // Both swapped under both locks, the index's first: a search that reads the bitmaps while it
  // holds the index's lock finds them of the graph it searches. The old contents are freed once
  // the locks are released.
  std::unique_lock lock(ih->mu);
  std::unique_lock bits(bh->mu);
  std::swap(ih->value, index);
  std::swap(bh->value, bitmaps);
  bits.unlock();
  lock.unlock();
  return index;
}

// The dimension of a kind's index is the one of the first stored vector of the kind, in key
// order, that an index can hold (whole floats, at least one): the vector a cold build starts its
// graph with, and the one a persisted graph is checked against. An index kept up from the log
// takes the dimension of the first vector it folds instead, which may be another one (a vector
// since deleted, one of a uuid that sorts later), and would answer a query other than the cold
// build of the same vectors on another replica or after a restart does. 0: no such vector.
PersistResult<uint32_t> stored_dim(const storage::Store& store, uint32_t shard, uint8_t kind) {
  auto txn = store.begin();
  const std::string prefix = keys::vec_prefix(shard, kind);
  auto it = txn.new_iterator(store.cf(Cf::v_vec));
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    const size_t n = it.value().size();
    if (n != 0 && n % 4 == 0) return static_cast<uint32_t>(n / 4);
  }
  if (auto s = it.status(); !s) return std::unexpected(PersistError::scan(s.error().display()));
  return 0;
}

// Rejects a persisted index whose watermark is ahead of the shard or whose dimension disagrees
// with the stored vectors (those an index can hold: a stored vector of no whole floats is in no
// index, persisted or cold-built).
PersistResult<void> validate(const storage::Store& store, uint32_t shard, uint8_t kind,
                             const Hnsw& index, uint64_t w, uint64_t applied) {
  if (w > applied) {
    return std::unexpected(PersistError::malformed("v_hnsw watermark ahead of applied index"));
  }
  if (index.ids.entries.empty()) return {};
  auto want = stored_dim(store, shard, kind);
  if (!want) return std::unexpected(want.error());
  const uint32_t dim = index.graph ? index.graph->dim() : 0;
  if (*want != 0 && *want != dim) {
    return std::unexpected(PersistError::malformed("v_hnsw dim disagrees with v_vec"));
  }
  return {};
}

// Whether the index has the dimension its kind's stored vectors give it.
PersistResult<bool> has_stored_dim(const storage::Store& store, uint32_t shard, uint8_t kind,
                                   const Hnsw& index) {
  auto want = stored_dim(store, shard, kind);
  if (!want) return std::unexpected(want.error());
  return *want == (index.graph ? index.graph->dim() : 0);
}

// A fresh index of the live vectors of `old`, inserted in uuid order from the generator's first
// state, as the cold build visits the stored rows: for an index whose live vectors are the
// kind's stored vectors of its dimension, the index the cold build gives, without reading them
// back from the store.
PersistResult<Hnsw> rebuilt_from_live(const Hnsw& old) {
  Hnsw built;
  std::vector<std::pair<Uuid16, uint32_t>> live;
  live.reserve(old.ids.live_count());
  for (const auto& [uuid, id] : old.ids.by_uuid) {
    if (!old.ids.entries[id].tombstoned) live.emplace_back(uuid, id);
  }
  std::sort(live.begin(), live.end());
  for (const auto& [uuid, id] : live) {
    if (auto r = built.insert(uuid, old.graph->vector(id)); !r) {
      return std::unexpected(PersistError::hnsw(r.error()));
    }
  }
  return built;
}

// An index put aside at a change of its kind's dimension is kept up by folds but not searched
// until it comes back: it holds its graph without the coarse copies, which only searches read.
Hnsw put_aside(Hnsw index) {
  if (index.graph) index.graph->drop_coarse();
  return index;
}

// Deletes the header of the kind's persisted rows, so that no load reads the rows again. A failure
// is only reported: the rows stay as they were before this hydration.
void discard_persisted_header(const storage::Store& store, uint32_t shard, uint8_t kind) {
  auto txn = store.begin();
  tulmdb::Status st = txn.del(store.cf(Cf::v_hnsw), keys::vhnsw_key(shard, kind, kHeaderRow, {}));
  if (st) {
    // Before any batch applied after it: a power loss that keeps one of those but not this
    // removal would leave the refused rows to pass for current once the applied index passes
    // their watermark.
    const tulmdb::WalStripePin pin = persist_commit_order(shard);
    st = txn.commit();
  }
  if (!st) {
    common::write_stderr_line(fmt::format(
        "hnsw hydrate: shard {} vkind {} could not discard the unusable persisted graph ({}) "
        "(non-fatal)",
        shard, kind, st.error().display()));
  }
}

}  // namespace

namespace registry {

PersistResult<std::optional<AclTag>> record_acl_tag(const storage::Store& store, uint32_t shard,
                                                    uint8_t kind, const Uuid16& uuid) {
  std::string tag;
  if (kind == 0 || kind == 1) {
    auto raw = get_optional(store, kind == 0 ? Cf::g_node : Cf::g_edge,
                            kind == 0 ? keys::node_key(shard, uuid) : keys::edge_key(shard, uuid));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::nullopt;
    if (kind == 0) {
      v1::NodeRecord r;
      if (auto d = proto::decode_canonical(**raw, &r); !d) {
        return std::unexpected(PersistError::decode(d.error().display()));
      }
      tag = r.acl_tag();
    } else {
      v1::EdgeRecord r;
      if (auto d = proto::decode_canonical(**raw, &r); !d) {
        return std::unexpected(PersistError::decode(d.error().display()));
      }
      tag = r.acl_tag();
    }
  } else {
    return std::nullopt;
  }
  if (tag.size() != AclTag::kEncodedSize) return std::nullopt;
  std::array<uint8_t, AclTag::kEncodedSize> b;
  std::memcpy(b.data(), tag.data(), b.size());
  auto parsed = AclTag::from_bytes(b);
  if (!parsed) return std::nullopt;
  return std::optional<AclTag>(*parsed);
}

PersistResult<AclBitmaps> rebuild_bitmaps(const storage::Store& store, uint32_t shard, uint8_t kind,
                                          std::span<const IdEntry> entries) {
  AclBitmaps out;
  for (uint32_t id = 0; id < entries.size(); ++id) {
    if (entries[id].tombstoned) continue;
    auto tag = record_acl_tag(store, shard, kind, entries[id].uuid);
    if (!tag) return std::unexpected(tag.error());
    if (*tag) out.insert(**tag, id);
  }
  return out;
}

PersistResult<std::optional<uint32_t>> read_vmeta_dim(const storage::Store& store, uint32_t shard,
                                                      uint8_t kind) {
  auto raw = get_optional(store, Cf::s_meta, keys::vmeta_key(shard, kind));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  if ((*raw)->size() != 4)
    return std::unexpected(PersistError::malformed("v_meta dim is not 4 bytes"));
  return std::optional<uint32_t>(common::get_le32(**raw));
}

PersistResult<void> write_vmeta_dim(const storage::Store& store, uint32_t shard, uint8_t kind,
                                    uint32_t dim) {
  std::string bytes;
  common::put_le32(bytes, dim);
  auto txn = store.begin();
  if (auto r = txn.put(store.cf(Cf::s_meta), keys::vmeta_key(shard, kind), bytes); !r) {
    return std::unexpected(engine_error(r.error()));
  }
  // After the batches whose vectors the dimension was read from, in their stripe: a power loss
  // that keeps this row keeps them too, and one that keeps a later row of another thread's
  // rebuild cannot leave this one's older dimension behind it.
  const tulmdb::WalStripePin pin = persist_commit_order(shard);
  if (auto r = txn.commit(); !r) return std::unexpected(engine_error(r.error()));
  return {};
}

}  // namespace registry

void HnswRegistry::set_watermark(uint32_t shard, uint64_t w) {
  std::lock_guard lock(watermarks_mu_);
  watermarks_[shard] = w;
}

void HnswRegistry::skip_op(uint32_t shard, uint64_t applied_index, const PersistError& why) {
  const uint64_t n = skipped_ops_.fetch_add(1, std::memory_order_relaxed) + 1;
  common::write_stderr_line(fmt::format(
      "hnsw maintain: shard {} skipped v_log operation at applied_index {} ({}); {} skipped so far",
      shard, applied_index, why.display(), n));
}

void HnswRegistry::sweep_begins(uint32_t shard) {
  // Waits for a persist committing now: it commits before the sweep does.
  std::lock_guard lock(sweeps_mu_);
  ++sweeps_[shard].swept;
}

void HnswRegistry::sweep_ends(uint32_t shard) {
  // Counted again at the end: a hydration that ran while the sweep was under way may have read
  // the rows from before it.
  std::lock_guard lock(sweeps_mu_);
  ++sweeps_[shard].swept;
}

bool HnswRegistry::sweep_unrebuilt(uint32_t shard) {
  std::lock_guard lock(sweeps_mu_);
  auto it = sweeps_.find(shard);
  if (it == sweeps_.end()) return false;
  // Beginnings and ends are counted alike: an odd count is a sweep under way, whose end makes
  // any hydration before it stale again.
  return it->second.swept % 2 == 0 && it->second.swept != it->second.rebuilt;
}

uint64_t HnswRegistry::sweep_epoch(uint32_t shard) {
  std::lock_guard lock(sweeps_mu_);
  return sweeps_[shard].swept;
}

void HnswRegistry::note_rebuilt(uint32_t shard, uint64_t epoch) {
  std::lock_guard lock(sweeps_mu_);
  sweeps_[shard].rebuilt = epoch;
}

std::unique_lock<std::mutex> HnswRegistry::admit_persist(uint32_t shard) {
  std::unique_lock lock(sweeps_mu_);
  const SweepEpochs& e = sweeps_[shard];
  if (e.swept != e.rebuilt) lock.unlock();
  return lock;
}

PersistResult<void> HnswRegistry::maintain_after_commit(const storage::Store& store, uint32_t shard,
                                                        uint64_t applied) {
  // Nothing to fold, but records of folded batches may wait for their vectors to be filed.
  if (applied <= watermark(shard)) return refile_noted(store, shard, applied);
  std::lock_guard maintain(maintain_mu_);
  const std::optional<PersistPolicy> policy = persist_policy();
  if (policy) {
    bool known;
    {
      std::lock_guard lock(watermarks_mu_);
      known = watermarks_.contains(shard);
    }
    if (!known) {
      if (auto r = hydrate_locked(store, shard); !r) return r;
    }
  }
  // A sweep that ended with no hydration started after it (its commit failed, or the rebuild
  // that follows it did) leaves indexes that may hold the vectors it removed, and keeps every
  // persist of the shard back: nothing else would rebuild them before the next sweep or restart.
  if (sweep_unrebuilt(shard)) {
    // A hydration that fails again is retried at growing intervals, not at every commit: it may
    // cold-build every kind before it fails. The fold goes on meanwhile.
    const Clock::time_point t = now();
    auto retry = rehydrate_retry_.find(shard);
    if (retry == rehydrate_retry_.end() || t >= retry->second.not_before) {
      if (auto r = hydrate_locked(store, shard); !r) {
        RehydrateRetry& next = rehydrate_retry_[shard];
        next.backoff = std::min<Clock::duration>(
            next.backoff == Clock::duration::zero() ? std::chrono::seconds(1) : 2 * next.backoff,
            kMaxRehydrateBackoff);
        next.not_before = t + next.backoff;
        common::write_stderr_line(fmt::format(
            "hnsw maintain: shard {} rebuild after a vector sweep failed ({}); persists stay held "
            "back until it succeeds",
            shard, r.error().display()));
      }
    }
  }
  const uint64_t w = watermark(shard);
  if (applied <= w) return {};

  std::vector<LoggedOp> ops;
  {
    auto txn = store.begin();
    auto it = txn.new_iterator_bounded(store.cf(Cf::v_log),
                                       tulmdb::Bound::included(keys::vlog_upto(shard, w)),
                                       tulmdb::Bound::excluded(keys::vlog_upto(shard, applied)));
    for (it.seek(keys::vlog_upto(shard, w)); it.valid(); it.next()) {
      LoggedOp lo;
      if (it.key().size() >= 12) lo.applied_index = common::get_be64(it.key().data() + 4);
      v1::VecOp op;
      if (auto d = proto::decode_canonical(it.value(), &op); !d) {
        lo.decode_error = d.error().display();
      } else {
        lo.op = std::move(op);
      }
      ops.push_back(std::move(lo));
    }
    if (auto s = it.status(); !s) return std::unexpected(PersistError::scan(s.error().display()));
  }
  const uint64_t n_ops = ops.size();
  // An insertion reads the uuid's vector row as it stands now, not as its batch wrote it, so one
  // followed in this range by another operation of the same uuid and kind would only add an id
  // that the later operation supersedes or tombstones at once: a uuid given its vector again and
  // again (one row re-set over and over in a batch) would grow the graph by a dead node per
  // re-set, each inserted at full cost. Only the last insertion is made; deletions all are.
  std::vector<bool> superseded(ops.size(), false);
  {
    std::unordered_set<std::pair<uint8_t, Uuid16>, KindUuidHash> later;
    for (size_t i = ops.size(); i-- > 0;) {
      const std::optional<v1::VecOp>& op = ops[i].op;
      if (!op || op->uuid().size() != Uuid16::kSize) continue;
      Uuid16::Bytes ub;
      std::memcpy(ub.data(), op->uuid().data(), Uuid16::kSize);
      const bool fresh = later.emplace(static_cast<uint8_t>(op->vkind() & 0xFF), Uuid16(ub)).second;
      superseded[i] = !fresh && !op->deleted();
    }
  }

  struct KeptVector {
    uint8_t kind;
    uint32_t id;
    std::string bytes;
  };
  std::vector<KeptVector> kept;
  std::vector<bool> touched(256, false);
  // The uuids each kind's operations name; an entry that names none may have changed any row.
  std::vector<std::vector<Uuid16>> touched_uuids(256);
  bool unnamed_change = false;
  // (kind, uuid) of the new ids filed under their records' tags.
  std::vector<std::pair<uint8_t, Uuid16>> filed;
  auto fold = [&]() -> PersistResult<void> {
    for (size_t i = 0; i < ops.size(); ++i) {
      const LoggedOp& lo = ops[i];
      if (!lo.op) {
        skip_op(shard, lo.applied_index, PersistError::decode(lo.decode_error));
        unnamed_change = true;
        continue;
      }
      const v1::VecOp& op = *lo.op;
      if (op.uuid().size() != Uuid16::kSize) {
        skip_op(shard, lo.applied_index, PersistError::malformed("v_log VecOp uuid"));
        unnamed_change = true;
        continue;
      }
      Uuid16::Bytes ub;
      std::memcpy(ub.data(), op.uuid().data(), Uuid16::kSize);
      const Uuid16 uuid(ub);
      const auto kind = static_cast<uint8_t>(op.vkind() & 0xFF);
      IndexHandle ih = index(shard, kind);
      BitmapsHandle bh = bitmaps(shard, kind);
      touched[kind] = true;
      touched_uuids[kind].push_back(uuid);

      auto current_id = [&]() -> std::optional<uint32_t> {
        std::shared_lock lock(ih->mu);
        auto it = ih->value.ids.by_uuid.find(uuid);
        if (it == ih->value.ids.by_uuid.end()) return std::nullopt;
        return it->second;
      };
      // With persistence on, an id that stops being the live current id of its uuid gets its
      // vector written to the persisted rows at once: its `v_vec` row is gone or now holds another
      // vector, and a load of rows persisted before this fold needs the vector the id had. Rows of
      // an index waiting for a full persist use other ids and are left alone.
      auto keep_vector = [&](uint32_t id) {
        if (!policy) return;
        std::shared_lock lock(ih->mu);
        const Hnsw& idx = ih->value;
        if (idx.full_persist_pending || !idx.graph || id >= idx.graph->size()) return;
        const auto v = idx.graph->vector(id);
        kept.push_back({kind, id, encode_f32s(v)});
      };
      // The uuid's current id, when it is live and holds exactly `v`.
      auto unchanged = [&](std::span<const float> v) -> std::optional<uint32_t> {
        std::shared_lock lock(ih->mu);
        const Hnsw& idx = ih->value;
        auto it = idx.ids.by_uuid.find(uuid);
        if (it == idx.ids.by_uuid.end() || idx.ids.entries[it->second].tombstoned || !idx.graph ||
            v.size() != idx.graph->dim()) {
          return std::nullopt;
        }
        const auto held = idx.graph->vector(it->second);
        if (std::memcmp(held.data(), v.data(), v.size_bytes()) != 0) return std::nullopt;
        return it->second;
      };
      // Takes the uuid out of search: its current id is tombstoned and filed under no tag.
      auto withdraw = [&] {
        const std::optional<uint32_t> before = current_id();
        {
          std::unique_lock lock(ih->mu);
          ih->value.tombstone(uuid);
        }
        if (before) keep_vector(*before);
        if (before) {
          std::unique_lock lock(bh->mu);
          bh->value.clear(*before);
        }
      };

      auto parked = parked_.find({shard, kind});
      if (op.deleted()) {
        withdraw();
        if (parked != parked_.end()) parked->second.tombstone(uuid);
        continue;
      }
      if (superseded[i]) continue;
      auto raw = get_optional(store, Cf::v_vec, keys::vec_key(shard, kind, uuid));
      if (!raw) return std::unexpected(raw.error());
      if (!*raw) continue;  // deleted later; its tombstone follows in the log
      auto vec = decode_f32s(**raw, "v_vec f32 blob");
      if (parked != parked_.end()) {
        // The index of the kind's other dimension takes the vectors of its own.
        Hnsw& other = parked->second;
        if (vec && other.graph && vec->size() == other.graph->dim()) {
          (void)other.insert(uuid, *vec);
        } else {
          other.tombstone(uuid);
        }
      }
      if (const std::optional<uint32_t> same = vec ? unchanged(*vec) : std::nullopt) {
        // Set again to the vector it has: a new id would only tombstone an equal one. The id is
        // filed under the record's tag as a new one would be.
        auto tag = registry::record_acl_tag(store, shard, kind, uuid);
        if (!tag && transient(tag.error())) return std::unexpected(tag.error());
        {
          std::unique_lock lock(ih->mu);
          std::unique_lock bits(bh->mu);
          if (tag && *tag) {
            bh->value.insert(**tag, *same);
          } else {
            bh->value.clear(*same);
          }
        }
        filed.emplace_back(kind, uuid);
        if (!tag) skip_op(shard, lo.applied_index, tag.error());
        continue;
      }
      // The record's tag is read before the index changes: the new id goes in, and the superseded
      // one leaves its bitmap, together with the new id's filing, all under the index's lock, so
      // a search (which reads the bitmaps under that lock) finds the uuid under one id or the
      // other, never under neither.
      PersistResult<std::optional<AclTag>> tag = std::optional<AclTag>();
      if (vec) {
        tag = registry::record_acl_tag(store, shard, kind, uuid);
        if (!tag && transient(tag.error())) return std::unexpected(tag.error());
      }
      std::expected<uint32_t, HnswError> inserted = std::unexpected(HnswError::empty_vector());
      const std::optional<uint32_t> before = current_id();
      if (vec) {
        std::unique_lock lock(ih->mu);
        inserted = ih->value.insert(uuid, *vec);
        if (inserted) {
          std::unique_lock bits(bh->mu);
          if (before) bh->value.clear(*before);
          if (tag && *tag) bh->value.insert(**tag, *inserted);
        }
      }
      if (!vec || !inserted) {
        // The stored vector can never be indexed: the uuid is left as its vector row says, without
        // a usable vector, and the operation no longer holds the log back.
        skip_op(shard, lo.applied_index, vec ? PersistError::hnsw(inserted.error()) : vec.error());
        withdraw();
        continue;
      }
      if (before) keep_vector(*before);
      filed.emplace_back(kind, uuid);
      if (!tag) {
        // A record that does not decode files the id under no tag: no allowed set admits it.
        skip_op(shard, lo.applied_index, tag.error());
        continue;
      }
    }
    return {};
  };
  const PersistResult<void> folded = fold();

  // Kept vectors are written even when the fold stopped: the ids they belong to already
  // stopped being current in memory, and the repeated fold will not see them again.
  if (!kept.empty()) {
    auto txn = store.begin();
    tulmdb::Status st;
    for (const KeptVector& kv : kept) {
      st = txn.put(store.cf(Cf::v_hnsw),
                   keys::vhnsw_key(shard, kv.kind, kVectorRow, id_row_bytes(kv.id)), kv.bytes);
      if (!st) break;
    }
    // After a sweep the ids are of a graph about to be replaced: their rows are dropped.
    const std::unique_lock admitted = admit_persist(shard);
    if (st && admitted.owns_lock()) {
      const tulmdb::WalStripePin pin = persist_commit_order(shard);
      st = txn.commit();
    }
    if (!st) {
      common::write_stderr_line(fmt::format(
          "hnsw persist: shard {} keeping {} superseded vector(s) failed ({}); boot will "
          "cold-rebuild (non-fatal)",
          shard, kept.size(), st.error().display()));
    }
  }

  if (!folded) return folded;
  set_watermark(shard, applied);
  std::sort(filed.begin(), filed.end());
  if (unnamed_change) {
    // An entry that names no uuid or kind may have come with a row of any kind.
    for (auto it = first_stored_.lower_bound({shard, 0});
         it != first_stored_.end() && it->first.first == shard;) {
      it = first_stored_.erase(it);
    }
  }
  if (auto r = refile_retagged(store, shard, applied, filed); !r) return r;

  for (int k = 0; k < 256; ++k) {
    if (!touched[k]) continue;
    const auto kind = static_cast<uint8_t>(k);
    if (auto it = parked_.find({shard, kind}); it != parked_.end()) {
      const uint64_t live = it->second.ids.live_count();
      if (live == 0) {
        parked_.erase(it);
      } else if (tombstone_rebuild_due(it->second.ids.node_count(), live, kTombstoneRebuildRatio)) {
        auto rebuilt = rebuilt_from_live(it->second);
        if (rebuilt) {
          it->second = put_aside(std::move(*rebuilt));
        } else {
          parked_.erase(it);
        }
      }
    }
    IndexHandle ih = index(shard, kind);
    std::vector<Uuid16>& named = touched_uuids[k];
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    auto want = stored_dim_after(store, shard, kind, named, unnamed_change);
    if (!want) return std::unexpected(want.error());
    uint64_t n, live;
    bool same;
    {
      std::shared_lock lock(ih->mu);
      n = ih->value.ids.node_count();
      live = ih->value.ids.live_count();
      same = *want == (ih->value.graph ? ih->value.graph->dim() : 0);
    }
    // Folded in log order, the index may have taken another dimension than a cold build of the
    // same vectors gives, or kept one whose vectors are all gone: it is built as the cold build
    // does, which holds the vectors of the stored dimension that the fold refused.
    if (!same) {
      if (auto r = change_dimension(store, shard, kind, *want); !r) return r;
    } else if (tombstone_rebuild_due(n, live, kTombstoneRebuildRatio)) {
      if (auto r = rebuild_live_and_install(store, shard, kind); !r) return r;
    }
  }

  if (policy) {
    const Clock::time_point t = now();
    const std::vector<uint8_t> kinds = materialized_vkinds(shard);
    uint64_t live_total = 0, dirty_total = 0;
    for (uint8_t kind : kinds) {
      IndexHandle ih = index(shard, kind);
      std::shared_lock lock(ih->mu);
      live_total += ih->value.ids.live_count();
      dirty_total += ih->value.dirty.cardinality();
    }
    bool persist;
    {
      std::lock_guard lock(persist_state_mu_);
      auto [it, fresh] = persist_state_.try_emplace(shard, PersistState{0, t});
      PersistState& st = it->second;
      st.pending_ops =
          st.pending_ops + n_ops < st.pending_ops ? UINT64_MAX : st.pending_ops + n_ops;
      const auto since = t > st.last_persist ? t - st.last_persist : Clock::duration::zero();
      persist = persist_due(*policy, st.pending_ops, dirty_total, live_total,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(since));
      if (persist) {
        st.pending_ops = 0;
        st.last_persist = t;
      }
    }
    if (persist) {
      for (uint8_t kind : kinds) {
        if (before_persist_) before_persist_(shard, kind);
        IndexHandle ih = index(shard, kind);
        std::unique_lock lock(ih->mu);
        auto rows = persist_incremental(store, shard, kind, ih->value, applied,
                                        [&] { return admit_persist(shard); });
        if (rows && *rows == 0) {
          // The index keeps its dirty rows; the rebuild that follows the sweep replaces it.
          common::write_stderr_line(fmt::format(
              "hnsw persist: shard {} vkind {} skipped: the shard's vectors were swept since this "
              "graph was built",
              shard, kind));
        } else if (rows) {
          common::write_stderr_line(fmt::format(
              "hnsw persist: shard {} vkind {} — {} row(s) at applied_index {} ({} node(s) live)",
              shard, kind, *rows, applied, ih->value.ids.node_count()));
        } else {
          common::write_stderr_line(fmt::format(
              "hnsw persist: shard {} vkind {} flush failed ({}); boot will cold-rebuild this kind "
              "(non-fatal)",
              shard, kind, rows.error().display()));
        }
      }
    }
  }
  return {};
}

PersistResult<void> HnswRegistry::refile_noted(const storage::Store& store, uint32_t shard,
                                               uint64_t applied) {
  if (!retagged_pending()) return {};
  std::lock_guard maintain(maintain_mu_);
  return refile_retagged(store, shard, applied, {});
}

PersistResult<void> HnswRegistry::refile_retagged(
    const storage::Store& store, uint32_t shard, uint64_t applied,
    const std::vector<std::pair<uint8_t, Uuid16>>& filed) {
  std::vector<Uuid16> due;
  bool refile_all = false;
  {
    std::lock_guard lock(retagged_mu_);
    if (auto all = refile_all_upto_.find(shard);
        all != refile_all_upto_.end() && all->second <= applied) {
      refile_all_upto_.erase(all);
      retagged_.erase(shard);
      refile_all = true;
      retagged_pending_.store(!retagged_.empty() || !refile_all_upto_.empty(),
                              std::memory_order_release);
    }
  }
  if (refile_all) {
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      IndexHandle ih = existing_index(shard, kind);
      if (!ih) continue;
      std::vector<IdEntry> entries;
      {
        std::shared_lock lock(ih->mu);
        entries = ih->value.ids.entries;
      }
      auto bits = registry::rebuild_bitmaps(store, shard, kind, entries);
      if (!bits) {
        std::lock_guard lock(retagged_mu_);
        auto& upto = refile_all_upto_[shard];
        upto = std::max(upto, applied);
        retagged_pending_.store(true, std::memory_order_release);
        return std::unexpected(bits.error());
      }
      // Maintenance is serialised, so the ids read above are still the index's.
      BitmapsHandle bh = bitmaps(shard, kind);
      std::unique_lock lock(ih->mu);
      std::unique_lock guard(bh->mu);
      std::swap(bh->value, *bits);
    }
    return {};
  }
  {
    std::lock_guard lock(retagged_mu_);
    auto it = retagged_.find(shard);
    if (it == retagged_.end()) return {};
    auto& pending = it->second;
    // Records of batches above `applied` wait for the maintenance that folds them.
    due.reserve(pending.size());
    auto kept = pending.begin();
    for (auto& p : pending) {
      if (p.first > applied) {
        *kept++ = p;
      } else {
        due.push_back(p.second);
      }
    }
    pending.erase(kept, pending.end());
    if (pending.empty()) retagged_.erase(it);
    retagged_pending_.store(!retagged_.empty() || !refile_all_upto_.empty(),
                            std::memory_order_release);
  }
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    IndexHandle ih = existing_index(shard, kind);
    if (!ih) continue;
    auto live_id = [&](const Uuid16& uuid) -> std::optional<uint32_t> {
      auto it = ih->value.ids.by_uuid.find(uuid);
      if (it == ih->value.ids.by_uuid.end() || ih->value.ids.entries[it->second].tombstoned) {
        return std::nullopt;
      }
      return it->second;
    };
    // Most noted records have no vector of the kind, or got theirs filed by this fold (under the
    // tag their record holds now): one pass under the read lock leaves the others.
    std::vector<std::pair<Uuid16, uint32_t>> refile;
    {
      std::shared_lock lock(ih->mu);
      for (const Uuid16& uuid : due) {
        if (std::binary_search(filed.begin(), filed.end(), std::pair(kind, uuid))) continue;
        if (auto id = live_id(uuid)) refile.emplace_back(uuid, *id);
      }
    }
    std::sort(refile.begin(), refile.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    refile.erase(std::unique(refile.begin(), refile.end()), refile.end());
    if (refile.empty()) continue;
    BitmapsHandle bh = bitmaps(shard, kind);
    for (const auto& [uuid, id] : refile) {
      auto tag = registry::record_acl_tag(store, shard, kind, uuid);
      if (!tag && transient(tag.error())) {
        // Noted again, all of them: the next maintenance files them afresh.
        std::vector<std::pair<uint32_t, Uuid16>> again;
        for (const Uuid16& u : due) again.emplace_back(shard, u);
        note_retagged(applied, std::move(again));
        return std::unexpected(tag.error());
      }
      // Under the index's lock, as a fold files ids, so that a search reads the bitmaps of the
      // graph it searches.
      std::unique_lock lock(ih->mu);
      if (live_id(uuid) != id) continue;
      std::unique_lock bits(bh->mu);
      // A record that does not decode files the id under no tag, as a fold does.
      if (tag && *tag) {
        bh->value.insert(**tag, id);
      } else {
        bh->value.clear(id);
      }
    }
  }
  return {};
}

PersistResult<void> HnswRegistry::hydrate_shard(const storage::Store& store, uint32_t shard) {
  std::lock_guard maintain(maintain_mu_);
  return hydrate_locked(store, shard);
}

PersistResult<void> HnswRegistry::hydrate_locked(const storage::Store& store, uint32_t shard) {
  // Counted before anything is read: a sweep that ends later makes these indexes stale again.
  const uint64_t epoch = sweep_epoch(shard);
  // The rows may have been replaced without a logged operation (an installed snapshot): what was
  // seen of them before is no longer known to hold.
  std::erase_if(first_stored_, [shard](const auto& e) { return e.first.first == shard; });
  uint64_t applied;
  {
    auto txn = store.begin();
    auto a = read_applied_index(txn, store, shard);
    if (!a) return std::unexpected(a.error());
    applied = *a;
  }
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    PersistResult<Hnsw> ready = std::unexpected(PersistError::malformed("v_hnsw header"));
    auto loaded = load(store, shard, kind);
    if (loaded) {
      auto& [idx, w] = *loaded;
      auto ok = validate(store, shard, kind, idx, w, applied);
      if (ok) ok = replay(idx, store, shard, kind, w);
      // A graph persisted empty takes its dimension from the first vector replayed.
      if (ok) {
        auto same = has_stored_dim(store, shard, kind, idx);
        if (!same) {
          ok = std::unexpected(same.error());
        } else if (!*same) {
          ok = std::unexpected(PersistError::malformed("v_hnsw dim disagrees with v_vec"));
        }
      }
      if (ok) {
        ready = std::move(idx);
      } else {
        ready = std::unexpected(ok.error());
      }
    } else {
      ready = std::unexpected(loaded.error());
    }
    if (ready) {
      common::write_stderr_line(fmt::format(
          "hnsw hydrate: shard {} vkind {} — {} node(s) ready (persisted graph + replay, or cold "
          "build)",
          shard, kind, ready->ids.node_count()));
    } else {
      common::write_stderr_line(fmt::format(
          "hnsw hydrate: shard {} vkind {} persisted graph unusable ({}); cold-rebuilding from "
          "v_vec",
          shard, kind, ready.error().display()));
      ready = cold_build(store, shard, kind);
      if (!ready) return std::unexpected(ready.error());
      // The refused rows must not be loaded later: once the applied index passes their
      // watermark they would pass for current, without the operations logged since. Their header
      // goes, and the cold build numbers ids its own way, so it is written whole at the next
      // persist, and no fold adds a vector of its numbering to the refused rows meanwhile.
      ready->full_persist_pending = true;
      discard_persisted_header(store, shard, kind);
    }
    auto bits = registry::rebuild_bitmaps(store, shard, kind, ready->ids.entries);
    if (!bits) return std::unexpected(bits.error());
    parked_.erase({shard, kind});
    install(*this, shard, kind, std::move(*ready), std::move(*bits));
  }
  set_watermark(shard, applied);
  note_rebuilt(shard, epoch);
  rehydrate_retry_.erase(shard);
  return {};
}

PersistResult<uint32_t> HnswRegistry::stored_dim_after(const storage::Store& store, uint32_t shard,
                                                       uint8_t kind, std::span<const Uuid16> named,
                                                       bool unnamed_change) {
  const uint64_t epoch = sweep_epoch(shard);
  const std::string prefix = keys::vec_prefix(shard, kind);
  auto usable_dim = [](std::string_view v) -> uint32_t {
    return v.size() != 0 && v.size() % 4 == 0 ? static_cast<uint32_t>(v.size() / 4) : 0;
  };
  // The first usable row at or after `from` (the whole kind when empty).
  auto scan_from = [&](std::string_view from) -> PersistResult<FirstStored> {
    FirstStored found{epoch, std::nullopt, 0};
    auto txn = store.begin();
    auto it = txn.new_iterator(store.cf(Cf::v_vec));
    for (it.seek(from.empty() ? std::string_view(prefix) : from);
         it.valid() && it.key().starts_with(prefix); it.next()) {
      const uint32_t dim = usable_dim(it.value());
      if (dim == 0 || it.key().size() != prefix.size() + Uuid16::kSize) continue;
      Uuid16::Bytes b;
      std::memcpy(b.data(), it.key().data() + prefix.size(), b.size());
      found.uuid = Uuid16(b);
      found.dim = dim;
      break;
    }
    if (auto s = it.status(); !s) return std::unexpected(PersistError::scan(s.error().display()));
    return found;
  };

  auto known = first_stored_.find({shard, kind});
  if (unnamed_change || known == first_stored_.end() || known->second.sweep_epoch != epoch) {
    auto found = scan_from({});
    if (!found) return std::unexpected(found.error());
    first_stored_[{shard, kind}] = *found;
    return found->dim;
  }
  // Rows no operation named since the last look are as they were then: unusable or missing before
  // the first usable row. Only a named uuid at or before it can move it, and the first of those
  // whose row is usable now is the new first row.
  FirstStored& first = known->second;
  for (const Uuid16& u : named) {
    if (first.uuid && *first.uuid < u) break;
    auto raw = get_optional(store, Cf::v_vec, keys::vec_key(shard, kind, u));
    if (!raw) return std::unexpected(raw.error());
    if (*raw && usable_dim(**raw) != 0) {
      first.uuid = u;
      first.dim = usable_dim(**raw);
      return first.dim;
    }
    if (first.uuid && *first.uuid == u) {
      // The first row went or became unusable: the next usable one comes after it.
      auto found = scan_from(keys::vec_key(shard, kind, u));
      if (!found) {
        first_stored_.erase(known);
        return std::unexpected(found.error());
      }
      first = *found;
      return first.dim;
    }
  }
  return first.uuid ? first.dim : 0;
}

PersistResult<void> HnswRegistry::change_dimension(const storage::Store& store, uint32_t shard,
                                                   uint8_t kind, uint32_t dim) {
  const Key key{shard, kind};
  std::optional<Hnsw> back;
  if (auto it = parked_.find(key); it != parked_.end()) {
    const Hnsw& p = it->second;
    const uint64_t live = p.ids.live_count();
    if (dim != 0 && p.graph && p.graph->dim() == dim && live > 0) {
      back = std::move(it->second);
      back->graph->restore_coarse();
    }
    parked_.erase(it);
  }
  if (!back) {
    auto built = cold_build(store, shard, kind);
    if (!built) return std::unexpected(built.error());
    back = std::move(*built);
  }
  auto bits = registry::rebuild_bitmaps(store, shard, kind, back->ids.entries);
  if (!bits) return std::unexpected(bits.error());
  back->full_persist_pending = true;
  Hnsw replaced = install(*this, shard, kind, std::move(*back), std::move(*bits));
  if (replaced.graph && replaced.ids.live_count() > 0) parked_[key] = put_aside(std::move(replaced));
  return {};
}

PersistResult<void> HnswRegistry::rebuild_live_and_install(const storage::Store& store,
                                                           uint32_t shard, uint8_t kind) {
  IndexHandle ih = index(shard, kind);
  PersistResult<Hnsw> built = std::unexpected(PersistError::malformed("v_hnsw header"));
  {
    // Maintenance is serialised and the only writer of the index, so the vectors are read in
    // place under the read lock while searches go on.
    std::shared_lock lock(ih->mu);
    built = rebuilt_from_live(ih->value);
  }
  if (!built) return std::unexpected(built.error());
  auto bits = registry::rebuild_bitmaps(store, shard, kind, built->ids.entries);
  if (!bits) return std::unexpected(bits.error());
  built->full_persist_pending = true;
  install(*this, shard, kind, std::move(*built), std::move(*bits));
  return {};
}

PersistResult<void> HnswRegistry::force_rebuild(const storage::Store& store, uint32_t shard,
                                                uint8_t kind) {
  std::lock_guard maintain(maintain_mu_);
  parked_.erase({shard, kind});
  auto dim = rebuild_and_install(store, shard, kind);
  if (!dim) return std::unexpected(dim.error());
  return registry::write_vmeta_dim(store, shard, kind, *dim);
}

PersistResult<Hnsw> HnswRegistry::cold_build(const storage::Store& store, uint32_t shard,
                                             uint8_t kind) {
  uint64_t cold_skipped = 0;
  auto built = bulk_build_from_vvec(store, shard, kind, &cold_skipped);
  skipped_ops_.fetch_add(cold_skipped, std::memory_order_relaxed);
  return built;
}

PersistResult<uint32_t> HnswRegistry::rebuild_and_install(const storage::Store& store,
                                                          uint32_t shard, uint8_t kind) {
  auto built = cold_build(store, shard, kind);
  if (!built) return std::unexpected(built.error());
  auto bits = registry::rebuild_bitmaps(store, shard, kind, built->ids.entries);
  if (!bits) return std::unexpected(bits.error());
  built->full_persist_pending = true;
  const uint32_t dim = built->graph ? built->graph->dim() : 0;
  install(*this, shard, kind, std::move(*built), std::move(*bits));
  return dim;
}

}  // namespace kelvarin::index::hnsw

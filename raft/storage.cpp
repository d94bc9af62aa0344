#include "raft/storage.h"

#include <fmt/format.h>

#include <limits>

#include "common/coding.h"
#include "common/env.h"
#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "raft/core/codec.h"
#include "storage/store.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/wal/stripe_pin.h"

namespace kelvarin::raft {

namespace {

// The transaction of an append. A group's rows are written only by its own driver thread and
// groups' rows are disjoint by their prefix, so no two appends can ever write one key at once:
// the commit's write-write check (a look-up of every key written, under the database's commit
// lock, on the path to the log sync) could only ever pass.
tulmdb::Txn begin_append(const RaftStore& store) {
  return store.db().begin_with_isolation(tulmdb::Isolation::RepeatableRead);
}

using core::ConfState;
using core::Entry;
using core::HardState;
using core::Snapshot;
using core::SnapshotMetadata;

constexpr uint64_t kMaxIndex = std::numeric_limits<uint64_t>::max();

StorageError engine_error(const tulmdb::TulmError& e) {
  return RaftStorageError{e.display()}.to_storage();
}

std::string group_prefix(uint32_t group) {
  std::string k;
  common::put_be32(k, group);
  return k;
}

// The rr_log keys of `group` from index `low` on, below `high` when given (else to the end of the
// group), in index order.
std::expected<std::vector<std::string>, StorageError> log_keys(const RaftStore& store,
                                                               uint32_t group, uint64_t low,
                                                               std::optional<uint64_t> high) {
  std::vector<std::string> keys;
  if (high && low >= *high) return keys;
  auto txn = store.db().begin();
  auto it = txn.new_iterator(store.rr_log());
  for (it.seek(rr_log_key(group, low)); it.valid(); it.next()) {
    auto k = parse_rr_log_key(it.key());
    if (!k || k->first != group || (high && k->second >= *high)) break;
    keys.emplace_back(it.key());
  }
  if (auto st = it.status(); !st) return std::unexpected(engine_error(st.error()));
  return keys;
}

// A point read of one rr_meta record through `txn`; nothing when absent.
std::expected<std::optional<std::string>, StorageError> read_meta(tulmdb::Txn& txn,
                                                                  const RaftStore& store,
                                                                  uint32_t group, MetaTag tag) {
  auto v = txn.get(store.rr_meta(), rr_meta_key(group, tag));
  if (v) return std::optional<std::string>(std::move(*v));
  if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::optional<std::string>();
  return std::unexpected(engine_error(v.error()));
}

template <typename T, typename Decode>
std::expected<T, StorageError> decode_or_default(
    std::expected<std::optional<std::string>, StorageError> raw, Decode decode) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return T{};
  auto d = decode(**raw);
  if (!d) return std::unexpected(RaftStorageError{std::move(d.error())}.to_storage());
  return std::move(*d);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxIndex - b ? kMaxIndex : a + b; }

}  // namespace

std::string rr_log_key(uint32_t group, uint64_t index) {
  std::string k;
  k.reserve(12);
  common::put_be32(k, group);
  common::put_be64(k, index);
  return k;
}

std::optional<std::pair<uint32_t, uint64_t>> parse_rr_log_key(std::string_view key) {
  if (key.size() != 12) return std::nullopt;
  return std::pair{common::get_be32(key, 0), common::get_be64(key, 4)};
}

std::string rr_meta_key(uint32_t group, MetaTag tag) {
  std::string k = group_prefix(group);
  k.push_back(static_cast<char>(tag));
  return k;
}

SyncChoice raft_sync_mode_from_env() {
  auto v = common::env::text("KELVARIN_RAFT_SYNC_MODE");
  if (!v || v->empty() || *v == "full") return {tulmdb::SyncMode::Full, {}};
  if (*v == "interval") {
    // Without a sync per commit a node may acknowledge entries it then loses in a crash, so an
    // entry counted as committed survives only while a majority of its replicas did not crash
    // together: the quorum does not make it durable. Term and vote changes are synced anyway.
    return {tulmdb::SyncMode::Interval,
            "raft store: KELVARIN_RAFT_SYNC_MODE=interval — per-commit fsync OFF (a power loss "
            "or OS crash may lose the log tail written since the last background sync, "
            "including entries this node acknowledged; committed entries are lost if a majority "
            "of replicas lose power together; term and vote changes are still synced)"};
  }
  return {tulmdb::SyncMode::Full,
          fmt::format("raft store: unknown KELVARIN_RAFT_SYNC_MODE={} — using 'full' (expected "
                      "'full' or 'interval')",
                      common::debug_quote(*v))};
}

tulmdb::Result<std::shared_ptr<RaftStore>> RaftStore::open(std::string_view path) {
  return open(path, storage::memory_budget::global());
}

tulmdb::Result<std::shared_ptr<RaftStore>> RaftStore::open(
    std::string_view path_bytes, const storage::MemoryBudget& budget,
    std::shared_ptr<tulmdb::FileOps> file_ops) {
  // The name is used as given: a name that is not UTF-8, converted to text, would be another
  // directory.
  const std::string path(path_bytes);
  tulmdb::SyncMode mode;
  if (storage::db::unsafe_no_fsync()) {
    storage::db::warn_if_no_fsync("raft", /*existed=*/false);
    mode = tulmdb::SyncMode::None;
  } else {
    auto choice = raft_sync_mode_from_env();
    if (!choice.message.empty()) common::write_stderr_line(choice.message);
    mode = choice.mode;
  }

  const uint64_t weight = storage::memory_budget::workload_total_weight();
  const uint64_t wb_log =
      storage::MemoryBudget::write_buffer_for(budget, storage::WorkloadClass::Heavy, weight);
  const uint64_t wb_meta =
      storage::MemoryBudget::write_buffer_for(budget, storage::WorkloadClass::Medium, weight);

  tulmdb::Options options(path);
  options.unified_memtable = true;
  options.migrate_to_unified = true;
  options.unified_sync_mode = mode;
  options.unified_write_buffer_size = saturating_add(wb_log, wb_meta);
  auto opened = tulmdb::DB::open(std::move(options), std::move(file_ops));
  if (!opened) return std::unexpected(std::move(opened.error()));
  tulmdb::DB db = std::move(*opened);

  auto family = [&](uint64_t write_buffer, uint32_t stall) {
    auto c = tulmdb::ColumnFamilyConfig::defaults();
    c.write_buffer_size = write_buffer;
    c.max_immutable_memtables = stall;
    c.sync_mode = mode;
    return c;
  };
  const std::vector<storage::CfSpec> specs = {{"rr_log", family(wb_log, 6)},
                                              {"rr_meta", family(wb_meta, 4)}};
  auto cfs = storage::db::resolve_column_families(db, specs);
  if (!cfs) return std::unexpected(std::move(cfs.error()));
  auto log_cfg = db.column_family_config("rr_log");
  if (!log_cfg) return std::unexpected(std::move(log_cfg.error()));
  auto meta_cfg = db.column_family_config("rr_meta");
  if (!meta_cfg) return std::unexpected(std::move(meta_cfg.error()));
  common::write_stderr_line(
      fmt::format("raft store: effective sync modes rr_log={} rr_meta={} unified_wal={}",
                  tulmdb::sync_mode_name(log_cfg->sync_mode),
                  tulmdb::sync_mode_name(meta_cfg->sync_mode), tulmdb::sync_mode_name(mode)));
  return std::make_shared<RaftStore>(std::move(db), std::move((*cfs)[0]), std::move((*cfs)[1]),
                                     mode);
}

// ---------------------------------------------------------------------------------------------

RaftStorage::RaftStorage(std::shared_ptr<RaftStore> store, uint32_t group)
    : store_(std::move(store)), group_(group), bounds_(std::make_shared<Bounds>()) {}

tulmdb::Result<RaftStorage> RaftStorage::open(std::string_view path, uint32_t group) {
  auto store = RaftStore::open(path);
  if (!store) return std::unexpected(std::move(store.error()));
  return RaftStorage(std::move(*store), group);
}

std::expected<HardState, StorageError> RaftStorage::hard_state() const {
  auto txn = store_->db().begin();
  return decode_or_default<HardState>(read_meta(txn, *store_, group_, MetaTag::HardState),
                                      core::decode_hard_state);
}

std::expected<ConfState, StorageError> RaftStorage::conf_state() const {
  auto txn = store_->db().begin();
  return decode_or_default<ConfState>(read_meta(txn, *store_, group_, MetaTag::ConfState),
                                      core::decode_conf_state);
}

std::expected<std::optional<uint64_t>, StorageError> RaftStorage::conf_state_index() const {
  auto txn = store_->db().begin();
  auto raw = read_meta(txn, *store_, group_, MetaTag::ConfIndex);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<uint64_t>();
  if ((*raw)->size() != 8) {
    return std::unexpected(
        RaftStorageError{fmt::format("configuration index record of {} bytes", (*raw)->size())}
            .to_storage());
  }
  return std::optional<uint64_t>(common::get_be64(**raw, 0));
}

std::expected<SnapshotMetadata, StorageError> RaftStorage::snap_meta() const {
  auto txn = store_->db().begin();
  return decode_or_default<SnapshotMetadata>(read_meta(txn, *store_, group_, MetaTag::SnapMeta),
                                             core::decode_snapshot_metadata);
}

std::expected<std::optional<Snapshot>, StorageError> RaftStorage::stored_snapshot() const {
  auto txn = store_->db().begin();
  auto raw = read_meta(txn, *store_, group_, MetaTag::Snapshot);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<Snapshot>();
  auto s = core::decode_snapshot(**raw);
  if (!s) return std::unexpected(RaftStorageError{std::move(s.error())}.to_storage());
  return std::optional<Snapshot>(std::move(*s));
}

std::expected<std::optional<Entry>, StorageError> RaftStorage::get_entry(uint64_t index) const {
  auto txn = store_->db().begin();
  auto v = txn.get(store_->rr_log(), rr_log_key(group_, index));
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::optional<Entry>();
    return std::unexpected(engine_error(v.error()));
  }
  auto e = core::decode_entry(*v);
  if (!e) return std::unexpected(RaftStorageError{std::move(e.error())}.to_storage());
  return std::optional<Entry>(std::move(*e));
}

std::expected<std::pair<uint64_t, uint64_t>, StorageError> RaftStorage::log_bounds() const {
  {
    std::lock_guard lock(bounds_->mu);
    if (bounds_->cached) return *bounds_->cached;
  }
  // Computed outside the lock: only this group's one thread reads and writes its rows, so no
  // writer can slip in between the reads and the store below.
  std::optional<uint64_t> first;
  {
    auto txn = store_->db().begin();
    auto it = txn.new_iterator(store_->rr_log());
    it.seek(rr_log_key(group_, 0));
    if (auto st = it.status(); !st) return std::unexpected(engine_error(st.error()));
    if (it.valid()) {
      auto k = parse_rr_log_key(it.key());
      if (k && k->first == group_) first = k->second;
    }
  }
  std::optional<uint64_t> last;
  {
    auto txn = store_->db().begin();
    auto it = txn.new_iterator(store_->rr_log());
    it.seek_for_prev(rr_log_key(group_, kMaxIndex));
    if (auto st = it.status(); !st) return std::unexpected(engine_error(st.error()));
    if (it.valid()) {
      auto k = parse_rr_log_key(it.key());
      if (k && k->first == group_) last = k->second;
    }
  }
  if (!first || !last) {
    auto meta = snap_meta();
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (!first) first = meta->index + 1;
    if (!last) last = meta->index;
  }
  std::pair<uint64_t, uint64_t> b{*first, *last};
  std::lock_guard lock(bounds_->mu);
  bounds_->cached = b;
  return b;
}

void RaftStorage::invalidate_bounds() const {
  std::lock_guard lock(bounds_->mu);
  bounds_->cached.reset();
}

void RaftStorage::appended_through(uint64_t last) const {
  // The append started within [first, last + 1] of the cached bounds and replaced everything
  // from its start on, so the first index stays and the last is the append's.
  std::lock_guard lock(bounds_->mu);
  if (bounds_->cached) bounds_->cached->second = last;
}

std::expected<bool, StorageError> RaftStorage::changes_vote(tulmdb::Txn& txn,
                                                            const HardState& hs) const {
  // Every commit is synced anyway: no need to read what was there.
  if (store_->sync_mode() == tulmdb::SyncMode::Full) return false;
  auto raw = read_meta(txn, *store_, group_, MetaTag::HardState);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return hs.term != 0 || hs.vote.has_value();
  auto old = core::decode_hard_state(**raw);
  // A record that does not decode is replaced; the new one must be durable like any new vote.
  if (!old) return true;
  return old->term != hs.term || old->vote != hs.vote;
}

std::expected<void, StorageError> RaftStorage::commit(tulmdb::Txn& txn, bool must_sync) const {
  {
    // A group's log is written by its driver thread and by proposers that run the driver's pass
    // themselves. In interval mode the store's log gives each thread a stripe file of its own and
    // syncs them one after another, so a power loss could keep a later append and lose an earlier
    // one made on another thread: a log with a hole, whose entries after the hole a restart would
    // apply with the hole's skipped. All commits of one group go to one stripe instead, where a
    // power loss keeps a prefix of them.
    const tulmdb::WalStripePin pin(group_);
    if (auto c = txn.commit(); !c) return std::unexpected(engine_error(c.error()));
  }
  if (must_sync && store_->sync_mode() != tulmdb::SyncMode::Full) {
    if (auto s = store_->db().sync_wal(); !s) {
      // The callers sync a changed vote or term, or a snapshot record.
      return std::unexpected(
          RaftStorageError{fmt::format("sync raft log store: {}", s.error().display())}
              .to_storage());
    }
  }
  return {};
}

std::expected<void, StorageError> RaftStorage::set_hardstate(const HardState& hs) {
  auto txn = store_->db().begin();
  auto changed = changes_vote(txn, hs);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, MetaTag::HardState),
                       core::encode_hard_state(hs));
      !p) {
    return std::unexpected(engine_error(p.error()));
  }
  return commit(txn, *changed);
}

std::expected<void, StorageError> RaftStorage::set_conf_state(const ConfState& cs) {
  return put_meta(MetaTag::ConfState, core::encode_conf_state(cs));
}

std::expected<void, StorageError> RaftStorage::set_conf_state_at(const ConfState& cs,
                                                                 uint64_t index) {
  std::string at;
  common::put_be64(at, index);
  auto txn = store_->db().begin();
  if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, MetaTag::ConfState),
                       core::encode_conf_state(cs));
      !p) {
    return std::unexpected(engine_error(p.error()));
  }
  if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, MetaTag::ConfIndex), at); !p) {
    return std::unexpected(engine_error(p.error()));
  }
  // Synced in every mode: once this returns, the state machine is handed the entries after the
  // change, and a restart skips the changes at or below its durable applied index as already
  // stored. A crash that took this record back while the state machine kept its later writes
  // would leave the node without the change for good.
  return commit(txn, true);
}

std::expected<void, StorageError> RaftStorage::put_meta(MetaTag tag, std::string_view bytes) {
  auto txn = store_->db().begin();
  bool changed = false;
  if (tag == MetaTag::HardState) {
    // Raw bytes of a hard state: a record that does not decode is synced as a vote would be.
    auto hs = core::decode_hard_state(bytes);
    if (hs) {
      auto c = changes_vote(txn, *hs);
      if (!c) return std::unexpected(std::move(c.error()));
      changed = *c;
    } else {
      changed = true;
    }
  }
  if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, tag), bytes); !p) {
    return std::unexpected(engine_error(p.error()));
  }
  return commit(txn, changed);
}

std::expected<std::vector<std::string>, StorageError> RaftStorage::collect_log_keys(
    const RaftStore& store, uint32_t group, uint64_t low, uint64_t high) {
  return log_keys(store, group, low, high);
}

std::expected<void, StorageError> RaftStorage::stage_append(tulmdb::Txn& txn,
                                                            const std::vector<Entry>& ents) const {
  if (ents.empty()) return {};
  const uint64_t start = ents.front().index;
  auto b = log_bounds();
  if (!b) return std::unexpected(std::move(b.error()));
  const auto [first, last] = *b;
  if (first > start) {
    return std::unexpected(RaftStorageError{
        fmt::format("append overwrites compacted log: compacted up to {}, append starts at {}",
                    first - 1, start)}
                               .to_storage());
  }
  if (last + 1 < start) {
    return std::unexpected(RaftStorageError{
        fmt::format("append leaves a gap: last index {}, append starts at {}", last, start)}
                               .to_storage());
  }
  // Everything from the start on: the conflicting tail and the entries about to be rewritten.
  // An append right after the last entry has nothing to replace.
  if (start <= last) {
    auto stale = log_keys(*store_, group_, start, std::nullopt);
    if (!stale) return std::unexpected(std::move(stale.error()));
    for (const auto& k : *stale) {
      if (auto d = txn.del(store_->rr_log(), k); !d) {
        return std::unexpected(engine_error(d.error()));
      }
    }
  }
  for (const auto& e : ents) {
    if (auto p = txn.put(store_->rr_log(), rr_log_key(group_, e.index), core::encode_entry(e));
        !p) {
      return std::unexpected(engine_error(p.error()));
    }
  }
  return {};
}

std::expected<void, StorageError> RaftStorage::append(const std::vector<Entry>& ents) {
  if (ents.empty()) return {};
  auto txn = begin_append(*store_);
  if (auto s = stage_append(txn, ents); !s) return s;
  if (auto c = commit(txn, false); !c) {
    invalidate_bounds();
    return c;
  }
  appended_through(ents.back().index);
  return {};
}

std::expected<void, StorageError> RaftStorage::append_and_hardstate(const std::vector<Entry>& ents,
                                                                    const HardState& hs) {
  auto txn = begin_append(*store_);
  if (auto s = stage_append(txn, ents); !s) return s;
  auto changed = changes_vote(txn, hs);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, MetaTag::HardState),
                       core::encode_hard_state(hs));
      !p) {
    return std::unexpected(engine_error(p.error()));
  }
  if (auto c = commit(txn, *changed); !c) {
    // The commit itself may have gone through with only the sync failing: the cached bounds
    // must not outlive a log that may have changed.
    invalidate_bounds();
    return c;
  }
  if (ents.empty()) return {};
  appended_through(ents.back().index);
  return {};
}

std::expected<void, StorageError> RaftStorage::take_snapshot(const Snapshot& snap) {
  const uint64_t n = snap.metadata.index;
  auto b = log_bounds();
  if (!b) return std::unexpected(std::move(b.error()));
  const auto [first, last] = *b;
  if (saturating_add(n, 1) < first) return std::unexpected(StorageError::snapshot_out_of_date());
  if (n > last) {
    return std::unexpected(RaftStorageError{
        fmt::format("take_snapshot ahead of the log: snapshot index {}, last index {}", n, last)}
                               .to_storage());
  }
  auto doomed =
      log_keys(*store_, group_, 0, n == kMaxIndex ? std::nullopt : std::optional<uint64_t>(n + 1));
  if (!doomed) return std::unexpected(std::move(doomed.error()));
  auto txn = store_->db().begin();
  for (const auto& k : *doomed) {
    if (auto d = txn.del(store_->rr_log(), k); !d) return std::unexpected(engine_error(d.error()));
  }
  if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, MetaTag::SnapMeta),
                       core::encode_snapshot_metadata(snap.metadata));
      !p) {
    return std::unexpected(engine_error(p.error()));
  }
  if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, MetaTag::Snapshot),
                       core::encode_snapshot(snap));
      !p) {
    return std::unexpected(engine_error(p.error()));
  }
  // Synced in every mode: once this returns, the driver removes the images older than this
  // snapshot's, and a crash that took the record back would leave the log naming one of them.
  // A failed sync may follow a commit that went through: the cached bounds go either way.
  auto c = commit(txn, true);
  invalidate_bounds();
  return c;
}

std::expected<void, StorageError> RaftStorage::check_apply_snapshot(uint64_t index) const {
  auto b = log_bounds();
  if (!b) return std::unexpected(std::move(b.error()));
  if (b->first > index) return std::unexpected(StorageError::snapshot_out_of_date());
  return {};
}

std::expected<void, StorageError> RaftStorage::apply_snapshot(const Snapshot& snap) {
  const uint64_t n = snap.metadata.index;
  if (auto c = check_apply_snapshot(n); !c) return c;
  auto hs = hard_state();
  if (!hs) return std::unexpected(std::move(hs.error()));
  hs->term = std::max(hs->term, snap.metadata.term);
  hs->commit = n;
  // Every entry of the group, also those beyond the snapshot.
  auto doomed = log_keys(*store_, group_, 0, std::nullopt);
  if (!doomed) return std::unexpected(std::move(doomed.error()));

  auto txn = store_->db().begin();
  for (const auto& k : *doomed) {
    if (auto d = txn.del(store_->rr_log(), k); !d) return std::unexpected(engine_error(d.error()));
  }
  std::string conf_index;
  common::put_be64(conf_index, n);
  const std::pair<MetaTag, std::string> rows[] = {
      {MetaTag::HardState, core::encode_hard_state(*hs)},
      {MetaTag::ConfState, core::encode_conf_state(snap.metadata.conf_state)},
      {MetaTag::ConfIndex, std::move(conf_index)},
      {MetaTag::SnapMeta, core::encode_snapshot_metadata(snap.metadata)},
      {MetaTag::Snapshot, core::encode_snapshot(snap)},
  };
  for (const auto& [tag, bytes] : rows) {
    if (auto p = txn.put(store_->rr_meta(), rr_meta_key(group_, tag), bytes); !p) {
      return std::unexpected(engine_error(p.error()));
    }
  }
  // Synced in every mode, as `take_snapshot` is: the images the log named before are removed
  // once this returns.
  auto c = commit(txn, true);
  invalidate_bounds();
  return c;
}

// ---------------------------------------------------------------------------------------------
// The consensus core's storage interface.

std::expected<core::RaftState, StorageError> RaftStorage::initial_state() {
  auto hs = hard_state();
  if (!hs) return std::unexpected(std::move(hs.error()));
  auto cs = conf_state();
  if (!cs) return std::unexpected(std::move(cs.error()));
  return core::RaftState{std::move(*hs), std::move(*cs)};
}

std::expected<std::vector<Entry>, StorageError> RaftStorage::entries(
    uint64_t low, uint64_t high, std::optional<uint64_t> max_size) {
  auto b = log_bounds();
  if (!b) return std::unexpected(std::move(b.error()));
  const auto [first, last] = *b;
  if (low < first) return std::unexpected(StorageError::compacted());
  if (high > saturating_add(last, 1)) return std::unexpected(StorageError::unavailable());
  std::vector<Entry> out;
  if (low >= high) return out;
  // A lagging follower's catch-up asks for the whole log behind it with a size limit: read only
  // what the limit keeps (the first entry always, then while the total fits), not the range.
  out.reserve(std::min<uint64_t>(high - low, 1024));
  auto txn = store_->db().begin();
  auto it = txn.new_iterator(store_->rr_log());
  uint64_t expect = low;
  uint64_t total = 0;
  bool limited = false;
  for (it.seek(rr_log_key(group_, low)); it.valid() && expect < high; it.next()) {
    auto k = parse_rr_log_key(it.key());
    if (!k || k->first != group_ || k->second >= high) break;
    if (k->second != expect) return std::unexpected(StorageError::unavailable());
    auto e = core::decode_entry(it.value());
    if (!e) return std::unexpected(RaftStorageError{std::move(e.error())}.to_storage());
    if (max_size) {
      total += core::entry_carried_size(*e);
      if (!out.empty() && total > *max_size) {
        limited = true;
        break;
      }
    }
    out.push_back(std::move(*e));
    ++expect;
  }
  if (auto st = it.status(); !st) return std::unexpected(engine_error(st.error()));
  if (!limited && expect != high) return std::unexpected(StorageError::unavailable());
  return out;
}

std::expected<uint64_t, StorageError> RaftStorage::term(uint64_t index) {
  auto meta = snap_meta();
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (index == meta->index) return meta->term;
  auto b = log_bounds();
  if (!b) return std::unexpected(std::move(b.error()));
  if (index < b->first) return std::unexpected(StorageError::compacted());
  if (index > b->second) return std::unexpected(StorageError::unavailable());
  auto e = get_entry(index);
  if (!e) return std::unexpected(std::move(e.error()));
  if (!*e) return std::unexpected(StorageError::unavailable());
  return (*e)->term;
}

std::expected<uint64_t, StorageError> RaftStorage::first_index() {
  auto b = log_bounds();
  if (!b) return std::unexpected(std::move(b.error()));
  return b->first;
}

std::expected<uint64_t, StorageError> RaftStorage::last_index() {
  auto b = log_bounds();
  if (!b) return std::unexpected(std::move(b.error()));
  return b->second;
}

std::expected<Snapshot, StorageError> RaftStorage::snapshot(uint64_t request_index) {
  auto stored = stored_snapshot();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->metadata.index >= request_index && !(*stored)->data.empty()) {
    return std::move(**stored);
  }
  // Nothing that names an image: a snapshot built here from the hard state would carry no data,
  // and a follower given one could neither fetch nor restore anything. The leader asks again
  // once a snapshot with an image has been taken.
  return std::unexpected(StorageError::snapshot_temporarily_unavailable());
}

}  // namespace kelvarin::raft

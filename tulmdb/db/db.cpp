#include "tulmdb/db/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "common/text.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/comparator.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/orphans.h"
#include "tulmdb/db/workers.h"
#include "tulmdb/memtable/epoch.h"
#include "tulmdb/parts/part_mover.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/log_chain.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::tulmdb {

namespace {

std::atomic<uint64_t> g_next_identity{1};

// Woken by the flush that leaves none pending. A queued job whose send failed is taken back
// without a wake, so the count is looked at again now and then as well.
void wait_for_flushes(DbInner& db) {
  while (db.pending_flushes->load(std::memory_order_acquire) != 0) {
    db.flushes_idle.wait_for(std::chrono::milliseconds(50));
  }
}

// Closes the LOCK file unless released: a failed open leaves no lock behind.
struct LockGuard {
  int fd = -1;
  ~LockGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Whether the log at `path` holds any frame, whole or damaged. A log with none is what an open,
// or a first family creation, that never got as far as writing a MANIFEST leaves behind.
Result<bool> log_holds_frames(const std::string& path, const std::shared_ptr<FileOps>& ops) {
  auto stats = Wal::replay(
      path, [](const ReplayedFrame&) {}, ops);
  if (!stats) {
    // A frame that matches its checksum but does not decode is a frame all the same.
    if (stats.error().kind() == TulmError::Kind::Corruption) return true;
    return fail(std::move(stats.error()));
  }
  if (stats->frames > 0) return true;
  for (const auto& stop : stats->stops) {
    if (replay_stop_damage(stop)) return true;
  }
  return false;
}

bool not_a_listable_dir(const TulmError& e) {
  return e.is_io_not_found() || e.io_error().os_errno == ENOTDIR;
}

// For a directory without a MANIFEST: the path of a file in it (or in a tier's root) that only a
// database whose MANIFEST existed can have written, or nothing. Tables are written only for
// families a MANIFEST records, and no commit is taken before the MANIFEST recording its family is
// written, so a table or a log with a frame means the MANIFEST was lost, and opening the
// directory as a new database would replay, overwrite or delete what it recorded.
Result<std::optional<std::string>> database_file_without_manifest(
    const std::string& path, const TierRegistry& tiers, const std::shared_ptr<FileOps>& ops) {
  auto names = ops->list(path);
  if (!names) return fail(std::move(names.error()));
  std::vector<std::pair<std::string, Storage*>> family_dirs;
  for (const auto& name : *names) {
    const std::string full = fmt::format("{}/{}", path, name);
    if (table_file_number(name)) return std::optional<std::string>(full);
    if (parse_log_number(name, LogKind::Unified)) {
      auto held = log_holds_frames(full, ops);
      if (!held) return fail(std::move(held.error()));
      if (*held) return std::optional<std::string>(full);
    }
    if (name.starts_with("cf-")) family_dirs.emplace_back(full, nullptr);
  }
  for (const auto& e : tiers.entries()) {
    auto tier_names = e.storage->list(e.root);
    if (!tier_names) {
      if (not_a_listable_dir(tier_names.error())) continue;
      return fail(std::move(tier_names.error()));
    }
    for (const auto& name : *tier_names) {
      if (name.starts_with("cf-")) {
        family_dirs.emplace_back(fmt::format("{}/{}", e.root, name), e.storage.get());
      }
    }
  }
  for (const auto& [dir, storage] : family_dirs) {
    auto entries = storage ? storage->list(dir) : ops->list(dir);
    if (!entries) {
      if (not_a_listable_dir(entries.error())) continue;
      return fail(std::move(entries.error()));
    }
    for (const auto& name : *entries) {
      const std::string full = fmt::format("{}/{}", dir, name);
      if (table_file_number(name)) return std::optional<std::string>(full);
      // Logs live in the database directory's own family directories only.
      if (storage == nullptr && parse_log_number(name, LogKind::ColumnFamily)) {
        auto held = log_holds_frames(full, ops);
        if (!held) return fail(std::move(held.error()));
        if (*held) return std::optional<std::string>(full);
      }
    }
  }
  return std::optional<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DbInner

void DbInner::publish_range(uint64_t start, uint64_t end) {
  std::lock_guard lock(publish_mu_);
  // A range that continues the published prefix (a lone writer's every commit) is published at
  // once; only one that finished ahead of an earlier range waits in the map.
  if (start == next_expected_) {
    next_expected_ = end;
  } else {
    finished_[start] = end;
  }
  for (auto it = finished_.find(next_expected_); it != finished_.end();
       it = finished_.find(next_expected_)) {
    next_expected_ = it->second;
    finished_.erase(it);
  }
  visible_seq.store(next_expected_ == 0 ? 0 : next_expected_ - 1);
}

uint64_t DbInner::acquire_snapshot(uint64_t seq) {
  std::lock_guard lock(snap_mu_);
  ++snapshots_[seq];
  return seq;
}

void DbInner::release_snapshot(uint64_t seq) {
  std::lock_guard lock(snap_mu_);
  auto it = snapshots_.find(seq);
  if (it == snapshots_.end()) return;
  if (--it->second == 0) snapshots_.erase(it);
}

uint64_t DbInner::acquire_visible_snapshot() {
  std::lock_guard lock(snap_mu_);
  const uint64_t seq = visible_seq.load();
  ++snapshots_[seq];
  return seq;
}

uint64_t DbInner::oldest_snapshot() const {
  // The visible sequence is read under the registry's lock, as acquire_visible_snapshot reads
  // it: a snapshot registered after this answer then never lies below it.
  std::lock_guard lock(snap_mu_);
  if (!snapshots_.empty()) return snapshots_.begin()->first;
  return visible_seq.load();
}

void DbInner::raise_seq(uint64_t m) {
  if (m == 0) return;
  uint64_t cur = next_seq.load();
  while (cur < m + 1 && !next_seq.compare_exchange_weak(cur, m + 1)) {
  }
  std::lock_guard lock(publish_mu_);
  if (next_expected_ < m + 1) {
    next_expected_ = m + 1;
    visible_seq.store(m, std::memory_order_release);
  }
}

Result<uint64_t> DbInner::run_part_mover() { return parts::run_part_mover(*this); }

Status DbInner::relocate_part(const ColumnFamilyRef& cf, std::string_view partition,
                              std::string_view target) {
  return parts::relocate_part(*this, cf, partition, target);
}

void DbInner::remove_sst_file(const std::string& p) const { (void)file_ops->remove(p); }

namespace {

// Deletes every stripe file of the log at `path`, a missing one counting as deleted; false when
// any is still there.
bool remove_log(const std::string& path, FileOps& ops) {
  bool removed = true;
  for (size_t i = 0; i < kWalMaxStripes; ++i) {
    auto r = ops.remove(wal_stripe_path(path, i));
    if (!r && !r.error().is_io_not_found()) removed = false;
  }
  return removed;
}

}  // namespace

Status DbInner::persist_manifest() {
  if (read_only()) return {};
  std::lock_guard mlock(manifest_mu);
  return persist_manifest_locked();
}

Status DbInner::persist_manifest_and_drop_logs(const std::vector<std::string>& paths,
                                               const std::function<void()>& close_logs) {
  if (read_only()) return {};
  std::lock_guard mlock(manifest_mu);
  if (auto r = persist_manifest_locked(); !r) {
    // Until a MANIFEST records the tables, the logs are the only durable copy of their commits.
    unrecorded_logs.insert(unrecorded_logs.end(), paths.begin(), paths.end());
    return r;
  }
  if (close_logs) close_logs();
  for (const auto& p : paths) {
    if (!remove_log(p, *file_ops)) stale_logs.push_back(p);
  }
  return {};
}

Status DbInner::persist_manifest_locked() {
  std::erase_if(stale_logs, [&](const std::string& p) { return remove_log(p, *file_ops); });
  if (!stale_logs.empty()) {
    auto e = TulmError::io(
        IoError::other(fmt::format("{}: a flushed log could not be deleted", stale_logs.front())));
    poison->set(fmt::format("manifest persist failed: {}", e.display()));
    return fail(std::move(e));
  }
  Manifest m;
  {
    std::shared_lock lock(cfs_mu);
    m.last_seq = visible_seq.load();
    m.wal_layout = layout();
    for (const auto& [name, cf] : cfs) {
      CfManifest e;
      e.name = name;
      e.config = cf->effective_config().encode();
      e.ssts = cf->snapshot_ssts();
      m.cfs.push_back(std::move(e));
    }
    // Read after the tables: a flush or compaction takes its file number before it installs the
    // table, so the counter now lies above every number recorded. Read before them, it could name
    // a number a table installed meanwhile already uses, and the next open would write a new
    // table over it.
    m.next_file = next_file.load();
  }
  if (auto r = save_manifest_or_poison(m, path, *poison, file_ops); !r) return r;
  // The tables of the flushes whose own write failed are recorded now: a compaction may merge a
  // deletion with the versions their logs hold, which the next open would otherwise bring back.
  for (const auto& p : std::exchange(unrecorded_logs, {})) {
    if (!remove_log(p, *file_ops)) stale_logs.push_back(p);
  }
  return {};
}

ColumnFamilyRef DbInner::cf_by_id(uint64_t id) const {
  std::shared_lock lock(cfs_by_id_mu);
  auto it = cfs_by_id.find(id);
  return it == cfs_by_id.end() ? nullptr : it->second;
}

std::vector<ColumnFamilyRef> DbInner::column_families() const {
  std::shared_lock lock(cfs_mu);
  std::vector<ColumnFamilyRef> out;
  out.reserve(cfs.size());
  for (const auto& [name, cf] : cfs) out.push_back(cf);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Open

Result<DB> DB::open(Options options, std::shared_ptr<FileOps> file_ops) {
  if (options.path.empty()) return fail(TulmError::invalid_args("empty path"));
  if (!file_ops) file_ops = posix_file_ops();
  if (options.migrate_to_unified) {
    if (!options.unified_memtable) {
      return fail(TulmError::invalid_args("migrate_to_unified requires unified_memtable"));
    }
    if (options.read_only) {
      return fail(TulmError::invalid_args("cannot migrate WAL layout in read-only mode"));
    }
    auto mf = Manifest::load(manifest_path(options.path), file_ops);
    if (!mf) return fail(std::move(mf.error()));
    if (!mf->cfs.empty() && mf->wal_layout == WalLayout::PerColumnFamily) {
      Options old = options;
      old.unified_memtable = false;
      old.migrate_to_unified = false;
      auto db = open_direct(std::move(old), file_ops);
      if (!db) return fail(std::move(db.error()));
      const auto& inner = db->inner_;
      for (const auto& cf : inner->column_families()) cf->rotate_memtable(true);
      wait_for_flushes(*inner);
      if (auto p = inner->poison->check(); !p) return fail(std::move(p.error()));
      {
        std::lock_guard lock(inner->layout_mu);
        inner->wal_layout = WalLayout::Unified;
      }
      if (auto r = inner->persist_manifest(); !r) return fail(std::move(r.error()));
      std::vector<std::string> dirs;
      for (const auto& cf : inner->column_families()) dirs.push_back(cf->dir());
      if (auto r = db->close(); !r) return fail(std::move(r.error()));
      // Everything the per-family logs held is in tables now. The last, empty log of each family
      // goes too: the unified layout keeps no per-family log files.
      for (const auto& dir : dirs) {
        auto logs = list_logs(dir, LogKind::ColumnFamily, file_ops);
        if (!logs) continue;
        for (const auto& log : *logs) remove_wal_files(log.path, file_ops);
      }
    }
  }
  return open_direct(std::move(options), std::move(file_ops));
}

Result<DB> DB::open_direct(Options options, std::shared_ptr<FileOps> ops) {
  const std::string path = options.path;
  if (auto r = create_dirs_durably(*ops, path); !r) return fail(std::move(r.error()));

  LockGuard lock;
  {
    const std::string lock_path = path + "/LOCK";
    lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock.fd < 0) return fail(TulmError::io_errno(errno, lock_path));
    const int how = (options.read_only ? LOCK_SH : LOCK_EX) | LOCK_NB;
    if (::flock(lock.fd, how) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        return fail(TulmError::locked(
            fmt::format("database at {} is locked by another process or handle", path)));
      }
      return fail(TulmError::io_errno(err, lock_path));
    }
  }

  // Every table in the levels keeps its files open once it has been read (see SstHandle).
  (void)raise_open_file_limit();
  auto file_cache = std::make_shared<FileCache>(options.effective_file_cache_capacity(), ops);
  auto block_cache = std::make_shared<BlockCache>(options.block_cache_bytes);
  auto tiers = TierRegistry::from_options(options, file_cache, ops);
  if (!tiers) return fail(std::move(tiers.error()));

  auto [flush_tx, flush_rx] = common::channel<FlushJob>();
  auto [compact_tx, compact_rx] = common::channel<ColumnFamilyRef>();

  auto inner = std::make_shared<DbInner>();
  inner->options = options;
  inner->path = path;
  inner->file_ops = ops;
  inner->shutdown = std::make_shared<std::atomic<bool>>(false);
  inner->handle_count = std::make_shared<std::atomic<uint64_t>>(1);
  inner->worker_stop = std::make_shared<std::atomic<bool>>(false);
  inner->pending_flushes = std::make_shared<std::atomic<uint64_t>>(0);
  inner->poison = std::make_shared<Poison>();
  inner->wal_sync_count = std::make_shared<std::atomic<uint64_t>>(0);
  inner->identity = g_next_identity.fetch_add(1);
  inner->flush_rx = flush_rx;
  // A read-only database runs no compaction thread: with no receiver, requests are dropped.
  if (!options.read_only) inner->compact_rx = compact_rx;

  const bool has_manifest = ops->exists(manifest_path(path));
  auto mf = Manifest::load(manifest_path(path), ops);
  if (!mf) return fail(std::move(mf.error()));
  if (!has_manifest && mf->cfs.empty()) {
    auto found = database_file_without_manifest(path, *tiers, ops);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      return fail(TulmError::invalid_db(fmt::format(
          "{} has no MANIFEST but holds {}, which only a database with one writes; refusing to "
          "open it as a new database, which would lose what that MANIFEST recorded",
          path, **found)));
    }
  }
  const WalLayout requested =
      options.unified_memtable ? WalLayout::Unified : WalLayout::PerColumnFamily;
  if (!mf->cfs.empty() && mf->wal_layout != requested) {
    return fail(TulmError::invalid_args(
        fmt::format("WAL layout mismatch: database is {}, requested {}",
                    wal_layout_name(mf->wal_layout), wal_layout_name(requested))));
  }

  // Everything opened from here on is closed again if the open fails.
  std::vector<ColumnFamilyRef> loaded;
  auto abandon = [&](TulmError e) -> Result<DB> {
    inner->shutdown->store(true);
    for (const auto& cf : loaded) cf->abandon_resources();
    if (inner->unified) inner->unified->abandon();
    return fail(std::move(e));
  };

  uint64_t unified_max = 0;
  if (requested == WalLayout::Unified) {
    UnifiedStoreParams up;
    up.dir = path;
    up.sync_mode = options.unified_sync_mode;
    up.sync_interval = options.unified_sync_interval;
    up.write_buffer_size = options.effective_unified_write_buffer_size();
    up.max_immutable_memtables = options.effective_unified_max_immutable_memtables();
    up.no_log = options.read_only;
    up.flush_tx = flush_tx;
    up.pending_flushes = inner->pending_flushes;
    up.shutdown = inner->shutdown;
    up.poison = inner->poison;
    up.sync_counter = inner->wal_sync_count;
    up.file_ops = ops;
    auto us = UnifiedStore::open(std::move(up));
    if (!us) return fail(std::move(us.error()));
    inner->unified = std::move(us->store);
    unified_max = us->max_replayed_seq;
  }

  auto ctx = std::make_shared<CfCtx>();
  ctx->flush_tx = flush_tx;
  ctx->compact_tx = compact_tx;
  ctx->tiers = std::make_shared<TierRegistry>(std::move(*tiers));
  ctx->block_cache = block_cache;
  ctx->table_cache =
      std::make_shared<TableCache>(options.effective_table_cache_capacity(), open_table);
  ctx->shutdown = inner->shutdown;
  ctx->pending_flushes = inner->pending_flushes;
  ctx->poison = inner->poison;
  ctx->wal_sync_count = inner->wal_sync_count;
  ctx->unified = inner->unified;
  ctx->read_only = options.read_only;
  ctx->file_ops = ops;
  ctx->clock = options.clock;
  ctx->compaction_threads = options.compaction_threads;
  ctx->bounded_space = options.bounded_space;
  ctx->fill_cache_on_flush = options.fill_cache_on_flush;
  inner->ctx = ctx;

  inner->wal_layout = requested;
  // Never below a recorded table's number: a MANIFEST saved while a table was being installed
  // could lag behind it, and a new table must never be written over a recorded one.
  uint64_t next_file = std::max<uint64_t>(mf->next_file, 1);
  for (const auto& cf : mf->cfs) {
    for (const auto& t : cf.ssts) next_file = std::max(next_file, t.id + 1);
  }
  inner->next_file.store(next_file);
  inner->next_seq.store(mf->last_seq + 1);
  inner->visible_seq.store(mf->last_seq);
  inner->next_expected_ = mf->last_seq + 1;
  // A table may hold versions above the recorded last sequence (a flush can write versions whose
  // commit was not yet published when the MANIFEST was written): numbers continue above them too.
  inner->raise_seq(mf->max_seq());
  inner->raise_seq(unified_max);

  for (const auto& entry : mf->cfs) {
    ColumnFamilyConfig cfg = ColumnFamilyConfig::decode(entry.config);
    auto cmp = comparator_by_name(cfg.comparator);
    if (!cmp) {
      return abandon(TulmError::invalid_args(fmt::format("unknown comparator {}", cfg.comparator)));
    }
    if (cfg.partition_scheme.kind == PartitionScheme::Kind::Unresolved) {
      std::shared_ptr<const PartitionFn> found;
      for (const auto& fn : options.partition_fns) {
        if (fn && fn->name() == cfg.partition_scheme.name) found = fn;
        if (found) break;
      }
      if (!found) {
        return abandon(TulmError::invalid_args(fmt::format(
            "column family {} was written with derived partition scheme {}, which is not "
            "registered in Options::partition_fns",
            entry.name, cfg.partition_scheme.name)));
      }
      cfg.partition_scheme = PartitionScheme::derived(std::move(found));
    }
    auto cf = ColumnFamily::load(ctx, entry.name, fmt::format("{}/cf-{}", path, entry.name),
                                 std::move(cfg), std::move(cmp), entry.ssts,
                                 requested == WalLayout::PerColumnFamily);
    if (!cf) return abandon(std::move(cf.error()));
    loaded.push_back(cf->cf);
    inner->raise_seq(cf->max_replayed_seq);
    inner->cfs_by_id[cf->cf->id()] = cf->cf;
    inner->cfs[entry.name] = cf->cf;
  }

  inner->lock_fd = lock.release();
  if (options.read_only) return DB(std::move(inner));
  sweep_move_orphans(*inner, mf->cfs);
  (void)remove_orphan_tables(*inner, mf->cfs);
  spawn_workers(inner);
  // What the logs gave back goes to level 0 now, so that the replayed logs can be deleted.
  for (const auto& cf : loaded) cf->rotate_memtable(true);
  return DB(std::move(inner));
}

// ---------------------------------------------------------------------------------------------
// Handle

DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    let_go();
    inner_ = std::move(o.inner_);
  }
  return *this;
}

DB::~DB() { let_go(); }

void DB::let_go() {
  if (!inner_) return;
  if (inner_->handle_count->fetch_sub(1) == 1) {
    (void)close();
    TxnRefs& refs = inner_->txn_refs;
    refs.outlive_handles(std::move(inner_));
  }
  inner_.reset();
}

Status DB::close() {
  if (!inner_) return {};
  DbInner& db = *inner_;
  if (db.shutdown->exchange(true)) return {};
  std::vector<ColumnFamilyRef> cfs = db.column_families();
  // A memtable still waiting once the flushes are done is one whose flush failed: what it holds
  // is in no table, only in logs that may never have been synced. Its flush is tried once more
  // here (the failure may have passed); one that fails again is reported.
  bool unflushed = false;
  if (!db.read_only()) {
    for (const auto& cf : cfs) cf->rotate_memtable(true);
    if (db.unified) db.unified->rotate(true);
    wait_for_flushes(db);
    auto retry = [&db](FlushJob job) {
      db.pending_flushes->fetch_add(1, std::memory_order_acq_rel);
      run_flush_job(db, std::move(job));
    };
    for (const auto& cf : cfs) {
      for (auto& imm : cf->unwritten_immutables()) retry(FlushJob{cf, std::move(imm), nullptr});
    }
    if (db.unified) {
      for (auto& imm : db.unified->immutables()) retry(FlushJob{nullptr, nullptr, std::move(imm)});
    }
    for (const auto& cf : cfs) unflushed |= cf->immutable_count() != 0;
    if (db.unified) unflushed |= db.unified->immutable_count() != 0;
  }
  db.worker_stop->store(true, std::memory_order_release);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(db.workers_mu);
    workers = std::move(db.workers);
  }
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  Status saved = db.persist_manifest();
  if (saved && unflushed) {
    // The caller must not take the close for one that made every acknowledged commit durable.
    if (auto p = db.poison->check(); !p) {
      saved = fail(std::move(p.error()));
    } else {
      saved = fail(TulmError::io(IoError::other("memtables were left unflushed at close")));
    }
  }
  if (db.unified) db.unified->close();
  for (const auto& cf : cfs) cf->close_resources();
  // Closing a table hands its reader to the reclaimer, and read views replaced earlier still hold
  // the readers of tables compacted away: until they are freed, their files stay open (a deleted
  // file's space and cached pages with them), and whichever thread frees them later pays for
  // closing them. Free them here, while no read of this database can pin them any more.
  epoch::drain();
  std::lock_guard lock(db.lock_mu);
  if (db.lock_fd >= 0) {
    ::close(db.lock_fd);
    db.lock_fd = -1;
  }
  return saved;
}

Result<std::vector<ColumnFamilyRef>> DB::create_column_families(
    const std::vector<std::pair<std::string, ColumnFamilyConfig>>& list) {
  DbInner& db = *inner_;
  if (db.read_only()) return fail(TulmError::read_only("database is read-only"));
  if (list.empty()) return std::vector<ColumnFamilyRef>{};
  std::vector<std::shared_ptr<const Comparator>> cmps;
  std::unordered_set<std::string> seen;
  for (const auto& [name, cfg] : list) {
    // The name becomes a directory's name ("cf-{name}"): a '/' would place the family's files
    // elsewhere, outside the database even, and a NUL would cut every path of the family short
    // at its own directory, where no table or log can be written. The MANIFEST records it as
    // UTF-8 text, and takes other bytes there for damage: no later open would accept it.
    if (name.empty() || name.size() > 128 ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        !common::valid_utf8(name)) {
      return fail(TulmError::invalid_args("invalid column family name"));
    }
    auto cmp = comparator_by_name(cfg.comparator);
    if (!cmp)
      return fail(TulmError::invalid_args(fmt::format("unknown comparator {}", cfg.comparator)));
    if (auto bad = cfg.validate()) return fail(TulmError::invalid_args(*bad));
    if (!seen.insert(name).second) return fail(TulmError::exists(name));
    cmps.push_back(std::move(cmp));
  }

  const bool per_family_log = db.layout() == WalLayout::PerColumnFamily;
  std::vector<ColumnFamilyRef> created;
  {
    std::unique_lock lock(db.cfs_mu);
    for (const auto& [name, cfg] : list) {
      if (db.cfs.contains(name)) return fail(TulmError::exists(name));
    }
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& [name, cfg] = list[i];
      auto cf = ColumnFamily::create(db.ctx, name, fmt::format("{}/cf-{}", db.path, name), cfg,
                                     cmps[i], per_family_log);
      if (!cf) {
        // All or nothing: the families this call already made are taken back, so no
        // half-registered family is left behind for the next MANIFEST write to pick up.
        for (const auto& done : created) {
          db.cfs.erase(done->name());
          db.unsaved_cfs.erase(done->name());
          done->close_resources();
        }
        return fail(std::move(cf.error()));
      }
      db.cfs[name] = *cf;
      db.unsaved_cfs.insert(name);
      created.push_back(std::move(*cf));
    }
  }
  {
    std::unique_lock lock(db.cfs_by_id_mu);
    for (const auto& cf : created) db.cfs_by_id[cf->id()] = cf;
  }
  auto saved = db.persist_manifest();
  {
    // Found by name from here on; after a failed write the database is poisoned, so commits to
    // them are refused as to every other family.
    std::unique_lock lock(db.cfs_mu);
    for (const auto& cf : created) db.unsaved_cfs.erase(cf->name());
  }
  if (!saved) return fail(std::move(saved.error()));
  return created;
}

ColumnFamilyRef DB::get_column_family(std::string_view name) const {
  std::shared_lock lock(inner_->cfs_mu);
  std::string key(name);
  if (!inner_->unsaved_cfs.empty() && inner_->unsaved_cfs.contains(key)) return nullptr;
  auto it = inner_->cfs.find(key);
  return it == inner_->cfs.end() ? nullptr : it->second;
}

Result<ColumnFamilyConfig> DB::column_family_config(std::string_view name) const {
  auto cf = get_column_family(name);
  if (!cf) return fail(TulmError::not_found());
  return cf->effective_config();
}

DbStats DB::stats() const {
  DbStats s;
  auto cfs = inner_->column_families();
  s.num_column_families = cfs.size();
  for (const auto& cf : cfs) {
    for (const auto& [count, bytes] : cf->level_summary()) {
      s.total_sstables += count;
      s.total_bytes += bytes;
    }
  }
  s.block_cache_hits = inner_->ctx->block_cache->hits();
  s.block_cache_misses = inner_->ctx->block_cache->misses();
  return s;
}

uint64_t DB::wal_sync_count() const { return inner_->wal_sync_count->load(); }

Status DB::sync_wal() const {
  if (!inner_->unified) return fail(TulmError::invalid_args("sync_wal needs the unified layout"));
  // A read-only database keeps its commits in memory only: none of them can be made durable.
  if (inner_->read_only()) return fail(TulmError::read_only("database is read-only"));
  return inner_->unified->sync_log();
}

}  // namespace kelvarin::tulmdb

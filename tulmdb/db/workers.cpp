#include "tulmdb/db/workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/named_thread.h"
#include "tulmdb/compaction/merge.h"
#include "tulmdb/compaction/pick.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/memtable/epoch.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::tulmdb {

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(50);
// The longest a unified flush job that came too early waits before it goes back to the channel.
constexpr auto kOrderRecheck = std::chrono::milliseconds(10);

// Whether level 0 holds more bytes than level 1 may (`Options::bounded_space`).
bool l0_over_bytes(const ColumnFamily& cf) {
  const auto summary = cf.level_summary();
  if (summary.empty()) return false;
  const std::vector<compaction::LevelSize> l0 = {{summary[0].first, summary[0].second}};
  return compaction::pick_level(l0, cf.config(), true) == size_t{0};
}

void flush_cf_job(DbInner& db, const ColumnFamilyRef& cf, const std::shared_ptr<ImmMemtable>& imm) {
  const uint64_t file = db.next_file.fetch_add(1, std::memory_order_acq_rel);
  // A key put again and again within one memtable would otherwise reach level 0 with every
  // version, each written once more by the merge that drops it. As above the bottom, tombstones
  // and expired versions stay for what lies below them.
  const uint64_t oldest = db.oldest_snapshot();
  compaction::VersionSieve sieve(oldest, /*bottommost=*/false, 0, cf->comparator().get());
  auto paths = cf->flush_imm(
      imm, file,
      [&](const Memtable::VersionView& v) {
        return sieve.keep(v.key, v.seq, v.tombstone, v.expire_at);
      },
      oldest);
  if (!paths) {
    db.poison->set(fmt::format("background flush failed: {}", paths.error().display()));
    return;
  }
  // The tables hold these logs' records now: the logs need not reach the disk.
  (void)db.persist_manifest_and_drop_logs(*paths, [&] { cf->drop_flushed_logs(*paths); });
  compaction_trigger(db, cf);
}

// Whether `imm` is the oldest unified memtable still waiting for its flush.
bool oldest_unified(const DbInner& db, const std::shared_ptr<UnifiedImm>& imm) {
  const auto pending = db.unified->immutables();  // oldest first
  const auto it = std::find(pending.begin(), pending.end(), imm);
  return it == pending.begin() || it == pending.end();
}

void flush_unified_job(DbInner& db, const std::shared_ptr<UnifiedImm>& imm) {
  bool all_ok = true;
  // Each family's versions go from the frozen memtable into its table as they are: no copy of
  // the memtable is made first. A family whose comparator does not order keys bytewise gets the
  // sorted copy that ingest_l0 makes, since the memtable orders composite keys bytewise.
  for (const CfRun& run : cf_runs(*imm)) {
    ColumnFamilyRef cf = db.cf_by_id(run.id);
    if (!cf) continue;  // a column family this database does not know: nothing to keep
    const uint64_t file = db.next_file.fetch_add(1, std::memory_order_acq_rel);
    Status r;
    if (cf->comparator()->is_bytewise()) {
      r = cf->ingest_l0_ordered(
          run.versions, [&](const auto& fn) { return for_each_of_cf(*imm, run.id, fn); }, file);
    } else {
      std::vector<Entry> entries;
      entries.reserve(run.versions);
      for_each_of_cf(*imm, run.id, [&](const Memtable::VersionView& v) {
        entries.push_back(Entry{std::string(v.key), std::string(v.value), v.seq, v.expire_at,
                                v.tombstone, v.aux});
        return true;
      });
      r = cf->ingest_l0(std::move(entries), file);
    }
    if (!r) {
      db.poison->set(fmt::format("unified flush failed: {}", r.error().display()));
      all_ok = false;
      continue;
    }
    compaction_trigger(db, cf);
  }
  // After a failed ingest the memtable and its logs stay: they hold the only copy of that column
  // family's part of the memtable. Reads keep finding it there.
  if (!all_ok) return;
  // The tables hold these logs' records now: the logs need not reach the disk.
  (void)db.persist_manifest_and_drop_logs(imm->wal_paths,
                                          [&] { db.unified->drop_flushed_logs(imm->wal_paths); });
  db.unified->remove_imm(imm);
}

// The tables of a family, level by level, as (level, file number): a flush, a merge or a move
// changes it.
std::vector<std::pair<size_t, uint64_t>> table_layout(const ColumnFamily& cf) {
  std::vector<std::pair<size_t, uint64_t>> out;
  cf.with_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    for (size_t l = 0; l < levels.size(); ++l) {
      for (const auto& h : levels[l]) out.emplace_back(l, h->meta().id);
    }
  });
  return out;
}

// What a family's failed quiet-moment run met: it is not run again from a quiet moment until
// that can have changed. A merge too large for a table's index (versions of one key that
// snapshots keep) can pass once the oldest snapshot moves; any failure, once the family's
// tables have changed, since a flush or a merge of the family then went through.
struct FailedReclaim {
  bool too_large = false;
  uint64_t oldest_snapshot = 0;
  std::vector<std::pair<size_t, uint64_t>> tables;

  // `oldest_snapshot` is the one the run began at; the tables are taken as it left them.
  static FailedReclaim after(const ColumnFamily& cf, const TulmError& e, uint64_t oldest_snapshot) {
    return FailedReclaim{e.kind() == TulmError::Kind::TooLarge, oldest_snapshot, table_layout(cf)};
  }
  bool may_pass_now(DbInner& db, const ColumnFamily& cf) const {
    if (too_large && db.oldest_snapshot() != oldest_snapshot) return true;
    return table_layout(cf) != tables;
  }
};

void flush_worker(std::shared_ptr<DbInner> db, common::Receiver<FlushJob> rx,
                  std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    auto job = rx.recv_timeout(kIdleWait);
    if (!job) {
      if (job.error() == common::RecvTimeoutError::Disconnected) return;
      if (stop->load(std::memory_order_acquire)) return;
      continue;
    }
    run_flush_job(*db, std::move(*job));
  }
}

// Whether writes have settled: no commit for `Options::settle_delay` and no flush pending, as
// the compaction thread sees at each turn of its loop.
class Settled {
 public:
  explicit Settled(const DbInner& db)
      : delay_(db.options.settle_delay.to_chrono()), on_(!db.options.settle_delay.is_zero()) {}

  // Looks at the database; true once it has been quiet for the delay.
  bool check(const DbInner& db) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t seq = db.next_seq.load(std::memory_order_relaxed);
    if (seq != seq_ || db.pending_flushes->load(std::memory_order_acquire) != 0) {
      seq_ = seq;
      since_ = now;
      return false;
    }
    return on_ && now - since_ >= delay_;
  }

 private:
  std::chrono::nanoseconds delay_;
  bool on_;
  uint64_t seq_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

void compact_worker(std::shared_ptr<DbInner> db, common::Receiver<ColumnFamilyRef> rx,
                    std::shared_ptr<std::atomic<bool>> stop) {
  const auto period = db->options.part_mover_interval.to_chrono();
  const bool mover_on = !db->options.part_mover_interval.is_zero();
  auto last_move = std::chrono::steady_clock::now();
  Settled settled(*db);
  std::map<std::string, FailedReclaim> reclaim_failed;
  compaction::LoadedCounter loaded;
  for (;;) {
    // A table counted part way goes on at once unless a compaction is asked for.
    auto cf = rx.recv_timeout(loaded.counting() ? std::chrono::milliseconds(0) : kIdleWait);
    // Replaced read views (and the memtables and tables only they still hold) are freed by the
    // reclamation epoch; a quiet database gets no other chance to free them.
    epoch::collect();
    const bool quiet = settled.check(*db);
    if (cf) {
      (void)compaction::run(*db, *cf);
    } else {
      if (cf.error() == common::RecvTimeoutError::Disconnected) return;
      if (stop->load(std::memory_order_acquire)) return;
      // A snapshot let go, or versions expiring, can leave a table whose hidden or expired
      // versions no reader needs any more, and no flush then asks for its merge: a quiet moment
      // looks for one. A family whose run failed is not tried again from here until what made
      // it fail can have changed (see FailedReclaim): every quiet moment would fail the same
      // way, each time reading and writing what the merge got through before it failed. The
      // tables loaded at open have no count of such versions: a slice of one of them
      // is counted per quiet moment, so that a reopened store comes to reclaim what it would
      // have had it stayed open, without reading all its tables at once or making a compaction
      // wait for a whole table. Once writes have settled, a family's level 0 is merged down too,
      // though it holds fewer tables than its trigger, and a level above the bottom that holds
      // more than its share of the bottom joins the level below: what they hold would otherwise
      // stay until the next load, beside the older versions of its keys below it.
      if (!db->shutdown->load(std::memory_order_relaxed)) {
        const auto families = db->column_families();
        loaded.step(families);
        for (const auto& family : families) {
          const auto failed = reclaim_failed.find(family->name());
          if (failed != reclaim_failed.end()) {
            if (!failed->second.may_pass_now(*db, *family)) continue;
            reclaim_failed.erase(failed);
          }
          const bool settle = quiet && compaction::settle_due(*db, *family);
          if (!settle && !compaction::reclaim_due(*db, *family)) continue;
          const uint64_t oldest = db->oldest_snapshot();
          if (auto r = compaction::run(*db, family, settle); !r) {
            reclaim_failed.insert_or_assign(family->name(),
                                            FailedReclaim::after(*family, r.error(), oldest));
          }
        }
      }
    }
    if (mover_on && !db->shutdown->load(std::memory_order_relaxed)) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_move >= period) {
        last_move = now;
        (void)db->run_part_mover();
      }
    }
  }
}

}  // namespace

void run_flush_job(DbInner& db, FlushJob job) {
  if (job.unified) {
    // Unified memtables go to level 0 in rotation order, like a column family's own: a newer one
    // whose older sibling is still being flushed goes back to the channel (a flush thread that
    // waited instead could hold up the very job it waits for).
    // It waits for the next unified flush to finish first, so that it does not spin through the
    // channel meanwhile; the wait is bounded, since the older one may be queued behind it.
    // Once the database is poisoned the older one's flush may have failed, and may never be
    // done: a newer one is then left with its logs, for close to flush them oldest first. Flushed
    // ahead of it, its tombstones could reach the bottom level and be merged away while the
    // versions they hide are still in the older memtable, and come back.
    bool flush = true;
    if (!oldest_unified(db, job.unified)) {
      if (db.poison->is_poisoned()) {
        flush = false;
      } else if (!db.worker_stop->load(std::memory_order_acquire)) {
        db.unified_flushed.wait_for(kOrderRecheck);
        if (db.ctx->flush_tx.send(job)) return;  // still counted as pending
      }
    }
    if (flush) {
      flush_unified_job(db, job.unified);
      db.unified_flushed.notify_waiters();
    }
  } else if (job.cf && job.imm) {
    flush_cf_job(db, job.cf, job.imm);
  }
  // The next rotation's log (its file, its first zeros and their sync) is opened only after the
  // flush counts as done, so that whoever waits for it does not wait for that too; the new
  // memtable is far from full yet. A closing database joins this thread before it closes its
  // logs, and prepares nothing. The flushed memtable is let go first: once no flush is pending,
  // nothing of a flush holds it.
  const bool unified = job.unified != nullptr;
  ColumnFamilyRef cf = std::move(job.cf);
  job = FlushJob{};
  if (db.pending_flushes->fetch_sub(1, std::memory_order_acq_rel) == 1)
    db.flushes_idle.notify_one();
  if (unified) {
    db.unified->prepare_next_log();
  } else if (cf) {
    cf->prepare_next_log();
  }
}

void compaction_trigger(DbInner& db, const ColumnFamilyRef& cf) {
  if (db.shutdown->load()) return;
  const auto& cfg = cf->config();
  if (cfg.compaction_style == CompactionStyle::Fifo || cf->l0_len() >= cfg.l0_compaction_trigger ||
      (db.ctx->bounded_space && l0_over_bytes(*cf))) {
    // Without a compaction thread listening the send fails, which is ignored.
    (void)db.ctx->compact_tx.send(cf);
  }
}

void spawn_workers(const std::shared_ptr<DbInner>& db) {
  std::vector<std::thread> threads;
  const uint64_t n = db->options.effective_flush_threads();
  for (uint64_t i = 0; i < n; ++i) {
    threads.push_back(common::spawn_named_or_abort("tulm-flush", "spawn flush worker", flush_worker,
                                                   db, db->flush_rx, db->worker_stop));
  }
  threads.push_back(common::spawn_named_or_abort("tulm-compact", "spawn compaction worker",
                                                 compact_worker, db, db->compact_rx,
                                                 db->worker_stop));
  std::lock_guard lock(db->workers_mu);
  db->workers = std::move(threads);
  db->flush_rx = common::Receiver<FlushJob>();
  db->compact_rx = common::Receiver<ColumnFamilyRef>();
}

void sweep_move_orphans(DbInner& db, const std::vector<CfManifest>& cfs) {
  // (tier name or none, root)
  std::vector<std::pair<std::optional<std::string>, std::string>> tiers;
  tiers.emplace_back(std::nullopt, db.ctx->tiers->root());
  for (const auto& t : db.options.tiers) {
    if (t.name == "ssd") continue;
    const TierEntry* e = db.ctx->tiers->find(t.name);
    tiers.emplace_back(t.name, e ? e->root : t.root);
  }
  for (const auto& cf : cfs) {
    std::map<uint64_t, std::optional<std::string>> recorded;
    for (const auto& s : cf.ssts) recorded[s.id] = s.tier;
    for (const auto& [tier, root] : tiers) {
      const std::string dir = fmt::format("{}/cf-{}", root, cf.name);
      auto names = db.file_ops->list(dir);
      if (!names) continue;
      for (const auto& name : *names) {
        std::string_view stem;
        if (name.ends_with(".klog") || name.ends_with(".vlog")) {
          stem = std::string_view(name).substr(0, name.size() - 5);
        } else {
          continue;
        }
        if (stem.empty() || stem.size() > 20) continue;
        uint64_t id = 0;
        bool ok = true;
        for (char c : stem) {
          if (c < '0' || c > '9') {
            ok = false;
            break;
          }
          const uint64_t d = static_cast<uint64_t>(c - '0');
          if (id > (UINT64_MAX - d) / 10) {
            ok = false;
            break;
          }
          id = id * 10 + d;
        }
        if (!ok) continue;
        auto it = recorded.find(id);
        if (it == recorded.end() || it->second == tier) continue;
        (void)db.file_ops->remove(fmt::format("{}/{}", dir, name));
      }
    }
  }
}

}  // namespace kelvarin::tulmdb

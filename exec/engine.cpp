// The engine's construction, errors, vector-index upkeep, read levels and commit operations.
#include "exec/engine.h"

#include <fmt/format.h>

#include <thread>

#include "common/env.h"
#include "common/log.h"
#include "exec/engine_plan_cache.h"
#include "exec/text_scan.h"
#include "exec/write.h"
#include "graph/apply/applier.h"
#include "graph/apply/dedup.h"
#include "graph/apply/frame.h"
#include "graph/apply/privileged.h"
#include "graph/apply/protection.h"
#include "graph/enrich_index.h"
#include "index/hnsw/registry.h"
#include "kelvarin/v1/effects.pb.h"

namespace kelvarin::exec {

namespace apply = graph::apply;

// ---- EngineError ----

EngineError EngineError::parse(uint64_t offset, std::string message) {
  // Each factory fixes the pairing of kind and payload that display() relies on: it reads the
  // payload with std::get by kind, which throws std::bad_variant_access if the two disagree. A new
  // kind needs both its factory here and a matching case there.
  return EngineError(Kind::Parse, ParseInfo{offset, std::move(message)});
}
EngineError EngineError::plan(cypher::PlanError e) { return EngineError(Kind::Plan, std::move(e)); }
EngineError EngineError::exec(ExecError e) { return EngineError(Kind::Exec, std::move(e)); }
EngineError EngineError::storage(storage::StorageError e) {
  return EngineError(Kind::Storage, std::move(e));
}
EngineError EngineError::tulm(tulmdb::TulmError e) { return EngineError(Kind::Tulm, std::move(e)); }
EngineError EngineError::raft(std::string text) { return EngineError(Kind::Raft, std::move(text)); }
EngineError EngineError::barrier(std::string text) {
  return EngineError(Kind::Barrier, std::move(text));
}
EngineError EngineError::installing_snapshot(uint32_t shard) {
  return EngineError(Kind::InstallingSnapshot, shard);
}
EngineError EngineError::hnsw_maintenance(std::string text) {
  return EngineError(Kind::HnswMaintenance, std::move(text));
}
EngineError EngineError::search(SearchKind kind, std::string text) {
  return EngineError(Kind::Search, SearchInfo{kind, std::move(text)});
}
// Shares Kind::Search with search() but carries an ExecError instead of a SearchInfo. For such an
// error text() gives null and exec_error() gives the wrapped error, so code that handles Search
// has to expect either payload.
EngineError EngineError::search_exec(ExecError e) {
  return EngineError(Kind::Search, std::move(e));
}
EngineError EngineError::fanout_merge(std::string text) {
  return EngineError(Kind::FanoutMerge, std::move(text));
}
EngineError EngineError::write_gate_busy(uint32_t shard, std::chrono::milliseconds waited) {
  return EngineError(Kind::WriteGateBusy, GateInfo{shard, static_cast<uint64_t>(waited.count())});
}

EngineError EngineError::call_ended() { return EngineError(Kind::CallEnded, std::monostate{}); }

bool CallBounds::ended() const {
  // The maximum time point stands for no deadline and skips the clock read. A deadline equal to
  // the current instant already counts as passed.
  if (deadline != std::chrono::steady_clock::time_point::max() &&
      std::chrono::steady_clock::now() >= deadline) {
    return true;
  }
  // An empty function means the caller never goes, and it is tested first because calling an empty
  // std::function throws.
  return gone && gone();
}

// Goes by the payload, not the kind, so it also finds the error wrapped by search_exec().
const ExecError* EngineError::exec_error() const { return std::get_if<ExecError>(&payload_); }

// Looks at the payload alternatives in turn. A Parse error gives null here, since its message sits
// in ParseInfo and is read through parse_message().
const std::string* EngineError::text() const {
  if (const auto* s = std::get_if<SearchInfo>(&payload_)) return &s->text;
  return std::get_if<std::string>(&payload_);
}

std::optional<uint64_t> EngineError::parse_offset() const {
  if (const auto* p = std::get_if<ParseInfo>(&payload_)) return p->offset;
  return std::nullopt;
}

const std::string* EngineError::parse_message() const {
  const auto* p = std::get_if<ParseInfo>(&payload_);
  return p ? &p->message : nullptr;
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::Parse: {
      const auto& p = std::get<ParseInfo>(payload_);
      return fmt::format("parse error at byte {}: {}", p.offset, p.message);
    }
    case Kind::Plan:
      return std::get<cypher::PlanError>(payload_).display();
    case Kind::Exec:
      return std::get<ExecError>(payload_).display();
    case Kind::Storage:
      return std::get<storage::StorageError>(payload_).display();
    case Kind::Tulm:
      return std::get<tulmdb::TulmError>(payload_).display();
    case Kind::Raft:
      return std::get<std::string>(payload_);
    case Kind::Barrier:
      return fmt::format("linearizable read barrier failed: {}", std::get<std::string>(payload_));
    case Kind::InstallingSnapshot:
      return fmt::format("shard {} is installing a snapshot; a stale read cannot be served yet",
                         std::get<uint32_t>(payload_));
    case Kind::HnswMaintenance:
      return fmt::format("hnsw maintenance failed: {}", std::get<std::string>(payload_));
    case Kind::Search: {
      // The wrapped form has to be tried first: std::get<SearchInfo> below would throw on an error
      // made by search_exec().
      if (const auto* e = std::get_if<ExecError>(&payload_)) return e->display();
      const auto& s = std::get<SearchInfo>(payload_);
      return s.kind == SearchKind::InvalidRecipe
                 ? fmt::format("invalid search recipe: {}", s.text)
                 : fmt::format("reranker unsupported on a global multi-shard search: {}", s.text);
    }
    case Kind::FanoutMerge:
      return fmt::format(
          "cross-shard aggregate cannot be merged from per-shard partials: {}; scope the query "
          "with a group_id",
          std::get<std::string>(payload_));
    case Kind::WriteGateBusy: {
      const auto& g = std::get<GateInfo>(payload_);
      return fmt::format(
          "write gate of shard {} busy: gave up after waiting {} ms for other writers; retry the "
          "write",
          g.shard, g.waited_ms);
    }
    case Kind::CallEnded:
      return "the caller ended the call before the script finished; nothing it would have "
             "written was written";
  }
  // Every enumerator returns inside the switch, so this is reached only by a kind_ value outside
  // the enumeration.
  return "engine error";
}

// ---- read barrier ----

std::chrono::milliseconds read_barrier_timeout() {
  constexpr std::chrono::milliseconds kDefault{30000};
  // The environment is asked on every call, so the value is not fixed when the engine is built.
  auto v = common::env::text("KELVARIN_READ_BARRIER_TIMEOUT_MS");
  if (!v) return kDefault;
  auto n = common::env::parse_u64(*v);
  if (!n || *n == 0) return kDefault;
  // Far beyond any wait that matters; keeps the arithmetic on time points in range.
  constexpr uint64_t kMaxMs = uint64_t{1} << 40;
  // The cap of 2^40 ms is about 1.1e18 ns, which still fits a signed 64-bit nanosecond count when
  // added to the current time. An uncapped 10^13 ms would be 10^19 ns and overflow it.
  return std::chrono::milliseconds(static_cast<int64_t>(*n < kMaxMs ? *n : kMaxMs));
}

EngineResult<void> await_state_machine_caught_up(const EngineRaftGroup& group,
                                                 std::string_view label) {
  // One start time bounds the whole wait, however many polls it takes. The timeout is looked at
  // only while the group is behind, so a group that has caught up passes without a sleep.
  const auto start = std::chrono::steady_clock::now();
  const auto timeout = read_barrier_timeout();
  uint64_t committed = group.committed_sync();
  uint64_t applied = group.applied_sync();
  while (applied < committed) {
    if (std::chrono::steady_clock::now() >= start + timeout) {
      return engine_fail(EngineError::barrier(fmt::format(
          "{} timed out waiting for the state machine to catch up: applied {}, committed {}. The "
          "node is still replaying its log (or replay is stuck); retry, or read at "
          "ReadConsistency::Leader to accept leader-local state.",
          label, applied, committed)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The target is read again on each poll, so commits that arrive during the wait extend it.
    // With applied 7 and committed 10, a next poll that finds 10 and 12 goes on waiting.
    committed = group.committed_sync();
    applied = group.applied_sync();
  }
  return {};
}

// The fallback for a group without a read-index round. The timeout parameter is unnamed because
// the wait it delegates to takes its limit from read_barrier_timeout() itself.
EngineResult<void> EngineRaftGroup::read_index_barrier(std::chrono::milliseconds,
                                                       std::string_view label) const {
  return await_state_machine_caught_up(*this, label);
}

// ---- construction and configuration ----

Engine::Engine(std::shared_ptr<storage::Store> store, uint32_t shard,
               std::shared_ptr<apply::EffectsApplier> applier)
    : store_(std::move(store)),
      applier_(std::move(applier)),
      hnsw_(std::make_shared<index::hnsw::HnswRegistry>()),
      bm25_caches_(std::make_shared<Bm25Caches>()),
      plan_cache_(std::make_shared<EnginePlanCache>()),
      shard_(shard),
      max_batch_effects_(max_write_batch_effects_setting()) {}

Engine::~Engine() {
  // The group's state machine must no longer call into this engine, and the group goes before
  // everything else: it may still be applying into the store.
  detach_index_maintenance();
  // Members are destroyed in reverse order of declaration and raft_ is declared first, so without
  // this reset the engine would let go of its group last, after the store and the applier.
  raft_.reset();
}

std::shared_ptr<Engine> Engine::with_applier(std::shared_ptr<storage::Store> store, uint32_t shard,
                                             std::shared_ptr<apply::EffectsApplier> applier) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
  // upkeep is attached only once the engine is fully built and owned.
  std::shared_ptr<Engine> e(new Engine(std::move(store), shard, std::move(applier)));
  e->attach_index_maintenance();
  return e;
}

Engine& Engine::with_raft_group(std::shared_ptr<EngineRaftGroup> group) {
  // Stored without a lock while prepare_read() reads raft_ without one, so the group must be set
  // before other threads use the engine. With a null group, linearizable and zero-lag stale reads
  // do not wait.
  raft_ = std::move(group);
  return *this;
}

Engine& Engine::with_router(std::shared_ptr<ShardRouter> router) {
  router_ = std::move(router);
  return *this;
}

Engine& Engine::with_write_gate_wait(std::chrono::milliseconds wait) {
  // lock_foreground() treats a negative wait like zero, as no limit.
  gate_wait_ = wait;
  return *this;
}

void Engine::enable_hnsw_persistence() {
  index::hnsw::PersistPolicy policy;
  policy.dirty_fraction = 0.125;
  policy.min_dirty_rows = 4096;
  policy.max_interval = std::chrono::seconds(120);
  hnsw_->enable_persistence(policy);
}

void Engine::set_retrieval_tuning(const RetrievalTuning& tuning) {
  // The whole struct is replaced under the exclusive lock, so a concurrent retrieval_tuning() gets
  // either the old set or the new one, not a mixture of fields.
  std::unique_lock lock(tuning_mu_);
  tuning_ = tuning;
}

RetrievalTuning Engine::retrieval_tuning() const {
  std::shared_lock lock(tuning_mu_);
  // Returns a copy made under the shared lock; a later change does not reach a caller that already
  // holds its copy.
  return tuning_;
}

// ---- vector indexes ----

std::vector<HnswIndexSize> Engine::hnsw_index_sizes() const {
  std::vector<HnswIndexSize> out;
  for (const auto& s : hnsw_->index_sizes()) {
    // The registry's sizes are tagged with a shard, and entries of other shards are left out.
    if (s.shard == shard_) out.push_back({s.kind, s.node_count, s.live_count});
  }
  return out;
}

// Skips the full catch-up when no vector operation was logged above hnsw_folded_ and the last full
// run began less than a second ago. With 40 folded and the last vector operation logged at 38, a
// call for index 45 is skipped; had one been logged at 43, the full catch-up would run.
EngineResult<void> Engine::maintain_hnsw(uint64_t applied_index) {
  constexpr int64_t kFullCatchUpEveryNs = 1'000'000'000;
  // Taken before the work and stored after it, so the one-second interval counts from the start of
  // the last full catch-up and not from its end.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // A batch announces its vector operations before it commits, so any batch a caller can know
  // as applied and that logged some is already counted here: when none lies above what was
  // folded, the vector log holds nothing new up to `applied_index`.
  if (vector_log_tracked_ && vectors_logged_upto() <= hnsw_folded_.load() &&
      now - hnsw_full_at_ns_.load() < kFullCatchUpEveryNs) {
    // Records created or moved to another tag since: their vectors, all folded, are filed anew.
    if (hnsw_->retagged_pending()) {
      if (auto r = hnsw_->refile_noted(*store_, shard_, applied_index); !r) {
        return engine_fail(EngineError::hnsw_maintenance(r.error().display()));
      }
    }
    // hnsw_folded_ stays as it was on this path. It is compared with the highest logged vector
    // operation, not with the applied index, so leaving it behind does not force a full run.
    return {};
  }
  auto r = hnsw_->maintain_after_commit(*store_, shard_, applied_index);
  // On failure neither the folded index nor the time is advanced, so whatever made this call run
  // in full still holds for the next one.
  if (!r) return engine_fail(EngineError::hnsw_maintenance(r.error().display()));
  uint64_t folded = hnsw_folded_.load();
  // Raises the folded index and never lowers it: a failed exchange reloads `folded`, and the loop
  // ends once that is high enough. If one call stores 50 and a slower one finishes with 45, the
  // slower one leaves 50 in place.
  while (folded < applied_index && !hnsw_folded_.compare_exchange_weak(folded, applied_index)) {
  }
  hnsw_full_at_ns_.store(now);
  return {};
}

EngineResult<void> Engine::rehydrate_after_install(std::string_view what) {
  // The pending queue is rebuilt before the vector indexes, and an error in it returns before
  // hydration starts. Both failures are reported as HnswMaintenance.
  auto pending = graph::enrich_index::rebuild_pending(*store_, shard_);
  if (!pending) return engine_fail(EngineError::hnsw_maintenance(pending.error().display()));
  common::write_stderr_line(fmt::format("enrich queue: shard {} \u2014 {} pending episode(s) {}",
                                        shard_, *pending, what));
  auto h = hnsw_->hydrate_shard(*store_, shard_);
  if (!h) return engine_fail(EngineError::hnsw_maintenance(h.error().display()));
  return {};
}

EngineResult<void> Engine::refresh_hnsw(uint64_t applied_index) {
  // The exchange lets just one of several concurrent callers take a set flag and rebuild. It is
  // cleared before the rebuild, so a stale read refused in the meantime can set it again without
  // that request being lost.
  if (!refresh_.exchange(false)) return maintain_hnsw(applied_index);
  // A snapshot was installed since the last catch-up: the vector log does not describe the new
  // state, so the indexes are built again from what is stored.
  return rehydrate_after_install("reindexed after install");
}

EngineResult<void> Engine::on_snapshot_installed() {
  // This call does the rebuild itself, so a flag left by an earlier refused stale read is dropped
  // first; otherwise the next refresh_hnsw() would repeat the work.
  refresh_.store(false);
  return rehydrate_after_install("reindexed after install");
}

EngineResult<uint64_t> Engine::applied_index() const {
  auto idx = apply::read_applied_index(*store_, shard_);
  // A graph error is wrapped twice, as an ExecError and then as an EngineError, and still displays
  // its own text.
  if (!idx) return engine_fail(EngineError::exec(ExecError::graph(std::move(idx.error()))));
  return *idx;
}

// ---- read levels ----

EngineResult<void> Engine::prepare_read(ReadConsistency consistency, uint32_t stale_lag_ms) {
  switch (consistency) {
    case ReadConsistency::Leader:
      return {};
    case ReadConsistency::Linearizable:
      // Without a group there are no published indexes to compare, so the read goes ahead at once.
      if (!raft_) return {};
      // A cheap early refusal: a node that already knows it does not lead is spared the read-index
      // round.
      if (!raft_->is_leader_sync()) {
        return engine_fail(
            EngineError::barrier("this node is no longer the leader of its raft group"));
      }
      // The published leader flag of a deposed leader can still be set: only a read-index round
      // with the group proves that no newer leader can have acknowledged writes this node lacks.
      return raft_->read_index_barrier(read_barrier_timeout(), "a linearizable read");
    case ReadConsistency::Stale: {
      // The install mark is checked before the lag budget, so even a read that tolerates lag is
      // refused during an install.
      auto installing = apply::is_installing(*store_, shard_);
      if (!installing) {
        return engine_fail(EngineError::exec(ExecError::graph(std::move(installing.error()))));
      }
      if (*installing) {
        // Remembers the install for later: the next refresh_hnsw() then rebuilds the indexes from
        // the store instead of folding the vector log.
        refresh_.store(true);
        return engine_fail(EngineError::installing_snapshot(shard_));
      }
      // Only a budget of zero waits, and only for what this node knows to be committed; unlike a
      // linearizable read, it does not ask whether the node leads.
      if (stale_lag_ms != 0 || !raft_) return {};
      return await_state_machine_caught_up(*raft_, "a zero-lag stale read");
    }
  }
  return {};
}

// ---- commits ----

EngineResult<WriteGateGuard> Engine::lock_foreground(const CallBounds& bounds) {
  using Clock = std::chrono::steady_clock;
  // A caller that has already gone gets nothing written for it, even when the gate is free.
  if (bounds.ended()) return engine_fail(EngineError::call_ended());
  // The unbounded lock is taken only when nothing could end the wait: no gate limit, no deadline
  // and no way for the caller to go.
  if (gate_wait_.count() <= 0 && bounds.deadline == Clock::time_point::max() && !bounds.gone) {
    return gate_.lock_foreground_exclusive();
  }
  // An unlimited gate wait becomes the maximum time point, so that std::min below picks the
  // caller's deadline. With a wait of 60 s, a deadline 5 s away ends the wait as CallEnded, while
  // one 90 s away lets the gate limit come first and gives WriteGateBusy.
  const Clock::time_point busy_at =
      gate_wait_.count() <= 0 ? Clock::time_point::max() : Clock::now() + gate_wait_;
  auto g = gate_.lock_foreground_exclusive_until(std::min(busy_at, bounds.deadline), bounds.gone);
  if (g) return std::move(*g);
  // An empty result does not say why the wait ended, so the bounds are asked again to tell a
  // caller that has gone from a gate that stayed busy.
  if (bounds.ended()) return engine_fail(EngineError::call_ended());
  return engine_fail(EngineError::write_gate_busy(shard_, gate_wait_));
}

// The path shared by all commit operations: take the hold, build or accept the batch, check its
// authority, run the preflight, apply it, release the hold, then catch up the vector indexes. If
// `builder` is null, `given` must point to a batch, which is moved from.
EngineResult<apply::ApplyReply> Engine::commit(Hold hold, Route route, const BatchBuilder* builder,
                                               v1::EffectsBatch* given) {
  // Optional so that the hold can be released before the index catch-up; on each earlier return
  // its destructor releases it.
  std::optional<WriteGateGuard> guard;
  switch (hold) {
    case Hold::Foreground: {
      // Called without bounds, so only the configured gate wait limits it, and a busy gate fails
      // the commit before the builder runs.
      auto g = lock_foreground();
      if (!g) return engine_fail(std::move(g.error()));
      guard.emplace(std::move(*g));
      break;
    }
    case Hold::Background:
      guard.emplace(gate_.lock_background_exclusive());
      break;
    case Hold::Shared:
      guard.emplace(gate_.lock_shared());
      break;
  }

  v1::EffectsBatch batch;
  if (builder) {
    // Runs under the hold; an exception thrown here unwinds through the guard, which releases.
    auto built = (*builder)(*store_, shard_, batch);
    // A builder error returns before the preflight and the applier, so nothing of the batch is
    // applied.
    if (!built) return engine_fail(EngineError::exec(std::move(built.error())));
  } else {
    batch = std::move(*given);
  }

  // Privileged batches must name this shard and their own origin before anything reads the store.
  if (route != Route::Normal) {
    const bool install = route == Route::PackInstall;
    const int32_t origin = install ? apply::kOriginPackInstall : apply::kOriginPackCleanup;
    // Both fields must match the route: a cleanup batch sent down the install route fails on its
    // origin even when the shard is right.
    if (batch.shard_id() != shard_ || batch.write_origin() != origin) {
      return engine_fail(EngineError::exec(
          ExecError::unsupported(install ? "invalid pack installer batch authority"
                                         : "invalid pack cleanup batch authority")));
    }
  }

  // Runs while the hold is still held and before the batch is moved into the applier. A batch
  // refused here does not reach the applier.
  auto pre = route == Route::Normal ? apply::preflight_normal_batch(*store_, shard_, batch)
                                    : apply::preflight_pack_batch(*store_, shard_, batch,
                                                                  route == Route::PackInstall
                                                                      ? apply::kOriginPackInstall
                                                                      : apply::kOriginPackCleanup);
  if (!pre) return engine_fail(EngineError::exec(ExecError::graph(std::move(pre.error()))));

  // The route picks the applier's entry point as it picked the preflight above; the two choices
  // have to stay in step. The batch is moved from here on and must not be read again.
  apply::ApplyResult reply = route == Route::Normal ? applier_->apply(std::move(batch))
                             : route == Route::PackInstall
                                 ? applier_->apply_pack_install(std::move(batch))
                                 : applier_->apply_pack_cleanup(std::move(batch));
  if (!reply) return engine_fail(EngineError::exec(ExecError::apply(reply.error().display())));

  // The vector indexes catch up outside the gate; a failure there leaves the batch applied.
  guard.reset();
  // An error returned from here does not mean that the write failed, so a caller must not take
  // HnswMaintenance as proof that nothing was stored.
  if (auto m = maintain_hnsw(reply->applied_index); !m) return engine_fail(std::move(m.error()));
  return *reply;
}

EngineResult<apply::ApplyReply> Engine::commit_built_batch(const BatchBuilder& builder) {
  return commit(Hold::Foreground, Route::Normal, &builder, nullptr);
}

EngineResult<apply::ApplyReply> Engine::commit_built_batch_background(const BatchBuilder& builder) {
  return commit(Hold::Background, Route::Normal, &builder, nullptr);
}

EngineResult<apply::ApplyReply> Engine::commit_prebuilt_background(v1::EffectsBatch batch) {
  // The batch was made before the hold was taken, so the hold does not cover any reads it was
  // based on. The pointer is to the by-value parameter, which outlives the call to commit().
  return commit(Hold::Shared, Route::Normal, nullptr, &batch);
}

EngineResult<apply::ApplyReply> Engine::commit_built_pack_install_batch_background(
    const BatchBuilder& builder) {
  return commit(Hold::Background, Route::PackInstall, &builder, nullptr);
}

EngineResult<apply::ApplyReply> Engine::commit_pack_cleanup_batch_background(
    v1::EffectsBatch batch) {
  // Prebuilt like commit_prebuilt_background(), but under the exclusive background hold, and the
  // batch must already carry this shard's id and the cleanup origin or commit() refuses it.
  return commit(Hold::Background, Route::PackCleanup, nullptr, &batch);
}

}  // namespace kelvarin::exec

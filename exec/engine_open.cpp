// The self-contained engine: its store and its embedded single-voter raft group under one
// directory, and the index upkeep the group's state machine runs, which tells the engine when the
// shard's stored vectors were replaced wholesale (an installed image or a whole-shard wipe).
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "exec/engine.h"
#include "exec/text_scan.h"
#include "graph/apply/index_hooks.h"
#include "graph/enrich_index.h"
#include "index/apply_indexes.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/hnsw/registry.h"
#include "raft/embedded.h"

namespace kelvarin::exec {

namespace {

class EmbeddedGroup final : public EngineRaftGroup {
 public:
  explicit EmbeddedGroup(std::unique_ptr<raft::EmbeddedRaftNode> node) : node_(std::move(node)) {}
  uint64_t applied_sync() const override { return node_->applied_sync(); }
  uint64_t committed_sync() const override { return node_->committed_sync(); }
  bool is_leader_sync() const override { return node_->is_leader_sync(); }
  EngineResult<void> read_index_barrier(std::chrono::milliseconds timeout,
                                        std::string_view label) const override {
    auto r = node_->node()->read_index(timeout);
    if (!r) {
      return engine_fail(EngineError::barrier(
          fmt::format("{} could not confirm leadership through the read-index barrier: {}", label,
                      r.error().display())));
    }
    return {};
  }

 private:
  std::unique_ptr<raft::EmbeddedRaftNode> node_;
};

}  // namespace

// The shard-local index upkeep of applied batches. When the shard's stored vectors were replaced
// without tombstones, the attached engine re-hydrates at once (and rebuilds its pending-enrichment
// index); before an engine is attached, or after it is gone, the registry alone is rebuilt.
class EngineIndexMaintenance final : public graph::apply::IndexMaintenance {
 public:
  // `scopes`, when given: the full-text scope bitmaps of the engine's shard, kept current by
  // the batches applied through this upkeep.
  explicit EngineIndexMaintenance(std::shared_ptr<index::hnsw::HnswRegistry> registry,
                                  std::shared_ptr<index::bm25::Bm25LiveScopes> scopes = nullptr)
      : inner_(std::make_shared<index::ApplyIndexes>()), scopes_(std::move(scopes)) {
    inner_->with_vector_registry(std::move(registry));
    if (scopes_) inner_->with_scope_listener(scopes_);
  }

  std::unique_ptr<graph::apply::BatchIndexes> begin_batch() const override {
    return inner_->begin_batch();
  }
  std::unique_ptr<graph::apply::BatchIndexes> begin_batch_at(
      tulmdb::Txn& txn, uint32_t shard, uint64_t applied_index,
      const v1::EffectsBatch& batch) const override {
    return inner_->begin_batch_at(txn, shard, applied_index, batch);
  }
  void batch_committing(uint32_t shard, uint64_t applied_index, uint64_t read_seq) const override {
    inner_->batch_committing(shard, applied_index, read_seq);
  }
  void batch_commit_failed(uint32_t shard, uint64_t applied_index) const override {
    inner_->batch_commit_failed(shard, applied_index);
  }

  const std::shared_ptr<index::bm25::Bm25LiveScopes>& scopes() const { return scopes_; }

  void vectors_sweep_begins(uint32_t shard) const override { inner_->vectors_sweep_begins(shard); }
  void vectors_sweep_ends(uint32_t shard) const override { inner_->vectors_sweep_ends(shard); }
  void vectors_swept(const storage::Store& store, uint32_t shard) const override {
    // The shard's rows were replaced without their batches: the kept scope bitmaps go first.
    if (scopes_ && scopes_->shard() == shard) scopes_->reset(store);
    std::lock_guard lock(mu_);
    if (engine_ == nullptr || engine_->shard() != shard) {
      inner_->vectors_swept(store, shard);
      return;
    }
    if (auto r = engine_->on_snapshot_installed(); !r) {
      common::write_stderr_line(fmt::format(
          "ERROR vector index re-hydration after the shard's vectors were replaced failed: shard "
          "{}: {}",
          shard, r.error().display()));
    }
  }

  void vectors_logged(uint32_t shard, uint64_t applied_index) const override {
    (void)shard;
    uint64_t seen = vectors_logged_upto_.load();
    while (seen < applied_index &&
           !vectors_logged_upto_.compare_exchange_weak(seen, applied_index)) {
    }
  }

  // The highest applied index of a batch that logged vector operations through this upkeep.
  uint64_t vectors_logged_upto() const { return vectors_logged_upto_.load(); }

  // Waits for a hook in progress, so the engine can go away safely afterwards.
  void attach(Engine* engine) const {
    std::lock_guard lock(mu_);
    engine_ = engine;
  }

 private:
  std::shared_ptr<index::ApplyIndexes> inner_;
  std::shared_ptr<index::bm25::Bm25LiveScopes> scopes_;
  mutable std::mutex mu_;
  mutable Engine* engine_ = nullptr;
  mutable std::atomic<uint64_t> vectors_logged_upto_{0};
};

uint64_t Engine::vectors_logged_upto() const { return indexes_->vectors_logged_upto(); }

std::shared_ptr<const graph::apply::IndexMaintenance> Engine::index_maintenance() const {
  return indexes_;
}

void Engine::attach_index_maintenance() {
  indexes_ = std::make_shared<EngineIndexMaintenance>(hnsw_);
  // Whoever applies this engine's batches is not known here: the bitmaps are kept only for
  // searches at the applied index they were built at.
  bm25_caches_->live = std::make_shared<index::bm25::Bm25LiveScopes>(shard_);
  indexes_->attach(this);
}

void Engine::detach_index_maintenance() {
  if (indexes_) indexes_->attach(nullptr);
}

EngineResult<std::shared_ptr<Engine>> Engine::open(const std::filesystem::path& path) {
  return open(path, FileOpsOf{});
}

EngineResult<std::shared_ptr<Engine>> Engine::open(const std::filesystem::path& path,
                                                   const FileOpsOf& file_ops) {
  constexpr uint32_t kShard = 0;
  auto store = storage::Store::open((path / "data").string(), storage::memory_budget::global(),
                                    file_ops.data);
  if (!store) return engine_fail(EngineError::storage(std::move(store.error())));

  // The registry exists before the group, so batches applied while the group opens already reach
  // the same upkeep the engine uses.
  auto hnsw = std::make_shared<index::hnsw::HnswRegistry>();
  auto scopes = std::make_shared<index::bm25::Bm25LiveScopes>(kShard);
  auto indexes = std::make_shared<EngineIndexMaintenance>(hnsw, scopes);
  raft::EmbeddedOptions options;
  options.indexes = indexes;
  options.raft_file_ops = file_ops.raft;
  auto node =
      raft::EmbeddedRaftNode::open_single_voter(*store, (path / "raft").string(), kShard, options);
  if (!node) return engine_fail(EngineError::raft(node.error().display()));
  auto applier = (*node)->effects_applier();

  std::shared_ptr<Engine> engine(new Engine(*store, kShard, std::move(applier)));
  engine->hnsw_ = hnsw;
  engine->indexes_ = indexes;
  engine->bm25_caches_->live = scopes;
  engine->raft_ = std::make_shared<EmbeddedGroup>(std::move(*node));
  engine->root_ = path;
  engine->enable_hnsw_persistence();
  // Every batch of the shard is applied by this group through `indexes`, which hears of each one
  // that logs vector operations: the vector indexes need no catch-up after the others.
  engine->vector_log_tracked_ = true;
  if (auto h = hnsw->hydrate_shard(**store, kShard); !h) {
    return engine_fail(EngineError::hnsw_maintenance(h.error().display()));
  }
  auto pending = graph::enrich_index::rebuild_pending(**store, kShard);
  if (!pending) return engine_fail(EngineError::hnsw_maintenance(pending.error().display()));
  common::write_stderr_line(
      fmt::format("enrich queue: shard {} \u2014 {} pending episode(s) indexed", kShard, *pending));
  indexes->attach(engine.get());
  // The log may hold acknowledged entries that the data store had not yet written when the
  // process ended; the group applies them again as it starts. Serve nothing before they are back,
  // so that no read after a restart misses a write that was acknowledged before it.
  if (auto b = engine->raft_->read_index_barrier(read_barrier_timeout(), "opening the engine");
      !b) {
    return engine_fail(std::move(b.error()));
  }
  // The first full-text search then finds the scope bitmaps built, and only brings them forward.
  // A build that fails here fails again, and is reported, at the first search that needs it.
  (void)scopes->warm(**store);
  return engine;
}

}  // namespace kelvarin::exec

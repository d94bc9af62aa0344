// `Engine`: the execution engine of one owner shard. It owns the shard's store handle, the effect
// applier every replicated write of the shard passes through, the shard's in-memory vector
// indexes, the live retrieval tuning and the shard's write gate; it runs Cypher scripts (reads
// through the operator pipeline, writes through the write executor under the gate), applies the
// requested read consistency, and offers the commit operations every other writer uses.
//
// Built once (`open` for a self-contained engine over its own embedded raft group,
// `with_applier` over an applier the caller owns), configured with the chained setters, then
// shared. Every operation blocks on the caller's thread.
//
// This header is included by the services: it stays free of protobuf headers. Types it names
// only by reference (records, batches) come from their own headers where they are used.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/display_formatter.h"
#include "cypher/plan.h"
#include "exec/error.h"
#include "exec/gate.h"
#include "graph/apply/reply.h"
#include "storage/store.h"
#include "types/acl_tag.h"
#include "types/value.h"

namespace kelvarin::v1 {
class EffectsBatch;
}
namespace kelvarin::graph::apply {
class EffectsApplier;
class IndexMaintenance;
}  // namespace kelvarin::graph::apply
namespace kelvarin::tulmdb {
class FileOps;
}
namespace kelvarin::index::hnsw {
class HnswRegistry;
}

namespace kelvarin::exec {

class Row;
class ShardRouter;
class EngineIndexMaintenance;
class EnginePlanCache;
struct Bm25Caches;
struct StatementSummary;
struct NearestHit;
struct Bm25Contribution;

// The engine's error. Wrapping kinds print the wrapped error's text unchanged.
class EngineError {
 public:
  enum class Kind : uint8_t {
    Parse,
    Plan,
    Exec,
    Storage,
    Tulm,
    Raft,
    Barrier,
    InstallingSnapshot,
    HnswMaintenance,
    Search,
    FanoutMerge,
    // A foreground writer gave up waiting for the shard's write gate.
    WriteGateBusy,
    // The caller of a script ended its call (cancelled it, or let its deadline pass) before the
    // script could finish; nothing the script would have written was written.
    CallEnded,
  };
  // The kinds of a search failure.
  enum class SearchKind : uint8_t { InvalidRecipe, RerankerUnsupported };

  static EngineError parse(uint64_t offset, std::string message);
  static EngineError plan(cypher::PlanError e);
  static EngineError exec(ExecError e);
  static EngineError storage(storage::StorageError e);
  static EngineError tulm(tulmdb::TulmError e);
  // The raft host's error, by its text.
  static EngineError raft(std::string text);
  static EngineError barrier(std::string text);
  static EngineError installing_snapshot(uint32_t shard);
  static EngineError hnsw_maintenance(std::string text);
  static EngineError search(SearchKind kind, std::string text);
  static EngineError search_exec(ExecError e);
  static EngineError fanout_merge(std::string text);
  static EngineError write_gate_busy(uint32_t shard, std::chrono::milliseconds waited);
  static EngineError call_ended();

  Kind kind() const { return kind_; }
  const ExecError* exec_error() const;
  // The carried text of Raft, Barrier, HnswMaintenance, Search and FanoutMerge.
  const std::string* text() const;
  // The byte offset and the bare message of a Parse error; none for every other kind.
  std::optional<uint64_t> parse_offset() const;
  const std::string* parse_message() const;

  std::string display() const;

 private:
  struct ParseInfo {
    uint64_t offset;
    std::string message;
  };
  struct SearchInfo {
    SearchKind kind;
    std::string text;
  };
  struct GateInfo {
    uint32_t shard;
    uint64_t waited_ms;
  };
  using Payload =
      std::variant<std::monostate, std::string, ParseInfo, cypher::PlanError, ExecError,
                   storage::StorageError, tulmdb::TulmError, uint32_t, SearchInfo, GateInfo>;
  EngineError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

template <typename T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> engine_fail(EngineError e) {
  return std::unexpected(std::move(e));
}

// The read level of a script or search.
enum class ReadConsistency : uint8_t {
  Leader = 0,        // this replica's current state, no checks
  Linearizable = 1,  // this node leads the group and has applied everything committed
  Stale = 2,         // a lagging replica within a lag budget; never during a snapshot install
};

// What the caller of a script allows it: the instant after which nobody waits for its answer,
// and whether the caller has gone (a cancelled call). A script whose caller is gone does not run
// on for nobody: a write still waiting for the gate gives up without writing, a read stops before
// its next statement, and a statement stops at its next check once the deadline has passed or
// the caller has gone. A write stops so only until its first batch is applied, having written
// nothing; from then on it runs to its end, so that its batches are all applied or the failure
// is reported.
struct CallBounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Null: the caller never goes. Asked from the script's thread, never under an engine lock.
  std::function<bool()> gone;

  // The deadline has passed or the caller is gone.
  bool ended() const;
};

// What one script ran to.
struct WriteSummaryInfo {
  WriteSummaryInfo();
  ~WriteSummaryInfo();
  WriteSummaryInfo(WriteSummaryInfo&&) noexcept;
  WriteSummaryInfo& operator=(WriteSummaryInfo&&) noexcept;
  WriteSummaryInfo(const WriteSummaryInfo&);
  WriteSummaryInfo& operator=(const WriteSummaryInfo&);

  std::vector<StatementSummary> statements;  // one per statement, in order
  uint64_t applied_index = 0;
  uint32_t batches_applied = 0;
  // The script's last batch repeated a request id already applied: nothing of it was applied
  // again, and the script's rows and statement summaries are not the answer its first run gave.
  bool repeated = false;
};

struct ExecOutcome {
  ExecOutcome();
  ~ExecOutcome();
  ExecOutcome(ExecOutcome&&) noexcept;
  ExecOutcome& operator=(ExecOutcome&&) noexcept;

  std::vector<std::string> columns;  // of the last statement
  std::vector<Row> rows;             // of the last statement
  // Present exactly when the script went down the write path.
  std::optional<WriteSummaryInfo> write_summary;
  // Of the last read statement; zero for a write script.
  uint64_t rows_scanned = 0;
  uint64_t records_loaded = 0;
};

// The router intents that enable clue expansion.
struct ClueIntents {
  bool fact_lookup = false;
  bool multi_hop = false;
  bool community = true;
  bool generation = true;
  friend bool operator==(const ClueIntents&, const ClueIntents&) = default;
};

// Clue and personalized-PageRank parameters handed to every search; replaced whole.
struct RetrievalTuning {
  enum class ClueStyle : uint8_t { Questions = 0, Evidence = 1, Both = 2 };
  bool clue_enabled = true;
  ClueIntents clue_intents;
  uint64_t max_clues = 3;
  ClueStyle clue_style = ClueStyle::Both;
  uint64_t conditioning_budget_tokens = 1536;
  uint64_t clue_cache_ttl_s = 300;
  bool ppr_enabled = true;
  double ppr_damping = 0.85;
  uint64_t ppr_max_iters = 50;
  double ppr_tolerance = 1e-6;
  uint64_t ppr_node_cap = 20000;
  uint64_t ppr_seed_top_k = 16;
  double ppr_hebbian_edge_alpha = 1.0;
  friend bool operator==(const RetrievalTuning&, const RetrievalTuning&) = default;
};

// One vector index of the engine's shard.
struct HnswIndexSize {
  uint8_t kind = 0;
  uint64_t node_count = 0;  // graph entries, tombstones included
  uint64_t live_count = 0;
  friend bool operator==(const HnswIndexSize&, const HnswIndexSize&) = default;
};

// What the read barrier needs of the engine's own raft group, read without blocking.
class EngineRaftGroup {
 public:
  virtual ~EngineRaftGroup() = default;
  virtual uint64_t applied_sync() const = 0;
  virtual uint64_t committed_sync() const = 0;
  virtual bool is_leader_sync() const = 0;
  // Confirms with the group that this node still leads (a read-index round) and waits until it
  // has applied through the confirmed index; fails with `Barrier` naming `label`. A group without
  // such a round waits for its published indexes (`await_state_machine_caught_up`).
  virtual EngineResult<void> read_index_barrier(std::chrono::milliseconds timeout,
                                                std::string_view label) const;
};

// The wait of a linearizable or zero-lag stale read, from KELVARIN_READ_BARRIER_TIMEOUT_MS:
// decimal milliseconds with an optional '+'; unset, not text, not a number, or 0 gives 30000.
std::chrono::milliseconds read_barrier_timeout();

// Waits (2 ms polls) until the group's applied index reaches its committed index, or fails with
// `Barrier` naming the label and both indexes once the barrier timeout has passed.
EngineResult<void> await_state_machine_caught_up(const EngineRaftGroup& group,
                                                 std::string_view label);

class Engine {
 public:
  // Builds the batch of a commit while the gate is held; fills every field of it.
  using BatchBuilder = std::function<ExecResult<void>(const storage::Store& store, uint32_t shard,
                                                      v1::EffectsBatch& batch)>;

  // A self-contained engine of shard 0: its store under `path`/data and its embedded
  // single-voter raft group under `path`/raft.
  static EngineResult<std::shared_ptr<Engine>> open(const std::filesystem::path& path);
  // The file operations of a self-contained engine's two stores; null: the real file system.
  // Tests pass a seam that fails writes or cuts the power.
  struct FileOpsOf {
    std::shared_ptr<tulmdb::FileOps> data;
    std::shared_ptr<tulmdb::FileOps> raft;
  };
  static EngineResult<std::shared_ptr<Engine>> open(const std::filesystem::path& path,
                                                    const FileOpsOf& file_ops);
  // A cluster engine over a store and an applier the caller owns. Cannot fail.
  static std::shared_ptr<Engine> with_applier(
      std::shared_ptr<storage::Store> store, uint32_t shard,
      std::shared_ptr<graph::apply::EffectsApplier> applier);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- configuration, before the engine is shared ----

  // The group a linearizable or zero-lag stale read waits on. `open` sets its embedded group.
  Engine& with_raft_group(std::shared_ptr<EngineRaftGroup> group);
  // Replaces the router that stamps the destination shard of staged edges.
  Engine& with_router(std::shared_ptr<ShardRouter> router);
  // How long a foreground writer waits for the gate before it fails with `WriteGateBusy`;
  // zero waits without limit.
  Engine& with_write_gate_wait(std::chrono::milliseconds wait);
  void enable_hnsw_persistence();

  // ---- retrieval tuning ----
  void set_retrieval_tuning(const RetrievalTuning& tuning);
  RetrievalTuning retrieval_tuning() const;

  // ---- vector indexes ----
  std::vector<HnswIndexSize> hnsw_index_sizes() const;
  // Brings the shard's vector indexes up to the applied index.
  EngineResult<void> maintain_hnsw(uint64_t applied_index);
  // The catch-up of every read and search: ordinary maintenance, or after a snapshot install
  // the pending-enrichment rebuild and a re-hydration.
  EngineResult<void> refresh_hnsw(uint64_t applied_index);
  // Called when a snapshot install of the shard has completed: rebuilds the pending-enrichment
  // index and re-hydrates the vector indexes now, instead of leaving it to the next read.
  EngineResult<void> on_snapshot_installed();

  // ---- scripts ----
  EngineResult<ExecOutcome> run_scoped(std::string_view script, const types::ValueMap& params,
                                       std::string request_id, ReadConsistency consistency,
                                       uint32_t stale_lag_ms, bool use_hnsw,
                                       std::optional<std::vector<types::AclTag>> scope,
                                       const CallBounds& bounds = {});
  EngineResult<ExecOutcome> execute(std::string_view script, const types::ValueMap& params);
  EngineResult<ExecOutcome> execute_consistent(std::string_view script,
                                               const types::ValueMap& params,
                                               std::string request_id, ReadConsistency consistency,
                                               uint32_t stale_lag_ms,
                                               const CallBounds& bounds = {});
  EngineResult<ExecOutcome> execute_consistent_scoped(
      std::string_view script, const types::ValueMap& params, std::string request_id,
      ReadConsistency consistency, uint32_t stale_lag_ms, std::vector<types::AclTag> scope);
  // Applies the read level before a read.
  EngineResult<void> prepare_read(ReadConsistency consistency, uint32_t stale_lag_ms);

  // ---- commits ----
  EngineResult<graph::apply::ApplyReply> commit_built_batch(const BatchBuilder& builder);
  EngineResult<graph::apply::ApplyReply> commit_built_batch_background(const BatchBuilder& builder);
  EngineResult<graph::apply::ApplyReply> commit_prebuilt_background(v1::EffectsBatch batch);
  EngineResult<graph::apply::ApplyReply> commit_built_pack_install_batch_background(
      const BatchBuilder& builder);
  EngineResult<graph::apply::ApplyReply> commit_pack_cleanup_batch_background(
      v1::EffectsBatch batch);

  // The foreground exclusive hold, bounded by the configured wait and by the caller's bounds
  // (`CallEnded` when the caller goes or its deadline passes first).
  EngineResult<WriteGateGuard> lock_foreground(const CallBounds& bounds = {});

  // ---- search entry points (exec/search.h defines the result types) ----
  // The nearest nodes of one group: at most k, in hit order, scores at least `min_score`.
  EngineResult<std::vector<NearestHit>> nearest_in_group(std::string_view group_id,
                                                         uint8_t vector_kind,
                                                         std::span<const float> query, size_t k,
                                                         float min_score);
  // This shard's BM25 corpus statistics per field for the given terms, under the scope (none:
  // every non-Pack scope).
  EngineResult<std::map<uint8_t, Bm25Contribution>> bm25_corpus_contribution_scoped(
      std::span<const uint8_t> fields, const std::vector<std::string>& terms,
      ReadConsistency consistency, uint32_t stale_lag_ms,
      const std::optional<std::vector<types::AclTag>>& scope);

  // The index upkeep a raft group applying this shard's batches should run: the shard-local
  // indexes, and an immediate re-hydration of this engine's vector indexes when the shard's
  // stored vectors are replaced wholesale (an installed image, a whole-shard wipe).
  std::shared_ptr<const graph::apply::IndexMaintenance> index_maintenance() const;
  // What full-text scans of this engine's scripts share (lists read so far, bytes held).
  const Bm25Caches& bm25_caches() const { return *bm25_caches_; }

  // ---- parts ----
  uint32_t shard() const { return shard_; }
  const std::shared_ptr<storage::Store>& store() const { return store_; }
  const std::shared_ptr<graph::apply::EffectsApplier>& applier() const { return applier_; }
  const std::shared_ptr<index::hnsw::HnswRegistry>& hnsw() const { return hnsw_; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  bool has_raft_group() const { return raft_ != nullptr; }
  WriteGate& gate() { return gate_; }
  // Whether a refused stale read left a re-hydration for the next refresh.
  bool refresh_pending() const { return refresh_.load(); }

 private:
  Engine(std::shared_ptr<storage::Store> store, uint32_t shard,
         std::shared_ptr<graph::apply::EffectsApplier> applier);

  enum class Hold : uint8_t { Foreground, Background, Shared };
  enum class Route : uint8_t { Normal, PackInstall, PackCleanup };
  EngineResult<graph::apply::ApplyReply> commit(Hold hold, Route route, const BatchBuilder* builder,
                                                v1::EffectsBatch* given);
  EngineResult<void> rehydrate_after_install(std::string_view what);
  // The plans come with their vector-window rewrite applied, and `columns[i]` is
  // `output_columns` of the first root of `plans[i]`.
  EngineResult<ExecOutcome> run_read(
      const std::vector<cypher::LogicalPlan>& plans,
      std::span<const std::optional<std::vector<std::string>>> columns,
      const types::ValueMap& params, ReadConsistency consistency, uint32_t stale_lag_ms,
      std::optional<std::vector<types::AclTag>> scope, const CallBounds& bounds);
  // `bound_records_unread`: what `exec::bound_records_unread` gives for each plan's root, when
  // the plans are kept with it (none: worked out per statement).
  EngineResult<ExecOutcome> run_write(const std::vector<cypher::LogicalPlan>& plans,
                                      const types::ValueMap& params, std::string request_id,
                                      std::optional<std::vector<types::AclTag>> scope,
                                      const CallBounds& bounds,
                                      const std::vector<bool>* bound_records_unread = nullptr);
  EngineResult<uint64_t> applied_index() const;
  uint64_t vectors_logged_upto() const;
  void attach_index_maintenance();
  void detach_index_maintenance();

  std::shared_ptr<EngineRaftGroup> raft_;
  std::shared_ptr<EngineIndexMaintenance> indexes_;
  std::optional<std::filesystem::path> root_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<graph::apply::EffectsApplier> applier_;
  std::shared_ptr<index::hnsw::HnswRegistry> hnsw_;
  std::shared_ptr<ShardRouter> router_;
  std::shared_ptr<Bm25Caches> bm25_caches_;
  std::shared_ptr<EnginePlanCache> plan_cache_;
  mutable std::shared_mutex tuning_mu_;
  RetrievalTuning tuning_;
  uint32_t shard_;
  WriteGate gate_;
  std::chrono::milliseconds gate_wait_{std::chrono::seconds(60)};
  // `max_write_batch_effects_setting` as the engine was made: asking the environment per script
  // cost more than the rest of a small script's setup.
  uint64_t max_batch_effects_;
  std::atomic<bool> refresh_{false};
  // Set when every batch of the shard reaches `indexes_`, so that it hears of each batch that
  // logs vector operations: then the catch-up of the vector indexes is skipped while no such
  // batch lies above `hnsw_folded_`, the highest index a catch-up completed through.
  bool vector_log_tracked_ = false;
  std::atomic<uint64_t> hnsw_folded_{0};
  // When the last full catch-up ran (steady clock, nanoseconds): one runs at least every second
  // anyway, so the registry's time-based persistence still gets its turn.
  std::atomic<int64_t> hnsw_full_at_ns_{0};
};

}  // namespace kelvarin::exec

KELVARIN_DISPLAY_FORMATTER(kelvarin::exec::EngineError);

// The read pipeline: pull operators built from a logical plan, the read of one statement to the
// end, the result columns, and the row-shaping routines (projection, sorting, top-k, LIMIT) that
// the read and the write paths share.
//
// Every operator has one operation, `next`: an error, the end (no row), or the next row. Building
// reads nothing; storage is touched at the first pull. One `QueryEnv` per statement carries what
// the whole operator tree shares besides the execution context: the temporal read mode of fact
// edges and the query's work bounds (rows held and their bytes, paths expanded, a deadline). Past
// a bound the statement fails with an error that names the bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "cypher/plan.h"
#include "exec/context.h"
#include "exec/error.h"
#include "exec/row.h"
#include "exec/value_ops.h"
#include "graph/node_decode.h"

namespace kelvarin::index::hnsw {
class HnswRegistry;
}
namespace kelvarin::exec {

struct Bm25Caches;

// Which stored versions of a fact edge (`RELATES_TO`) a read sees, at time `at_us`.
struct ReadMode {
  enum class Kind : uint8_t { AllVersions, Current, AsOf, TxAt };
  Kind kind = Kind::AllVersions;
  int64_t at_us = 0;
};

// Whether the read mode hides the edge: only `RELATES_TO` edges are ever hidden.
bool fact_edge_hidden(const ReadMode& mode, const graph::SchemaRegistry& registry,
                      const v1::EdgeRecord& edge);

// Bounds on the work of one statement. The defaults are far above anything a memory query needs;
// they exist so that a runaway pattern fails with a clear error instead of exhausting memory.
struct QueryLimits {
  // Rows held at once by sorting, grouping, DISTINCT, expansion and the result itself.
  uint64_t max_rows_held = 10'000'000;
  // Partial paths a variable-length expansion may create over the whole statement.
  uint64_t max_paths_expanded = 10'000'000;
  // Bytes of the rows held at once, as `row_bytes` counts them: many small rows are bounded by
  // their number, a few rows that each carry a large built value by this. Room for the most rows
  // of a few small columns each, and for the rows a `collect` of the largest list reads.
  uint64_t max_bytes_held = uint64_t{4} << 30;
  // Wall time of the statement; zero means no deadline. Checked against the kernel's tick clock:
  // never before it has passed, at most a few milliseconds after.
  std::chrono::milliseconds deadline{std::chrono::minutes(5)};
  // Whether the statement's caller has gone (a cancelled call); null when it never goes. Asked at
  // the deadline checks, at most every `kCallerCheckEvery`, so that a long read nobody waits for
  // stops instead of running on to its end.
  std::function<bool()> caller_gone;
  static constexpr std::chrono::milliseconds kCallerCheckEvery{50};
};

// What the operators of one statement share.
class QueryEnv {
 public:
  explicit QueryEnv(QueryLimits limits = {}, ReadMode mode = {});

  const ReadMode& read_mode() const { return mode_; }
  const QueryLimits& limits() const { return limits_; }

  // Counts `n` more rows held; fails past the bound.
  ExecResult<void> hold(uint64_t n);
  void release(uint64_t n) { held_ -= n < held_ ? n : held_; }
  uint64_t held() const { return held_; }
  // Counts `n` more bytes of held rows; fails past the bound.
  ExecResult<void> hold_bytes(uint64_t n);
  void release_bytes(uint64_t n) { bytes_held_ -= n < bytes_held_ ? n : bytes_held_; }
  // Storage calls of the chunked scans, for the statistics.
  uint64_t chunk_reads = 0;
  // Set by a scan reading records in place that met one only the plain plan reads: the
  // statement's error then means "run it again on the plain plan".
  bool retry_plain = false;
  // Counts one more partial path; fails past the bound.
  ExecResult<void> count_path();
  // Fails once the deadline has passed or the caller has gone.
  ExecResult<void> check_deadline() const;
  // One more step of work inside a row (an element of a comprehension, a row a filter drops):
  // `check_deadline` every `kStepsPerCheck` steps, so that no loop between the operators' own
  // checks runs on past the deadline.
  ExecResult<void> step() {
    if ((++steps_ & (kStepsPerCheck - 1)) != 0) return {};
    return check_deadline();
  }
  static constexpr uint64_t kStepsPerCheck = 16;
  // Stops at `outer`'s deadline and caller instead of its own: the read parts of one write
  // script, each counting its own rows, all stop at the script's one deadline.
  void bound_by(const QueryEnv& outer);
  // No deadline and no caller from now on.
  void lift_deadline();
  // The engine's in-memory vector indexes, for approximate vector scans; null without them.
  index::hnsw::HnswRegistry* hnsw() const { return hnsw_; }
  void set_hnsw(index::hnsw::HnswRegistry* hnsw) { hnsw_ = hnsw; }
  // The engine's full-text caches (scope bitmaps, document lengths, posting lists), kept between
  // read statements; null reads everything per scan. Never set for a transaction that writes.
  Bm25Caches* bm25_caches() const { return bm25_caches_; }
  void set_bm25_caches(Bm25Caches* caches) { bm25_caches_ = caches; }
  // A node scan of the plan whose nodes the statement reads only through a few properties, and
  // the parts of each record it needs; every other scan decodes whole records.
  void narrow_scan(const cypher::PlanNode* scan, graph::NodeFields fields);
  const graph::NodeFields& scan_fields(const cypher::PlanNode* scan) const;
  // Whether the operators may take the shorter routes that give the plain plan's answer: narrowed
  // decodes, counting without holding the rows, and the index walk of `ORDER BY n.created_at
  // DESC LIMIT k`. Off only for tests that compare the two.
  bool fast_paths() const { return fast_paths_; }
  void set_fast_paths(bool on) { fast_paths_ = on; }
  // The statement's final projection, when only LIMITs stand above it and it reads the rows of an
  // UNWIND: the result keeps only its columns, so it builds each row from its items over the
  // unwind's row as lent, instead of taking a copy of that row (every other binding, the list
  // being unwound among them) per element. Null when the statement has none such.
  void set_final_projection(const cypher::PlanNode* project) { final_projection_ = project; }
  const cypher::PlanNode* final_projection() const { return final_projection_; }

 private:
  QueryLimits limits_;
  ReadMode mode_;
  std::chrono::steady_clock::time_point deadline_at_;
  // When check_deadline next asks whether the caller has gone.
  mutable std::chrono::steady_clock::time_point next_caller_check_{};
  uint64_t held_ = 0;
  uint64_t bytes_held_ = 0;
  uint64_t paths_ = 0;
  uint64_t steps_ = 0;
  index::hnsw::HnswRegistry* hnsw_ = nullptr;
  Bm25Caches* bm25_caches_ = nullptr;
  std::vector<std::pair<const cypher::PlanNode*, graph::NodeFields>> narrowed_;
  bool fast_paths_ = true;
  const cypher::PlanNode* final_projection_ = nullptr;
};

// `QueryEnv::step` of the statement the context runs, if it runs under bounds.
inline ExecResult<void> work_step(const ExecContext& ctx) {
  QueryEnv* env = ctx.query_env();
  return env != nullptr ? env->step() : ExecResult<void>{};
}

// The deadline checks of the long comparisons inside one expression (equality and IN over long
// lists or strings, min and max), counted as a sort's are (`CompareWork`): the first after
// `kPerCheck` units of their work, so that a short comparison never reads the clock, then every
// as many. Past the deadline, or with the caller gone, `spent` throws `Stopped` and keeps the
// error for `error`.
class DeadlineWork final : public CompareWork {
 public:
  struct Stopped {};
  static constexpr uint64_t kPerCheck = 64;
  explicit DeadlineWork(const QueryEnv& env) : env_(env) { left_ = kPerCheck; }
  ExecError error() && { return std::move(*stopped_); }

 private:
  void spent() override;
  const QueryEnv& env_;
  std::optional<ExecError> stopped_;
};

// `compare(work)` under a `DeadlineWork` of `env`: its answer, or the bound's error where the
// work stopped.
template <typename Compare>
ExecResult<RuntimeValue> counted_compare(const QueryEnv& env, Compare&& compare) {
  DeadlineWork work(env);
  try {
    return compare(work);
  } catch (const DeadlineWork::Stopped&) {
    return exec_fail(std::move(work).error());
  }
}

// The bytes a held row takes: its names and its values as `value_size` counts them, counting
// stopped past `limit`.
uint64_t row_bytes(const Row& row, uint64_t limit);

// Rows an operator holds, counted against the statement's bounds while they are held: their
// number, and for the rows given whole, their bytes.
class HeldRows {
 public:
  explicit HeldRows(QueryEnv& env) : env_(&env) {}
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  ~HeldRows() {
    env_->release(n_);
    env_->release_bytes(bytes_);
  }
  ExecResult<void> add(uint64_t k = 1) {
    n_ += k;
    return env_->hold(k);
  }
  // One row and its bytes.
  ExecResult<void> add_row(const Row& row) {
    if (auto h = add(); !h) return h;
    return add_bytes(row_bytes(row, env_->limits().max_bytes_held));
  }
  // Bytes held besides the rows' own (a DISTINCT key, a group's values).
  ExecResult<void> add_bytes(uint64_t b) {
    bytes_ += b;
    return env_->hold_bytes(b);
  }
  uint64_t count() const { return n_; }
  void drop(uint64_t k = 1) {
    k = k < n_ ? k : n_;
    n_ -= k;
    env_->release(k);
  }
  // Bytes `add_bytes` counted, as they are given up.
  void drop_bytes(uint64_t b) {
    b = b < bytes_ ? b : bytes_;
    bytes_ -= b;
    env_->release_bytes(b);
  }
  // A row `add_row` counted, as it is given up.
  void drop_row(const Row& row) {
    drop();
    uint64_t b = row_bytes(row, env_->limits().max_bytes_held);
    b = b < bytes_ ? b : bytes_;
    bytes_ -= b;
    env_->release_bytes(b);
  }
  // Every row and byte held.
  void drop_all() {
    drop(n_);
    env_->release_bytes(bytes_);
    bytes_ = 0;
  }

 private:
  QueryEnv* env_;
  uint64_t n_ = 0;
  uint64_t bytes_ = 0;
};

class Operator {
 public:
  virtual ~Operator() = default;
  // An error, the end (no row), or the next row. After the end, the end again.
  virtual ExecResult<std::optional<Row>> next(ExecContext& ctx) = 0;
  // Pulls every remaining row and gives how many `next` would have returned, without building
  // them, when the operator can tell that each of them binds every name in `vars` to a non-null
  // value: the same reads, checks and errors in the same order, only no rows. None, with nothing
  // pulled, when it cannot.
  virtual ExecResult<std::optional<uint64_t>> count_rest(ExecContext& ctx,
                                                         std::span<const std::string> vars) {
    (void)ctx;
    (void)vars;
    return std::optional<uint64_t>();
  }
  // The row `next` would give, lent until the following call (null at the end): for consumers
  // that only read each row, from operators that rebuild one row in place.
  virtual ExecResult<const Row*> next_lent(ExecContext& ctx);

 private:
  std::optional<Row> lent_;
};

using OperatorPtr = std::unique_ptr<Operator>;

// The operator tree of a plan node over a base row. Reads nothing.
ExecResult<OperatorPtr> build(const cypher::PlanNode& node, Row base, QueryEnv& env);

struct ReadStats {
  uint64_t rows_scanned = 0;
  uint64_t records_loaded = 0;
  uint64_t chunk_reads = 0;
};

struct ReadResult {
  std::vector<Row> rows;
  ReadStats stats;
};

struct ReadRequest {
  const storage::Store* store = nullptr;
  uint32_t shard = 0;
  types::ValueMap params;
  AclScope scope;
  ReadMode mode;
  QueryLimits limits;
  index::hnsw::HnswRegistry* hnsw = nullptr;
  Bm25Caches* bm25_caches = nullptr;
  // See `QueryEnv::fast_paths`.
  bool fast_paths = true;
  // The statement's `output_columns`, when the caller keeps them with the plan (they depend on
  // the plan alone); null renders them for this statement.
  const std::optional<std::vector<std::string>>* columns = nullptr;
};

// Runs the plan's root in one store transaction and returns every result row, narrowed to the
// output columns when the plan has them.
ExecResult<ReadResult> execute_read_with_stats(const cypher::LogicalPlan& plan, ReadRequest req);

// The column names of a plan's result, or none when the rows keep every binding.
std::optional<std::vector<std::string>> output_columns(const cypher::PlanNode& node);

// Two items of one projection under one name would bind one column twice: the row would keep the
// later value alone and the statement answer a column short, as if it had asked for less. Such
// names are refused (unnamed items are named by their function or property, so
// `count(*), count(n.x)` needs AS on at least one of them).
ExecResult<void> check_column_names(const std::vector<std::string>& names);

// Appends every variable the sub-plan binds that the list does not hold yet.
void collect_vars(const cypher::PlanNode& node, std::vector<std::string>& out);

// True when the names are empty or the node carries one of them.
bool labels_match(std::span<const std::string> names, const v1::NodeRecord& node,
                  const graph::SchemaRegistry& registry);

ExecResult<types::Uuid16> uuid_from_bytes(std::string_view bytes);

// ---- row shaping, shared by the read and the write paths ----

// Evaluates every item against the row as pulled and binds the results into it, in item order.
// With `distinct_seen`, a row whose values were seen before is dropped (returns false).
ExecResult<bool> project_row(std::span<const cypher::PlanItem> items, Row& row,
                             std::unordered_set<std::string>* distinct_seen, ExecContext& ctx);

// `project_row` with each item's column name given (`names[i]` for `items[i]`), as an operator
// renders them once for all its rows.
ExecResult<bool> project_row_named(std::span<const cypher::PlanItem> items,
                                   std::span<const std::string> names, Row& row,
                                   std::unordered_set<std::string>* distinct_seen,
                                   ExecContext& ctx);

// The DISTINCT key of a list of values: each value's grouping key followed by 0xFE.
std::string distinct_key(std::span<const RuntimeValue> values);

// A stable sort of the rows by the key expressions (evaluated once per row) under `cmp_keys`,
// which is a strict weak order over every mix of values, so the sort is defined for any input.
// Under the statement's bounds (`ExecContext::query_env`) the key values count as bytes held while
// the sort holds them, and the key evaluation and the comparisons (inside long ones too) stop at
// the deadline or a gone caller.
ExecResult<std::vector<Row>> sort_rows(std::vector<Row> rows, std::span<const cypher::SortKey> keys,
                                       ExecContext& ctx);

// `sort_rows` cut to its first k rows when `top_k` is given (`eval_top_k`, evaluated after the
// keys); a cut to none evaluates the keys, for their errors, and sorts nothing.
ExecResult<std::vector<Row>> sort_rows(std::vector<Row> rows, std::span<const cypher::SortKey> keys,
                                       const cypher::Expr* top_k, ExecContext& ctx);

// The count of a top-k cut, which is the LIMIT of an ORDER BY: as `eval_limit`, an integer n
// keeps max(n, 0) rows and anything else is the type error "LIMIT expects an integer".
ExecResult<std::optional<uint64_t>> eval_top_k(const cypher::Expr& e, ExecContext& ctx);

// The count of a LIMIT: max(n, 0) for an integer n; anything else is the type error
// "LIMIT expects an integer".
ExecResult<uint64_t> eval_limit(const cypher::Expr& e, ExecContext& ctx);

}  // namespace kelvarin::exec

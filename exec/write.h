// The write path of Cypher execution: a script with any writing statement runs here, every
// statement against one snapshot and one `Overlay`, so a later statement sees what an earlier one
// staged; at the end everything staged becomes one effects batch submitted through the engine's
// `EffectsApplier`. A `CALL { ... } IN TRANSACTIONS` subquery commits one batch per chunk while
// its statement runs.
//
// `exec_node` interprets the part of a plan that writes, node by node, and hands every subtree
// without writes to the read pipeline (`build`). The clause executors it calls stage whole
// records in the overlay (create.cpp, merge.cpp, set.cpp, delete.cpp).
//
// The caller (the engine) holds the shard's foreground write gate for the whole call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cypher/plan.h"
#include "exec/context.h"
#include "exec/error.h"
#include "exec/ops.h"
#include "exec/row.h"

namespace kelvarin::graph::apply {
class EffectsApplier;
}

namespace kelvarin::exec {

class Overlay;

// The default bound on the effects of one batch: far above what an interactive write stages,
// low enough that a runaway import fails early instead of holding the gate and memory.
inline constexpr uint64_t kDefaultMaxWriteBatchEffects = 100'000;
inline constexpr std::string_view kMaxWriteBatchEffectsEnv = "KELVARIN_MAX_WRITE_BATCH_EFFECTS";

// The bound on the encoded bytes one batch stages (`Overlay::staged_bytes`). The effect bound
// does not bound bytes: one short request can stage many large records. Half the largest log
// entry (2^31 bytes), so every batch let through fits one entry with room to spare, and a runaway
// batch is refused while it is staged rather than when the host runs out of memory.
inline constexpr uint64_t kMaxWriteBatchBytes = uint64_t{1} << 30;

// KELVARIN_MAX_WRITE_BATCH_EFFECTS (at least 1), else the default; read from the environment at
// every call. An engine reads it once, when it is made.
uint64_t max_write_batch_effects_setting();

struct WriteOptions {
  // The caller's visibility: every load of the script (scans, seeks, staging checks) applies it,
  // and a scoped caller cannot stage a record outside it.
  AclScope scope = AclScope::non_pack();
  // Effects one batch (the script's, or one chunk's) may hold: the engine gives its setting.
  uint64_t max_batch_effects = kDefaultMaxWriteBatchEffects;
  // Encoded bytes one batch may stage.
  uint64_t max_batch_bytes = kMaxWriteBatchBytes;
  // Bounds of each read part of the script (rows held, their bytes, paths expanded), and of the
  // whole script until its first batch is applied (the deadline, the caller).
  QueryLimits limits;
  // The engine's full-text caches, for full-text calls in the script's read parts (none: every
  // such call reads its lists afresh). Sound because those parts read through snapshots that
  // hold no writes of their own.
  Bm25Caches* bm25_caches = nullptr;
  // What `bound_records_unread` gives for each plan's root, worked out once where the plans are
  // kept for scripts sent again; none (or a list of another length): worked out per statement.
  const std::vector<bool>* bound_records_unread = nullptr;
};

struct StatementSummary {
  std::vector<std::string> created_uuids;
  uint64_t rows_affected = 0;
  bool matched_not_created = false;
};

struct WriteOutcome {
  std::vector<StatementSummary> summaries;
  std::vector<std::string> columns;
  std::vector<Row> rows;
  uint64_t applied_index = 0;
  uint32_t effects_applied = 0;
  uint32_t batches_applied = 0;
  // The run repeated a request id an earlier call applied: its last batch was answered from the
  // deduplication row of its id, or it had nothing left to submit under the script's id and that
  // id has a row. Nothing of it was applied again, and the rows and counts this run computed
  // describe a change that did not happen.
  bool repeated = false;
};

// A node deleted without DETACH, with the edges the script had staged for it then: what must be
// gone when its statement ends.
struct PlainDelete {
  types::Uuid16 node;
  std::vector<types::Uuid16> staged_edges;
};

// The mutable state of one `execute_write` call, shared by every clause executor of the script.
struct WriteRun {
  // The applier's reply to the most recent batch: applied index and effects applied.
  std::optional<std::pair<uint64_t, uint32_t>> last_applied;
  // That reply came from the deduplication row of the batch's request id.
  bool last_repeated = false;
  // Uuids created by the current statement, in creation order (`uuid_to_string` form).
  std::vector<std::string> created_uuids;
  std::string_view request_id;
  graph::apply::EffectsApplier* applier = nullptr;
  // The shard's store, which every batch is checked against before it is proposed.
  const storage::Store* store = nullptr;
  // Names interned for the first time since the last batch was built: the next batch announces
  // them, so each new name is announced exactly once.
  std::map<std::string, uint32_t> interned_labels;
  std::map<std::string, uint32_t> interned_etypes;
  uint32_t batches_applied = 0;
  bool matched_not_created = false;
  // Nodes deleted without DETACH whose relationships the end of the statement weighs.
  std::vector<PlainDelete> plain_deletes;

  uint64_t max_batch_effects = kDefaultMaxWriteBatchEffects;
  uint64_t max_batch_bytes = kMaxWriteBatchBytes;
  QueryLimits limits;
  // The script's deadline, counted from its start, and its caller: the evaluator's loops in the
  // clause executors ask them through the context, and every read part of the script stops at
  // them too. Lifted once a batch is applied, so that a script is never cut between its batches
  // and a script stopped by them has written nothing.
  QueryEnv bounds;
  Bm25Caches* bm25_caches = nullptr;
  // The statement running (0-based) and the chunked subqueries run so far in the script: with
  // the chunk number they make every chunk's request id distinct.
  uint32_t statement_index = 0;
  uint64_t chunked_subqueries = 0;
  // The chunks (statement, subquery, chunk number) that submitted nothing, a subquery without rows
  // counting as its chunk 0: a retry finds nothing left to change where its first call's chunks
  // already made their changes.
  std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> unsubmitted_chunks;
  // The snapshot of the latest chunk, which the rest of the script reads through.
  std::unique_ptr<tulmdb::Txn> chunk_txn;
  // The write node whose rows nothing reads but to count them (the last node of a statement that
  // returns nothing, or of a chunked subquery's body), if any.
  const cypher::PlanNode* unread_rows_of = nullptr;
  // Set while a SET runs as that node: the records it changes need not be bound in its row, so
  // they are staged without a copy.
  bool set_row_unread = false;
  // Set for a statement that reads the elements its rows bind only as the overlay holds them
  // (`bound_records_unread`): a change made where the overlay holds the element's pending record
  // then leaves the row's binding as it is, where binding the changed record would copy it into
  // every row.
  bool bound_records_unread = false;
};

// Whether the rows of the statement `root` starts never show the record they bind of an element
// the overlay holds a pending put of: the statement deletes nothing and runs no chunked subquery
// (so a put stays a put and is read in the overlay the rows were bound in), and reads each node
// or relationship only through its properties, labels, `labels`, `properties` and `id`, or
// passes it on or returns it whole (an answer shows elements as the overlay holds them), which
// read the pending record; it names no path and no relationship list, and no element reaches an
// expression that could render it in an error.
bool bound_records_unread(const cypher::PlanNode& root);

// Runs every statement of the script in order and commits what they staged as one batch.
// `request_id` is the caller's idempotency key; `router`, when given, stamps the destination
// shard of every staged edge.
ExecResult<WriteOutcome> execute_write(const storage::Store& store, uint32_t shard,
                                       const std::vector<cypher::LogicalPlan>& plans,
                                       const types::ValueMap& params, std::string_view request_id,
                                       graph::apply::EffectsApplier& applier,
                                       const ShardRouter* router, const WriteOptions& options = {});

// The rows of one plan node for the outer row.
ExecResult<std::vector<Row>> exec_node(const cypher::PlanNode& node, const Row& outer,
                                       ExecContext& ctx, WriteRun& run);

// Whether the node is, or holds, a write (a chunked subquery counts as one).
bool contains_write(const cypher::PlanNode& node);

// The rows of an optional input: `exec_node`'s, or the outer row alone without an input.
ExecResult<std::vector<Row>> drive_input(const cypher::Box<cypher::PlanNode>& input,
                                         const Row& outer, ExecContext& ctx, WriteRun& run);

// CALL { body } IN TRANSACTIONS OF batch_size ROWS over the input rows: one committed batch per
// chunk, each chunk reading a fresh snapshot.
ExecResult<void> exec_chunked(const std::vector<cypher::PlanNode>& body,
                              const cypher::Expr& batch_size, std::vector<Row> rows,
                              ExecContext& ctx, WriteRun& run);

// Submits the overlay's effects and the run's newly interned names as one batch; does nothing
// when there is neither. The overlay's records are moved into the batch: the caller lets the
// overlay go afterwards (taken by reference, not by value, which moved every table of the
// overlay once more per script).
ExecResult<void> flush_batch(uint32_t shard, WriteRun& run, Overlay&& overlay,
                             std::string_view request_id);

// The request id of one chunk: a key derived from the script's request id, the statement, the
// chunked subquery and the chunk number, so no two chunks of any script share one and none equals
// a client's own id. An empty script id (no deduplication) gives an empty chunk id.
std::string chunk_request_id(std::string_view script_request_id, uint32_t statement,
                             uint64_t subquery, uint64_t chunk);

// 16 bytes as canonical lower-case hyphenated hexadecimal (36 characters).
std::string uuid_to_string(const types::Uuid16& uuid);

}  // namespace kelvarin::exec

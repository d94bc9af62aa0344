// The vector leaf operators: `CosineScanOp` compares a query vector with every stored vector of
// one kind (exhaustive), keeping all candidates or a bounded best set; `HnswTopKOp` asks the
// shard's in-memory vector index for approximate nearest neighbours. Both bind each hit that
// passes the plan's target (labels or edge types) and the caller's scope, with its score.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cypher/plan.h"
#include "exec/ops.h"

namespace kelvarin::exec {

// The row of one hit: the base row with `anchor_var` bound to the node or edge and `score_var` to
// the score, or nothing when the record is absent, not admitted, or outside the target.
ExecResult<std::optional<Row>> bind_vector_hit(const Row& base, std::string_view anchor_var,
                                               std::string_view score_var,
                                               const cypher::VecTarget& target,
                                               const types::Uuid16& uuid, float score,
                                               ExecContext& ctx);

struct CosineScanRows {
  std::vector<Row> rows;      // in rank order
  uint64_t vectors_read = 0;  // stored vectors of the kind
};

// One pass over the stored vectors of the scan's kind: every candidate (unbounded) or the best
// `pool` of them, ranked by score (IEEE total order, higher first), then by ascending uuid.
// `held`, when given, counts each row as it is bound, and the scan fails past its bounds.
ExecResult<CosineScanRows> cosine_scan_rows(const cypher::PlanNode::CosineScan& scan,
                                            const Row& base, ExecContext& ctx, bool bounded,
                                            uint64_t pool, HeldRows* held = nullptr);

// max(n + 32, 4n) for a limit n (negative counts as 0), saturating.
uint64_t vector_pool_size(int64_t limit);

namespace ops {
OperatorPtr cosine_scan(Row base, const cypher::PlanNode::CosineScan& scan);
OperatorPtr hnsw_top_k(Row base, const cypher::PlanNode::HnswTopK& scan, QueryEnv& env);
}  // namespace ops

}  // namespace kelvarin::exec

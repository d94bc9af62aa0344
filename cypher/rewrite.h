// The vector-window rewrite: a read plan that ranks the nodes of one scan by cosine similarity
// (WITH n, vector.similarity.cosine(n.<embedding>, $q) AS s WHERE s > ... RETURN ... ORDER BY s
// DESC LIMIT k) is answered by one vector-scan node instead of scoring every candidate row.
//
// The rewrite applies only where the answer is provably the same as the plain plan's: the rows
// come from a bare scan of the anchor variable with no condition left over, the WITH passes only
// the anchor through, and the ranking is by the similarity, descending. Everywhere else the plain
// plan stays; it computes the same answer exhaustively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cypher/plan.h"

namespace kelvarin::cypher {

// The recognised similarity item of a window's WITH.
struct CosineItem {
  std::string anchor_var;
  std::string score_var;
  Expr query;
  std::uint8_t vkind = 0;
};

// Rewrites every cosine window of a read plan in place; write plans are left untouched.
void rewrite_vector_scans(LogicalPlan& plan, bool use_hnsw);
// Children first, then the node itself.
void rewrite_node(PlanNode& node, bool use_hnsw);
// The replacement of a `Sort` that heads a cosine window, or nothing.
std::optional<PlanNode> try_rewrite_cosine_window(const PlanNode& node, bool use_hnsw);
// Whether a sub-plan is free of seeks and range-index scans.
bool subtree_is_unconstrained(const PlanNode& node);
// The population of the node or edge that binds `var` in a sub-plan.
std::optional<VecTarget> anchor_target(const PlanNode& node, const std::string& var);

}  // namespace kelvarin::cypher

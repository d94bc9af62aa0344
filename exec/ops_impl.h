// The operator types behind `build`: factories for the row-stream operators, the scans and the
// expansions. Only the pipeline's own files include this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/plan.h"
#include "exec/ops.h"

namespace kelvarin::exec::ops {

// Row-stream operators.
OperatorPtr filter(OperatorPtr input, cypher::Expr predicate);
OperatorPtr project(OperatorPtr input, std::vector<cypher::PlanItem> items, bool distinct,
                    QueryEnv& env);
// `project` over items kept by the plan the operator is built from, which outlives it. With
// `only_items`, each row it yields binds only the items' names (for the statement's final
// projection, `QueryEnv::final_projection`).
OperatorPtr project_plan_items(OperatorPtr input, std::span<const cypher::PlanItem> items,
                               bool distinct, QueryEnv& env, bool only_items = false);
OperatorPtr aggregate(OperatorPtr input, std::vector<cypher::PlanItem> group,
                      std::vector<cypher::AggItem> aggs, QueryEnv& env);
OperatorPtr sort(OperatorPtr input, std::vector<cypher::SortKey> keys,
                 std::optional<cypher::Expr> top_k, QueryEnv& env);
OperatorPtr limit(OperatorPtr input, cypher::Expr count);
OperatorPtr unwind(OperatorPtr input, Row base, cypher::Expr expr, std::string alias);
// `pattern` and `next` are parts of a plan that outlives the operators built from it.
OperatorPtr optional(OperatorPtr input, const cypher::PlanNode& pattern, QueryEnv& env);
OperatorPtr chain(OperatorPtr input, const cypher::PlanNode& next, QueryEnv& env);
OperatorPtr noop();
OperatorPtr procedure_call(Row base, std::string name, std::vector<cypher::YieldItem> yields);

// Scans and seeks.
// `fields`: what of each node record the statement reads (see `QueryEnv::narrow_scan`).
OperatorPtr all_nodes_scan(Row base, std::string var, QueryEnv& env,
                           const graph::NodeFields& fields = graph::NodeFields::everything());
OperatorPtr label_scan(Row base, std::string var, std::vector<std::string> labels, QueryEnv& env,
                       const graph::NodeFields& fields = graph::NodeFields::everything());
// `seek` is a part of the plan, which outlives the operator.
OperatorPtr uuid_seek(Row base, const cypher::PlanNode::UuidSeek& seek,
                      const graph::NodeFields& fields);
OperatorPtr edge_uuid_seek(Row base, const cypher::PlanNode::EdgeUuidSeek& seek, QueryEnv& env);
// `MATCH (n:L) RETURN … ORDER BY n.created_at DESC LIMIT k` answered from the end of L's
// created_at index, with the rows, order and ties of the plain sort; null when the sort does not
// have that shape. Falls back to the plain plan where the index cannot answer exactly.
OperatorPtr created_at_top_k(const Row& base, const cypher::PlanNode::Sort& sort, QueryEnv& env);
// Whether `created_at_top_k` answers the sort (without building anything).
bool fits_created_at_top_k(const cypher::PlanNode::Sort& sort);
// Adds the part of a node record that `n.<key>` reads.
void add_node_property(graph::NodeFields& f, const std::string& key);

// The operator tree of a read statement's root whose one node scan can read its records in
// place (see exec/scan_inplace.cpp); null when the plan does not have that shape. Read path only.
ExecResult<OperatorPtr> in_place_root(const cypher::PlanNode& root, QueryEnv& env);
// Whether an error of that operator tree names one of its hidden bindings, a name the user never
// wrote: the plain plan then gives the statement's error in the user's own terms.
bool names_hidden_binding(const ExecError& e);
OperatorPtr range_index_scan(Row base, const cypher::PlanNode::RangeIndexScan& seek, QueryEnv& env);

// Expansions.
OperatorPtr expand(Row base, const cypher::PlanNode::Expand& e, QueryEnv& env);
OperatorPtr var_len_expand(Row base, const cypher::PlanNode::Expand& e, uint64_t min_hops,
                           uint64_t max_hops, QueryEnv& env);

// The error of a bound reached, naming it.
ExecError limit_error(std::string_view what, uint64_t limit, std::string_view setting);

}  // namespace kelvarin::exec::ops

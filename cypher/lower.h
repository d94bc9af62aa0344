// Statement lowering: parsed statements to logical plans, one plan per statement.
//
// The clauses of a statement are walked left to right over one current plan: reading clauses
// extend it, projections wrap it, write clauses are appended to it. MATCH patterns are lowered by
// lower_match.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/ast.h"
#include "cypher/lower_match.h"
#include "cypher/plan.h"

namespace kelvarin::cypher {

// Every statement of a script to its plan, in order; the first error stops lowering.
std::expected<std::vector<LogicalPlan>, PlanError> lower(const std::vector<Statement>& statements);

namespace plan {
using cypher::lower;
}  // namespace plan

std::expected<LogicalPlan, PlanError> lower_statement(const Statement& statement);

// WITH / RETURN over `input`. The items must already have `*` expanded.
PlanNode lower_projection(PlanNode input, const std::vector<ProjectionItem>& items, bool distinct,
                          const std::optional<Expr>& where, const std::vector<SortKey>& order_by,
                          const std::optional<Expr>& limit);

std::expected<PlanNode, PlanError> lower_merge(const std::vector<PatternElement>& elements);

PlanNode lower_call_procedure(const std::string& name, const std::vector<Expr>& args,
                              const std::vector<YieldItem>& yields);

std::expected<PlanNode, PlanError> lower_body_clause(const Clause& clause, LowerCtx& ctx);

bool contains_write(const PlanNode& node);
// Whether the node itself writes (MERGE, CREATE, SET, DELETE or a vector set), children aside.
bool is_write_node(const PlanNode& node);
// Whether the node or any node below it satisfies `pred`.
bool contains_plan_node(const PlanNode& node, bool (*pred)(const PlanNode&));
// Whether a script writes, decided on its syntax tree before anything is planned: MERGE, CREATE,
// SET, DELETE and calls of the vector-setting procedures write (also inside CALL { ... } IN
// TRANSACTIONS); text that does not parse counts as a write.
bool query_is_write(std::string_view text);
bool contains_aggregate(const Expr& expr);

}  // namespace kelvarin::cypher

// Grouped aggregates: the functions count, sum, avg, min, max and collect (each with an optional
// DISTINCT), the evaluation of an output expression over one group of rows, and the grouping of
// a whole input into output rows that the aggregate operator runs.
//
// Groups are found by hashing their grouping key (the concatenated grouping keys of the grouping
// expressions), so grouping costs one hash lookup per row, not a search over the groups so far.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cypher/ast.h"
#include "cypher/plan.h"
#include "exec/context.h"
#include "exec/error.h"
#include "exec/eval.h"
#include "exec/row.h"

namespace kelvarin::exec {

// "count", "sum", "avg", "min", "max", "collect", exactly (COUNT is no aggregate).
bool is_aggregate_name(std::string_view name);

// Whether the expression calls an aggregate anywhere inside it.
bool contains_aggregate(const cypher::Expr& e);

// Integers and timestamps add as checked 64-bit integers (overflow: "integer overflow"), every
// value also as a float; the integer total when no float was met, else the float total. Integer 0
// for no values; anything but a number is "sum() over non-numeric values".
ExecResult<RuntimeValue> sum(std::span<const RuntimeValue> values);

// The first value, replaced by each later one that compares (strings, numbers) as `want` (less or
// greater) against the current one; Null for no values.
RuntimeValue extreme(std::span<const RuntimeValue> values, std::weak_ordering want);

// One aggregate call over the rows of one group. count(*) counts rows; otherwise the first
// argument is evaluated per row, nulls are skipped, and DISTINCT skips repeated grouping keys.
ExecResult<RuntimeValue> compute_aggregate(std::string_view name,
                                           const std::vector<cypher::Expr>& args, bool distinct,
                                           std::span<const Row> rows, ExecContext& ctx);

// The value of one output expression over one group: an aggregate call, an expression without
// aggregates (evaluated against an empty row), or operators, lists, indexing and slicing built
// over aggregates. Other shapes holding an aggregate are unsupported.
ExecResult<RuntimeValue> eval_aggregate_expr(const cypher::Expr& e, std::span<const Row> rows,
                                             ExecContext& ctx);

// Group keys to group numbers, numbered in order of first appearance: open addressing over a
// power-of-two table, probed linearly, with each key's hash kept beside it so that bytes are
// compared only on a hash match. Every grouped row looks its key up here, where a node-based map
// costs a division and a pointer chase per row.
class GroupKeyIndex {
 public:
  // The number of the group `key` belongs to; a new key sets *added.
  size_t find_or_add(std::string_view key, bool* added);
  size_t size() const { return keys_.size(); }

 private:
  void grow();
  std::vector<size_t> slots_;  // group number + 1; 0 is empty
  std::vector<std::string> keys_;
  std::vector<uint64_t> hashes_;
};

// Groups in the order their first rows arrived, found through a hash of their key bytes.
class GroupTable {
 public:
  struct Group {
    std::vector<Row> rows;  // the first row first
  };

  // The group of this key, created (empty) when new; the index in creation order.
  size_t find_or_add(std::string key);
  std::vector<Group>& groups() { return groups_; }
  const std::vector<Group>& groups() const { return groups_; }

 private:
  GroupKeyIndex index_;
  std::vector<Group> groups_;
};

// The grouping key of a row: each grouping expression's value key followed by 0xFE.
ExecResult<std::string> group_key(std::span<const cypher::PlanItem> group, const Row& row,
                                  ExecContext& ctx);

// The output rows of an aggregation over all input rows, as the aggregate plan node gives its
// grouping items and aggregate outputs: one row per group (one in total when there are no
// grouping items, even for no input), binding the grouping items (by alias, else their rendered
// name) and then the aggregates.
ExecResult<std::vector<Row>> aggregate_rows(std::vector<Row> input,
                                            std::span<const cypher::PlanItem> group,
                                            std::span<const cypher::AggItem> aggs,
                                            ExecContext& ctx);

// An aggregation whose every output is count(*) or count(x) of a variable, without DISTINCT,
// fed one row at a time: it keeps each group's grouping values and counts, never the rows, and
// ends with what `aggregate_rows` gives over the same rows, failures included (a failed
// grouping expression before a failed count).
class CountingAggregation {
 public:
  static bool fits(std::span<const cypher::AggItem> aggs);

  CountingAggregation(std::span<const cypher::PlanItem> group,
                      std::span<const cypher::AggItem> aggs);
  // Counts one row; true when it opened a new group.
  bool add(const Row& row, ExecContext& ctx);
  ExecResult<std::vector<Row>> finish();

 private:
  std::span<const cypher::PlanItem> group_;
  std::span<const cypher::AggItem> aggs_;
  // Per count: its argument, or none for count(*).
  std::vector<const cypher::Expr*> args_;
  GroupKeyIndex index_;
  // Per group: its grouping values.
  std::vector<std::vector<RuntimeValue>> values_;
  // Every group's counts in one block, a group's counts side by side. Each row bumps a count:
  // with a small block per group, the allocator would put these beside other threads' data, and
  // every bump would pull a cache line away from the threads running other statements.
  std::vector<int64_t> counts_;
  std::optional<ExecError> key_error_;
  std::optional<ExecError> count_error_;
  std::string key_;
  std::vector<Operand> operands_;
};

}  // namespace kelvarin::exec

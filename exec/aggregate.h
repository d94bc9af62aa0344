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

class CompareWork;

// "count", "sum", "avg", "min", "max", "collect", exactly (COUNT is no aggregate).
bool is_aggregate_name(std::string_view name);

// Whether the expression calls an aggregate anywhere inside it.
bool contains_aggregate(const cypher::Expr& e);

// Integers and timestamps add as checked 64-bit integers (overflow: "integer overflow"), every
// value also as a float; the integer total when no float was met, else the float total. Integer 0
// for no values; anything but a number is "sum() over non-numeric values".
ExecResult<RuntimeValue> sum(std::span<const RuntimeValue> values);

// The least (`want` less) or greatest (greater) of the values in ORDER BY's order (numbers < NaN
// < strings < any other kind), values that order equal being ranked by their grouping keys, so
// that the answer does not hang on the order of the values. Null for no values.
RuntimeValue extreme(std::span<const RuntimeValue> values, std::weak_ordering want);
// The same, spending its comparisons' work on `work` (a unit per comparison, as `cmp_keys`
// counts it, and per 64 KiB of the grouping keys of two values that order equal).
RuntimeValue extreme(std::span<const RuntimeValue> values, std::weak_ordering want,
                     CompareWork& work);

// One aggregate call over the rows of one group. count(*) counts rows; otherwise the first
// argument is evaluated per row, nulls are skipped, and DISTINCT skips repeated grouping keys.
ExecResult<RuntimeValue> compute_aggregate(std::string_view name,
                                           const std::vector<cypher::Expr>& args, bool distinct,
                                           std::span<const Row> rows, ExecContext& ctx);

// The value of one output expression over one group: an aggregate call, an expression without
// aggregates (evaluated against `group_values`, the group's output row so far, which binds its
// grouping values under their columns: lowering rewrote the grouping expressions around the
// aggregates to read those), or operators, lists, indexing and slicing built over aggregates.
// Other shapes holding an aggregate are unsupported.
ExecResult<RuntimeValue> eval_aggregate_expr(const cypher::Expr& e, std::span<const Row> rows,
                                             ExecContext& ctx, const Row& group_values = Row());

// Group keys to group numbers, numbered in order of first appearance: open addressing over a
// power-of-two table, probed linearly, each slot holding its key's hash so that a probe reads the
// keys' bytes only on a hash match. The keys lie one after another in one buffer. Every grouped
// row looks its key up here, where a node-based map costs a division and a pointer chase per row,
// and a heap string per key a further pointer chase per match.
class GroupKeyIndex {
 public:
  // The number of the group `key` belongs to; a new key sets *added.
  size_t find_or_add(std::string_view key, bool* added);
  // The number of the group of the grouping key of `v` followed by 0xFE (`append_group_key`),
  // for an index whose every key is looked up this way: a text or an integer is hashed and
  // compared as it is, with no key built, and only a new group's key is written.
  size_t find_or_add_value(const RuntimeValue& v, bool* added);
  size_t size() const { return ends_.size(); }

 private:
  // The lookup of both: `same(key)` tells whether a held key is the one asked for, `write(out)`
  // appends it for a new group; `h` is its hash.
  template <typename Same, typename Write>
  size_t find_or_add_with(uint64_t h, Same&& same, Write&& write, bool* added);
  struct Slot {
    uint64_t hash = 0;
    size_t group = 0;  // group number + 1; 0 is empty
  };
  std::string_view key(size_t g) const {
    const size_t from = g == 0 ? 0 : ends_[g - 1];
    return std::string_view(bytes_).substr(from, ends_[g] - from);
  }
  void grow();
  std::vector<Slot> slots_;
  std::string bytes_;         // every key, in group order
  std::vector<size_t> ends_;  // per group: where its key ends in `bytes_`
  std::string scratch_;       // the key of a value looked up by its bytes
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

// Appends the grouping key of `v` (`encode_key`) and then 0xFE. Nulls, property values other
// than lists and maps, nodes and edges are written in one step, not a byte at a time.
void append_group_key(const RuntimeValue& v, std::string& out);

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
  // The grouping values of the group opened last (the one `add` reported).
  const std::vector<RuntimeValue>& last_group() const { return values_.back(); }
  ExecResult<std::vector<Row>> finish();

 private:
  // `add`'s single grouping value where it is no variable of the row: evaluated, then looked up.
  // False after a failure (kept in `key_error_`).
  bool add_evaluated(const Row& row, ExecContext& ctx, size_t* g, bool* opened);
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
  // Per grouping expression and then per count argument: where the row bound the variable it
  // names the last time, looked at first (the rows of one input bind their names in one order).
  std::vector<size_t> at_;
};

}  // namespace kelvarin::exec

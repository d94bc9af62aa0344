// The merge of a multi-shard Cypher read: every owner shard ran the same script, and their result
// rows arrive concatenated in shard order. When the final RETURN aggregates, the rows are
// per-shard partials and are re-aggregated into one row per group; shapes whose partials cannot
// be merged exactly are refused. When it does not aggregate but is DISTINCT, orders or limits,
// the rows are made distinct, ordered and cut globally, so ORDER BY ... LIMIT k gives the global
// top k and a row two shards sent comes once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/ast.h"
#include "exec/error.h"
#include "exec/row.h"
#include "types/value.h"

namespace kelvarin::exec::fanout {

class MergeError {
 public:
  enum class Kind { Parse, FanoutMerge, Exec };

  static MergeError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static MergeError refused(std::string reason) { return {Kind::FanoutMerge, std::move(reason)}; }
  static MergeError exec(const ExecError& e) { return {Kind::Exec, e.display()}; }

  Kind kind() const { return kind_; }
  // The refusal message of FanoutMerge, the error text otherwise.
  const std::string& text() const { return text_; }
  // FanoutMerge: "cross-shard aggregate cannot be merged from per-shard partials: {}; scope the
  // query with a group_id".
  std::string display() const;

 private:
  MergeError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

enum class ColumnKind { Count, Sum, Min, Max, Collect, Key };

// The merge kind of a RETURN item, or the reason it cannot be merged.
std::expected<ColumnKind, std::string> classify(const cypher::Expr& e);

// None when the concatenated rows stand as they are; else the merged rows. `params` are the
// script's parameters (a LIMIT may name one).
std::expected<std::optional<std::vector<Row>>, MergeError> merge_fanout_aggregate(
    std::string_view script, const std::vector<Row>& rows, const types::ValueMap& params = {});

}  // namespace kelvarin::exec::fanout

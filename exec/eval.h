// The expression evaluator: the runtime value of one syntax-tree expression for one row within
// one execution context, plus the conversions other parts of the engine reuse (identifiers to and
// from text, lists to float vectors) and the column name of an unaliased expression.
//
// The first error ends the evaluation of the whole expression. Operators are applied by
// value_ops, function calls by functions; aggregate calls are refused here (aggregation computes
// them over groups of rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/ast.h"
#include "exec/context.h"
#include "exec/error.h"
#include "exec/row.h"

namespace kelvarin::exec {

ExecResult<RuntimeValue> eval(const cypher::Expr& e, const Row& row, ExecContext& ctx);

// The value of an expression that is only read: a variable's value is borrowed from the row
// instead of copied (a node or edge carries its whole record), anything else is evaluated.
class Operand {
 public:
  explicit Operand(const RuntimeValue* borrowed) : borrowed_(borrowed) {}
  explicit Operand(RuntimeValue owned) : owned_(std::move(owned)), borrowed_(nullptr) {}
  const RuntimeValue& get() const { return borrowed_ ? *borrowed_ : *owned_; }
  const RuntimeValue* operator->() const { return &get(); }
  const RuntimeValue& operator*() const { return get(); }
  // The value, copied when borrowed.
  RuntimeValue take() && { return borrowed_ ? *borrowed_ : std::move(*owned_); }
  // The borrowed value, or null for one evaluated for the row.
  const RuntimeValue* borrowed() const { return borrowed_; }

 private:
  std::optional<RuntimeValue> owned_;
  const RuntimeValue* borrowed_;
};

ExecResult<Operand> eval_operand(const cypher::Expr& e, const Row& row, ExecContext& ctx);

// [var IN source WHERE filter | map]; filter and map may be null.
ExecResult<RuntimeValue> list_comprehension(std::string_view var, const cypher::Expr& source,
                                            const cypher::Expr* filter, const cypher::Expr* map,
                                            const Row& row, ExecContext& ctx);

// A List of the items that an expression builds (a list literal, a comprehension, collect), or
// the type error "lists and maps nest at most 128 levels deep" when it would nest deeper.
ExecResult<RuntimeValue> built_list(std::vector<RuntimeValue> items);

// A list an expression builds element by element, under `built_list`'s bounds checked as each
// element comes: a list past the size bound fails at the element that crosses it, before the
// elements after it are made (and with them many times the bound's memory).
class ListBuilder {
 public:
  ExecResult<void> push(RuntimeValue item);
  RuntimeValue finish() && { return RuntimeValue::list(std::move(items_)); }
  void reserve(size_t n) { items_.reserve(n); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<RuntimeValue> items_;
  uint64_t bytes_ = kValueBytes;
};

ExecResult<RuntimeValue> apply_index(RuntimeValue base, RuntimeValue index);
ExecResult<RuntimeValue> apply_slice(RuntimeValue base, std::optional<RuntimeValue> from,
                                     std::optional<RuntimeValue> to);

// The record a bound node or edge reads as: inside a write script the one the script last staged
// for it, since an earlier row or clause may have changed the element after it was bound; else
// the record the value holds.
const v1::NodeRecord& current_record(const NodeValue& n, const ExecContext& ctx);
const v1::EdgeRecord& current_record(const EdgeValue& e, const ExecContext& ctx);

// Property access on stored records: built-in keys first, then the record's attributes.
ExecResult<RuntimeValue> node_property(const v1::NodeRecord& r, std::string_view key);
ExecResult<RuntimeValue> edge_property(const v1::EdgeRecord& r, std::string_view key);
ExecResult<RuntimeValue> attribute(const google::protobuf::Map<std::string, v1::PValue>& attrs,
                                   std::string_view key);

// The stored vector of the kind as a List of float scalars, or Null when there is none.
ExecResult<RuntimeValue> load_embedding(ExecContext& ctx, uint32_t vector_kind,
                                        const types::Uuid16& uuid);

// Exactly 16 bytes as the hyphenated lower-case text (36 characters).
std::string uuid_hex_text(std::string_view bytes);
// The same as a value; other lengths are an invalid-uuid error ("stored uuid is not 16 bytes").
ExecResult<Value> uuid_value(std::string_view bytes);
ExecResult<types::Uuid16> bytes_to_uuid(std::string_view bytes);
// A string scalar holding a uuid text: 32 hex digits in either case, plain or hyphenated
// 8-4-4-4-12; the hyphenated form may be enclosed in braces or preceded by "urn:uuid:".
ExecResult<types::Uuid16> value_to_uuid16(const RuntimeValue& v);
// The same for the text itself.
ExecResult<types::Uuid16> text_to_uuid16(std::string_view text);

// A List of integer, float or timestamp scalars, each narrowed to a 32-bit float.
ExecResult<std::vector<float>> as_f32_vector(const RuntimeValue& v);

// The column name of an expression without alias: a variable its name, a parameter "$" and its
// name, a property its base's name, "." and the key, a call the function name, else "expr".
std::string render_name(const cypher::Expr& e);

}  // namespace kelvarin::exec

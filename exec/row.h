// Runtime values and rows: what every operator hands to the next one and what every expression
// evaluates to.
//
// `RuntimeValue` is a property value (`Scalar`), a node or an edge with its whole stored record, a
// path, a list of runtime values, or `Null`. Node and edge records are immutable once bound, so
// copies share them (with other rows and with the answers kept for a snapshot); everything else
// is copied deeply. Nodes and edges are identified by their uuid alone: equality, grouping and
// the grouping key never look at records.
//
// `Row` is an ordered list of (name, value) bindings with unique names, in first-bound order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvarin/v1/records.pb.h"
#include "types/uuid16.h"
#include "types/value.h"

namespace kelvarin::exec {

using types::Uuid16;
using types::Value;

class RuntimeValue;

// A node and its record, shared and never changed; `held` is never null.
struct NodeValue {
  Uuid16 uuid;
  std::shared_ptr<const v1::NodeRecord> held;
  const v1::NodeRecord& record() const { return *held; }
};

// An edge and its record, shared and never changed; `held` is never null.
struct EdgeValue {
  Uuid16 uuid;
  std::shared_ptr<const v1::EdgeRecord> held;
  const v1::EdgeRecord& record() const { return *held; }
};

// A walk: nodes and edges in walk order.
struct PathValue {
  std::vector<std::pair<Uuid16, v1::NodeRecord>> nodes;
  std::vector<std::pair<Uuid16, v1::EdgeRecord>> edges;
};

struct ListValue {
  std::vector<RuntimeValue> items;
};

class RuntimeValue {
 public:
  // In declared order; the numeric values are the variant indexes.
  enum class Kind : uint8_t { Scalar, Node, Edge, Path, List, Null };

  RuntimeValue() : v_(std::monostate{}) {}
  static RuntimeValue null() { return RuntimeValue(); }
  // Out of line: g++ 12 reports false maybe-uninitialized warnings wherever a moved Value is
  // inlined into the variant.
  static RuntimeValue scalar(Value v);
  static RuntimeValue node(Uuid16 uuid, v1::NodeRecord record);
  static RuntimeValue edge(Uuid16 uuid, v1::EdgeRecord record);
  // Shares the record instead of copying it; a null record binds an empty one.
  static RuntimeValue node(Uuid16 uuid, std::shared_ptr<const v1::NodeRecord> record);
  static RuntimeValue edge(Uuid16 uuid, std::shared_ptr<const v1::EdgeRecord> record);
  static RuntimeValue path(PathValue p);
  static RuntimeValue list(std::vector<RuntimeValue> items);

  // `RuntimeValue::from_value`: null becomes Null, a list becomes List (element by element, at
  // every depth), everything else a Scalar holding it unchanged (a map keeps its nested values).
  static RuntimeValue from_value(Value v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null_variant() const { return kind() == Kind::Null; }
  // A null operand: Null, or a Scalar holding the null value.
  bool is_null() const;

  const Value* if_scalar() const { return std::get_if<Value>(&v_); }
  Value* if_scalar() { return std::get_if<Value>(&v_); }
  const NodeValue* if_node() const { return std::get_if<NodeValue>(&v_); }
  const EdgeValue* if_edge() const { return std::get_if<EdgeValue>(&v_); }
  const PathValue* if_path() const { return std::get_if<PathValue>(&v_); }
  const ListValue* if_list() const { return std::get_if<ListValue>(&v_); }
  ListValue* if_list() { return std::get_if<ListValue>(&v_); }

  // Shorthands for the Scalar kinds the operators test for.
  const int64_t* if_int() const { return if_scalar() ? if_scalar()->if_int() : nullptr; }
  const double* if_float() const { return if_scalar() ? if_scalar()->if_float() : nullptr; }
  const std::string* if_string() const { return if_scalar() ? if_scalar()->if_string() : nullptr; }
  const bool* if_bool() const { return if_scalar() ? if_scalar()->if_bool() : nullptr; }
  // A Scalar holding an integer, a float or a timestamp.
  bool is_number() const;
  // The number as a 64-bit float (integers and timestamps converted); only for is_number().
  double number_as_f64() const;
  // The integer or the timestamp's microseconds; none for floats and every other value.
  std::optional<int64_t> integer_like() const;

  // `RuntimeValue::to_value`: Scalar a copy, Null the null value, List the converted elements
  // when every element at every depth converts; Node, Edge and Path none.
  std::optional<Value> to_value() const;

  // Diagnostic rendering for error texts: Scalar(Int(3)), Node { uuid: Uuid16([...]), record:
  // NodeRecord { ... } }, Path { nodes: [...], edges: [...] }, List([...]), Null.
  std::string display() const;

 private:
  // Only the variant's own alternatives: left open, asking whether a RuntimeValue can be made
  // from some other type (as std::expected<RuntimeValue, E> asks of itself) would recurse.
  template <typename T>
  requires(std::is_same_v<T, Value> || std::is_same_v<T, NodeValue> ||
           std::is_same_v<T, EdgeValue> || std::is_same_v<T, PathValue> ||
           std::is_same_v<T, ListValue> ||
           std::is_same_v<T, std::monostate>) explicit RuntimeValue(T v)
      : v_(std::move(v)) {}

  std::variant<Value, NodeValue, EdgeValue, PathValue, ListValue, std::monostate> v_;
};

// The deepest lists and maps may nest inside one value: as deep as a stored value may be read
// back. Every walk over a value (copies, equality, ordering, grouping keys, conversions, error
// texts) recurses once per level, so a value built deeper would let a statement that wraps a
// list in a list clause after clause exhaust the stack.
inline constexpr size_t kMaxValueNesting = 128;

// Whether lists and maps nest more than `levels` deep inside the value (a list of scalars is one
// level; nodes, edges and paths are none). Looks no deeper than `levels` + 1.
bool nests_deeper_than(const RuntimeValue& v, size_t levels);

// The most memory one value that a statement builds may take, as `value_size` counts it. Far
// above any value a memory query needs; without it a short script that doubles a value clause
// after clause (`WITH x + x AS x`, `WITH [x, x] AS x`) would exhaust the node's memory.
inline constexpr uint64_t kMaxValueBytes = uint64_t{512} << 20;

// What `value_size` counts for one value wherever it is held (a runtime value, an element of a
// list, the value of a map entry): a runtime value's own size, which a property value's does not
// exceed. Every list element is one such value, whichever way the list was built.
inline constexpr uint64_t kValueBytes = sizeof(RuntimeValue);
static_assert(sizeof(Value) <= sizeof(RuntimeValue));
// What a map entry takes besides its value and the text of its key: the tree node's links and
// colour, and the key's string.
inline constexpr uint64_t kMapEntryBytes = 4 * sizeof(void*) + sizeof(std::string);

// The memory the value takes, near enough for the bound above: `kValueBytes` for the value and
// for each element of its lists, `kMapEntryBytes` for each map entry, plus the bytes of its texts
// and map keys, plus each path step's node or edge with the stored size of its record. Stops
// counting once past `limit`, so a value far larger costs no full walk.
uint64_t value_size(const RuntimeValue& v, uint64_t limit);

// `encode_key`: appends the grouping key of the value (equality only, never an order).
void encode_key(const RuntimeValue& v, std::string& out);
// `encode_value_key`: appends the grouping key of a property value.
void encode_value_key(const Value& v, std::string& out);

// Record renderings used inside the value rendering.
std::string display_record(const v1::NodeRecord& r);
std::string display_record(const v1::EdgeRecord& r);

class Row {
 public:
  using Binding = std::pair<std::string, RuntimeValue>;

  Row() = default;

  // The value bound to the name, or null.
  const RuntimeValue* get(std::string_view name) const;
  RuntimeValue* get_mut(std::string_view name);
  // Replaces the value in place when the name is bound, else appends the binding.
  void bind(std::string name, RuntimeValue value);
  // Exactly the listed names in the listed order (a name listed twice once, at its first place),
  // each a copy of this row's value or Null where this row does not bind it.
  Row project_to(const std::vector<std::string>& names) const;
  // `project_to` of a row that is not used again: the values are moved, not copied.
  Row take_columns(const std::vector<std::string>& names) &&;

  const std::vector<Binding>& bindings() const { return bindings_; }
  size_t size() const { return bindings_.size(); }
  // Room for `n` bindings, so that binding up to that many allocates once.
  void reserve(size_t n) { bindings_.reserve(n); }
  bool empty() const { return bindings_.empty(); }

 private:
  std::vector<Binding> bindings_;
};

}  // namespace kelvarin::exec

KELVARIN_DISPLAY_FORMATTER(kelvarin::exec::RuntimeValue);

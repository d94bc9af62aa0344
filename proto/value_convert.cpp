/*
 * Converts property values between the native `Value` tree and the protobuf `PValue` tree, and
 * compares two `PValue` trees. Both conversions recurse node by node and take their argument by
 * value, so strings and subtrees are moved along. Towards protobuf nothing can fail. On the way
 * back a level budget shrinks with each container entered, and the first error returns straight up
 * through the recursion, dropping what was built so far. The comparison works on the protobuf form
 * directly, without converting.
 */
#include "proto/value_convert.h"

#include <fmt/core.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvarin/v1/records.pb.h"

namespace kelvarin::proto {

using kelvarin::v1::PList;
using kelvarin::v1::PMap;
using kelvarin::v1::PValue;
using types::Value;
using types::ValueList;
using types::ValueMap;

std::string PValueConversionError::display() const {
  switch (kind_) {
    case Kind::MissingKind:
      return "PValue has no `kind` set";
    case Kind::DepthExceeded:
      return fmt::format("PValue nesting exceeds the maximum decode depth of {}", kPValueMaxDepth);
  }
  // Reached only if `kind_` holds something other than the two enumerators, which both return
  // above.
  return "invalid PValue";
}

namespace {

// Writes into a node the caller supplies, so nested items are built in place inside their parent
// message. The contents of `v` are moved from afterwards.
void fill_pvalue(Value&& v, PValue* out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out->set_null_value(true);
      return;
    case Value::Kind::Bool:
      out->set_bool_value(v.as_bool());
      return;
    case Value::Kind::Int:
      out->set_int_value(v.as_int());
      return;
    case Value::Kind::Float:
      out->set_float_value(v.as_float());
      return;
    case Value::Kind::String:
      // Move the text out rather than copy it: the value is consumed.
      v.visit([out](auto& x) {
        // The lambda is generic over the held type, so the setter call must be discarded at
        // compile time for types other than a string.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
          out->set_string_value(std::move(x));
        }
      });
      return;
    case Value::Kind::Timestamp:
      out->set_timestamp_us(v.as_timestamp());
      return;
    case Value::Kind::List: {
      // `mutable_list_value` selects the list case even when no item follows, which keeps an empty
      // list distinct from a PValue without a kind. The map branch relies on the same effect.
      PList* list = out->mutable_list_value();
      ValueList& items = v.as_list();
      list->mutable_items()->Reserve(static_cast<int>(items.size()));
      for (Value& item : items) fill_pvalue(std::move(item), list->add_items());
      return;
    }
    case Value::Kind::Map: {
      auto* entries = out->mutable_map_value()->mutable_entries();
      for (auto& [key, item] : v.as_map()) fill_pvalue(std::move(item), &(*entries)[key]);
      return;
    }
  }
}

}  // namespace

PValue pvalue_from(Value v) {
  PValue out;
  fill_pvalue(std::move(v), &out);
  return out;
}

// The budget is checked only on entering a container. With budget 1, a list holding an Int
// converts, while a list holding an empty list fails: the inner call gets budget 0.
std::expected<Value, PValueConversionError> try_from_bounded(PValue p, uint32_t budget) {
  switch (p.kind_case()) {
    case PValue::KIND_NOT_SET:
      return std::unexpected(PValueConversionError(PValueConversionError::Kind::MissingKind));
    case PValue::kNullValue:
      // The stored bool is not read, so `null_value` = false becomes Null too.
      return Value();
    case PValue::kBoolValue:
      return Value(p.bool_value());
    case PValue::kIntValue:
      return Value(p.int_value());
    case PValue::kFloatValue:
      return Value(p.float_value());
    case PValue::kStringValue:
      return Value(std::move(*p.mutable_string_value()));
    case PValue::kTimestampUs:
      return Value::timestamp(p.timestamp_us());
    case PValue::kListValue: {
      // Checking before the recursion also keeps the unsigned `budget - 1` below from wrapping
      // around to a huge allowance.
      if (budget == 0) {
        return std::unexpected(PValueConversionError(PValueConversionError::Kind::DepthExceeded));
      }
      ValueList items;
      auto* src = p.mutable_list_value()->mutable_items();
      items.reserve(static_cast<size_t>(src->size()));
      for (PValue& item : *src) {
        auto v = try_from_bounded(std::move(item), budget - 1);
        if (!v) return std::unexpected(v.error());
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case PValue::kMapValue: {
      if (budget == 0) {
        return std::unexpected(PValueConversionError(PValueConversionError::Kind::DepthExceeded));
      }
      auto* src = p.mutable_map_value()->mutable_entries();
      // The protobuf map is unordered: walk it in ascending key order so that the first failing
      // entry in key order decides the error.
      std::vector<std::pair<std::string, PValue*>> order;
      order.reserve(src->size());
      // Keys are copied because map keys are const. The item pointers stay valid since the map is
      // not changed while `order` is in use.
      for (auto& [key, item] : *src) order.emplace_back(key, &item);
      std::sort(order.begin(), order.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      ValueMap out;
      for (auto& [key, item] : order) {
        auto v = try_from_bounded(std::move(*item), budget - 1);
        if (!v) return std::unexpected(v.error());
        // Keys arrive ascending and without duplicates, so the end is the right hint for each
        // insertion.
        out.emplace_hint(out.end(), std::move(key), std::move(*v));
      }
      return Value(std::move(out));
    }
  }
  return std::unexpected(PValueConversionError(PValueConversionError::Kind::MissingKind));
}

std::expected<Value, PValueConversionError> value_try_from(PValue p) {
  return try_from_bounded(std::move(p), kPValueMaxDepth);
}

// Once the cases are known to match, switching on the case of `a` is enough to read both sides.
bool pvalue_eq(const PValue& a, const PValue& b) {
  if (a.kind_case() != b.kind_case()) return false;
  switch (a.kind_case()) {
    case PValue::KIND_NOT_SET:
    case PValue::kNullValue:
      return true;
    case PValue::kBoolValue:
      return a.bool_value() == b.bool_value();
    case PValue::kIntValue:
      return a.int_value() == b.int_value();
    case PValue::kFloatValue:
      return a.float_value() == b.float_value();
    case PValue::kStringValue:
      return a.string_value() == b.string_value();
    case PValue::kTimestampUs:
      return a.timestamp_us() == b.timestamp_us();
    case PValue::kListValue: {
      const auto& x = a.list_value().items();
      const auto& y = b.list_value().items();
      if (x.size() != y.size()) return false;
      for (int i = 0; i < x.size(); ++i) {
        if (!pvalue_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case PValue::kMapValue: {
      const auto& x = a.map_value().entries();
      const auto& y = b.map_value().entries();
      // With equal sizes, finding each key of `x` in `y` proves the key sets are the same, so no
      // pass in the other direction is needed.
      if (x.size() != y.size()) return false;
      for (const auto& [key, item] : x) {
        auto it = y.find(key);
        if (it == y.end() || !pvalue_eq(item, it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace kelvarin::proto

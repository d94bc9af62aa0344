// Conversions between the native property value (`Value`) and its protobuf form (`PValue`).
//
// `pvalue_from` never fails and puts a kind at every level. `value_try_from` fails on a PValue
// without a kind anywhere inside it and on lists or maps nested deeper than 128 levels (the
// outermost container is level 1); scalars inside a level-128 container still convert.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/error.h"
#include "types/value.h"

namespace kelvarin::v1 {
class PValue;
}

namespace kelvarin::proto {

// How deep lists and maps may nest when a PValue becomes a Value.
inline constexpr uint32_t kPValueMaxDepth = 128;

// The error of value_try_from. It carries no path and no depth.
class PValueConversionError {
 public:
  enum class Kind { MissingKind, DepthExceeded };

  explicit PValueConversionError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string display() const;
  friend bool operator==(const PValueConversionError&, const PValueConversionError&) = default;

 private:
  Kind kind_;
};

// `PValue::from`: the PValue of v (consumed). Floats keep their bit pattern, NaN included; Null
// becomes null_value = true.
kelvarin::v1::PValue pvalue_from(types::Value v);

// `Value::try_from`: try_from_bounded with the budget kPValueMaxDepth.
std::expected<types::Value, PValueConversionError> value_try_from(kelvarin::v1::PValue p);

// The recursive step: `budget` is the number of list or map levels still allowed.
std::expected<types::Value, PValueConversionError> try_from_bounded(kelvarin::v1::PValue p,
                                                                    uint32_t budget);

// PValue equality with the rules of Value equality: same case, IEEE equality of floats (NaN
// equals nothing, -0.0 equals 0.0), element-wise lists, key-ordered maps; a PValue without a kind
// equals another one without a kind and nothing else. null_value true and false are equal.
bool pvalue_eq(const kelvarin::v1::PValue& a, const kelvarin::v1::PValue& b);

}  // namespace kelvarin::proto

KELVARIN_DISPLAY_FORMATTER(kelvarin::proto::PValueConversionError);

// The large rows the tests of the bound on bytes held are made of: a small `y` and a list of a
// thousand elements computed from it, written as Cypher and as the row it gives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exec/ops.h"
#include "exec/row.h"

namespace kelvarin::exec::testing {

inline const std::string kTenDigits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";

// A list of ten lists of ten lists of ten elements, each `y`.
inline std::string thousand_of_y() {
  return "[a IN " + kTenDigits + " | [b IN " + kTenDigits + " | [c IN " + kTenDigits + " | y]]]";
}

// The bytes `row_bytes` counts for a row of an integer `y` and, as `big`, such a list.
inline uint64_t thousand_row_bytes() {
  std::vector<RuntimeValue> outer;
  for (int a = 0; a < 10; ++a) {
    std::vector<RuntimeValue> middle;
    for (int b = 0; b < 10; ++b) {
      middle.push_back(RuntimeValue::list(
          std::vector<RuntimeValue>(10, RuntimeValue::scalar(types::Value(int64_t{0})))));
    }
    outer.push_back(RuntimeValue::list(std::move(middle)));
  }
  Row one;
  one.bind("y", RuntimeValue::scalar(types::Value(int64_t{0})));
  one.bind("big", RuntimeValue::list(std::move(outer)));
  return row_bytes(one, uint64_t{1} << 30);
}

}  // namespace kelvarin::exec::testing
